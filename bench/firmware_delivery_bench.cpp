// Block delivery of a 4 MiB bar image to a simulated KRN160 on the
// simulated USB bus (bulk channel, "fw-load" facade, boot loader that keeps
// the blocks), with every pause of the load agent skipped; and the floor it
// is measured against: copying the same bytes once and taking their CRC-32.
// The delivery reports the counter "x_memcpy_crc", its time per image over
// the floor's, and "x_memcpy_crc_cpu", the same ratio in the thread's CPU
// time (steadier on a machine busy with other work).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Utilities/ByteOrder.h"
#include "Utilities/Crc.h"
#include "device/firmware/LoadAgent.h"
#include "network/transport/BulkChannel.h"
#include "platform/Guid.h"
#include "platform/usb/sim/SimBootLoader.h"
#include "platform/usb/sim/SimulatedBus.h"
#include "protocol/channel/UsbBulk.h"
#include "records/device/ProductType.h"

namespace {

namespace fw = bexlon::device::firmware;
namespace sim = bexlon::platform::usb::sim;

constexpr std::size_t kImageSize = 4u << 20;

std::vector<std::uint8_t> MakeImage() {
  std::vector<std::uint8_t> image(kImageSize);
  std::uint32_t x = 0x12345678;
  for (auto& b : image) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  bexlon::utilities::PutLe32(image.data(), fw::kMagicLongVersion);
  return image;
}

// CPU seconds the calling thread has used.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Seconds {
  double wall = 1e9;
  double cpu = 1e9;
};

// Wall and CPU seconds for one memcpy plus CRC-32 of `image`, each the best
// of many runs.
Seconds FloorSeconds(const std::vector<std::uint8_t>& image) {
  std::vector<std::uint8_t> copy(image.size());
  Seconds best;
  for (int i = 0; i < 50; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuSeconds();
    std::memcpy(copy.data(), image.data(), image.size());
    benchmark::DoNotOptimize(
        bexlon::utilities::Crc32(0, copy.data(), static_cast<std::int32_t>(copy.size())));
    benchmark::ClobberMemory();
    best.cpu = std::min(best.cpu, ThreadCpuSeconds() - cpuStart);
    best.wall =
        std::min(best.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_MemcpyAndCrc(benchmark::State& state) {
  const auto image = MakeImage();
  std::vector<std::uint8_t> copy(image.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), image.data(), image.size());
    benchmark::DoNotOptimize(
        bexlon::utilities::Crc32(0, copy.data(), static_cast<std::int32_t>(copy.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kImageSize));
}

void BM_DeliverOverSimulatedBus(benchmark::State& state) {
  auto image = std::make_shared<std::vector<std::uint8_t>>(MakeImage());
  auto loader = std::make_shared<sim::BootLoader>();
  sim::DeviceSpec spec;
  spec.vendorId = 0x5C93;
  spec.productId = 0x0003;
  spec.serialNumber = L"BENCH160";
  bexlon::platform::CreateGuid(spec.containerId);
  spec.bulk = sim::BulkSpec::Simple(512);
  spec.keepWritten = false;
  auto& bus = sim::Bus::Instance();
  const auto id = bus.Plug(spec, loader->AsResponder());
  auto channels = bexlon::network::transport::GetBulkChannelList(spec.containerId);
  if (channels.size() != 1) {
    state.SkipWithError("no bulk channel");
    bus.Unplug(id);
    return;
  }
  auto facade = std::make_shared<bexlon::protocol::channel::UsbBulk>(
      std::dynamic_pointer_cast<bexlon::network::transport::BulkChannel>(channels[0]));
  facade->SetProtocol("fw-load");
  fw::LoadAgent agent(bexlon::device::ProductType::KRN160, L"BENCH160");
  agent.SetSleeper([](std::chrono::milliseconds) {});
  agent.AddChannel("hid", facade);

  const Seconds floor = FloorSeconds(*image);
  Seconds total{0, 0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = ThreadCpuSeconds();
    const fw::FirmwareLoadResult result = agent.StartLoad(image, true);
    total.cpu += ThreadCpuSeconds() - cpuStart;
    total.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result.ok) {
      state.SkipWithError(result.message.c_str());
      break;
    }
  }
  const auto delivered = loader->Secondary();
  if (delivered.size() != image->size() ||
      bexlon::utilities::Crc32(0, delivered.data(), static_cast<std::int32_t>(delivered.size())) !=
          bexlon::utilities::Crc32(0, image->data(), static_cast<std::int32_t>(image->size()))) {
    state.SkipWithError("the simulated bar does not hold the image");
  }
  bus.Unplug(id);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kImageSize));
  if (state.iterations() > 0) {
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["x_memcpy_crc"] = total.wall / iterations / floor.wall;
    state.counters["x_memcpy_crc_cpu"] = total.cpu / iterations / floor.cpu;
  }
}

}  // namespace

BENCHMARK(BM_MemcpyAndCrc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeliverOverSimulatedBus)->Unit(benchmark::kMillisecond);
