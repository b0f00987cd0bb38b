// Block transfer of 8 MiB through the transfer agent to a simulated KRN160
// on the simulated USB bus: the real HID channel, facade, QLP packets and
// block-transfer commands, 48 data bytes per 64-byte report, the device
// checking and storing every frame. Pauses are switched off. Reported: MB/s
// of the transfer and its time as a ratio to a memcpy plus CRC-32 over the
// same bytes (the least any transfer of them must do).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "../tests/cpp/file/SimFileDevice.h"
#include "Utilities/Crc.h"
#include "device/configuration/Sleeper.h"
#include "device/file/TransferAgent.h"
#include "network/physical/UsbMonitor.h"
#include "protocol/connection/Usb.h"
#include "records/device/ProductType.h"
#include "records/device/firmware/Firmware.h"

namespace {

using namespace bexlon;
using testing::Bytes;

constexpr std::size_t kFileSize = 8 * 1024 * 1024;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::shared_ptr<Bytes> Payload() {
  auto data = std::make_shared<Bytes>(kFileSize);
  for (std::size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return data;
}

// memcpy plus CRC-32 over the bytes: the floor of any transfer of them.
std::uint32_t CopyAndCheck(const Bytes& data, Bytes& copy) {
  std::memcpy(copy.data(), data.data(), data.size());
  return utilities::Crc32(0, copy.data(), static_cast<std::int32_t>(copy.size()));
}

void BM_BlockTransfer8MiB(benchmark::State& state) {
  device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  auto& bus = platform::usb::sim::Bus::Instance();
  platform::Guid container;
  platform::CreateGuid(container);
  auto simulated = std::make_shared<testing::SimFileDevice>();
  testing::PlugSimDevice(simulated, testing::kKrn160Product, container);
  auto connection = std::make_shared<network::physical::UsbConnection<platform::Guid>>(
      container, testing::kMakerVendor, testing::kKrn160Product, L"SN0001", 3);
  connection->RefreshChannels();
  const auto facades = std::make_shared<protocol::connection::Usb>(connection);
  const auto quorlink = facades->GetChannels().at("quorlink");
  quorlink->SetProtocol("quorlink");

  device::file::TransferAgent agent(device::ProductType::KRN160);
  agent.SetFirmware(std::make_shared<device::firmware::Firmware>(
      device::firmware::Firmware{device::ProductType::KRN160, 1, 0, 0, 0}));
  agent.AddChannel("hid-qlp", quorlink);
  int failures = 0;
  agent.SetResultCallback([&failures](std::shared_ptr<device::command::Response> r) {
    if (r->statusCode != 200) ++failures;
  });

  const auto data = Payload();
  std::chrono::steady_clock::duration sending{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::uint16_t id = 0x0500;
    agent.WriteLargeFile(id, data);
    sending += std::chrono::steady_clock::now() - start;
  }
  const bool stored = simulated->Files()[0x0500] == *data && simulated->Violations().empty();

  Bytes copy(kFileSize);
  std::uint32_t crc = 0;
  const auto floorStart = std::chrono::steady_clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) crc ^= CopyAndCheck(*data, copy);
  const auto floor = std::chrono::steady_clock::now() - floorStart;
  benchmark::DoNotOptimize(crc);

  const double bytes = static_cast<double>(state.iterations()) * kFileSize;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["MB_per_s"] = bytes / 1e6 / Seconds(sending);
  state.counters["ratio_to_memcpy_crc"] = Seconds(sending) / Seconds(floor);
  state.counters["failures"] = failures + (stored ? 0 : 1);
  bus.UnplugAll();
  device::configuration::SetSleeper({});
}
BENCHMARK(BM_BlockTransfer8MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor alone, as a figure of its own.
void BM_MemcpyAndCrc8MiB(benchmark::State& state) {
  const auto data = Payload();
  Bytes copy(kFileSize);
  for (auto _ : state) benchmark::DoNotOptimize(CopyAndCheck(*data, copy));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_MemcpyAndCrc8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
