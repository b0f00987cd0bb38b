// The payload write's own cost: `WritePayload` of 4 MiB against an in-memory
// "file-transfer" facade that confirms every block at once, with the pauses
// switched off, beside building the same data frames alone (the chunking
// and the packet construction every write must do). Reported: MB/s of the
// write (bytes_per_second) and its time as a ratio to building the frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "Utilities/DataChunker.h"
#include "device/command/CommandRegistry.h"
#include "device/configuration/Sleeper.h"
#include "device/file/commands/FileCommands.h"
#include "network/transport/Channel.h"
#include "protocol/channel/Facade.h"
#include "protocol/file_transfer/Packet.h"
#include "records/device/ProductType.h"
#include "records/device/firmware/Firmware.h"

namespace {

using namespace bexlon;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kPayload = 4 * 1024 * 1024;

class MemoryTransport : public network::transport::Channel {
 public:
  MemoryTransport() { type_ = 0; }
  std::size_t GetMaxWriteSize() const override { return 64; }
  std::size_t GetMaxReadSize() const override { return 64; }
};

// Takes every frame (keeping only a count of its bytes) and answers every
// read with the acknowledgement of a written block.
class ConfirmingFacade : public protocol::channel::Facade {
 public:
  ConfirmingFacade() : Facade(std::make_shared<MemoryTransport>()) { protocol_ = "file-transfer"; }
  std::shared_ptr<protocol::Packet> Read() override {
    return std::make_shared<protocol::file_transfer::Packet>(
        std::make_shared<Bytes>(Bytes{0x02, 0x00, 0x00, 0x01, 0x03, 0x00, 0x01, 0x06}));
  }
  bool Write(std::shared_ptr<protocol::Packet> request) override {
    sent += request->wire_->size();
    return true;
  }
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }

  std::size_t sent = 0;
};

std::shared_ptr<Bytes> Payload() {
  auto data = std::make_shared<Bytes>(kPayload);
  for (std::size_t i = 0; i < data->size(); ++i) (*data)[i] = static_cast<std::uint8_t>(i * 31);
  return data;
}

// The frames of one write built and dropped: 64 KiB blocks cut into
// 56-byte pieces, one file-transfer packet each, plus each block's query and
// status request. Returns the bytes built.
std::size_t BuildWriteFrames(const std::shared_ptr<Bytes>& data) {
  std::size_t bytes = 0;
  utilities::DataChunker blocks(data, device::file::kPayloadBlockSize);
  for (bool lastBlock = false; !lastBlock;) {
    lastBlock = blocks.Next();
    utilities::DataChunker pieces(blocks.current_.data_, device::file::kDataPieceSize);
    for (bool last = false; !last;) {
      last = pieces.Next();
      auto frame = std::make_shared<protocol::file_transfer::Packet>(
          0, 0, 0x0103, static_cast<std::uint8_t>(pieces.current_.index_), pieces.current_.data_);
      bytes += frame->wire_->size();
    }
    bytes += device::file::MakeFileTransferPacket(1, 0x0400, 0x0103, 0)->wire_->size();
    bytes += device::file::MakeFileTransferPacket(2, 0, 0x0103, 0)->wire_->size();
  }
  return bytes;
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_WritePayload4MiB(benchmark::State& state) {
  device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  const auto registry = device::command::BuildCommandRegistry();
  const auto firmware = std::make_shared<device::firmware::Firmware>(
      device::firmware::Firmware{device::ProductType::KRN160, 1, 0, 0, 0});
  const auto data = Payload();
  auto facade = std::make_shared<ConfirmingFacade>();
  int failures = 0;
  std::chrono::steady_clock::duration writing{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::any> args{firmware,
                               std::shared_ptr<protocol::channel::Facade>(facade),
                               std::uint16_t{0x0103},
                               std::uint8_t{0},
                               data,
                               std::uint64_t{0}};
    auto command = device::command::CreateCommand(registry, "write_payload", std::move(args),
                                                  [&](std::shared_ptr<device::command::Response> r) {
                                                    if (r->statusCode != 200) ++failures;
                                                  });
    device::file::WritePayload::Transfer(dynamic_cast<device::file::WritePayload&>(*command),
                                         [](std::uint8_t) { return false; });
    writing += std::chrono::steady_clock::now() - start;
  }
  // The same number of frame builds alone, for the ratio.
  std::size_t built = 0;
  const auto buildStart = std::chrono::steady_clock::now();
  for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) built += BuildWriteFrames(data);
  const auto building = std::chrono::steady_clock::now() - buildStart;
  benchmark::DoNotOptimize(built);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  state.counters["MB_per_s"] = static_cast<double>(state.iterations() * kPayload) / 1e6 / Seconds(writing);
  state.counters["ratio_to_build"] = Seconds(writing) / Seconds(building);
  state.counters["sent_per_write"] =
      static_cast<double>(facade->sent) / static_cast<double>(state.iterations());
  state.counters["failures"] = failures;
  device::configuration::SetSleeper({});
}
BENCHMARK(BM_WritePayload4MiB)->Unit(benchmark::kMillisecond);

// Building the frames alone, as a figure of its own.
void BM_BuildWriteFrames4MiB(benchmark::State& state) {
  const auto data = Payload();
  for (auto _ : state) benchmark::DoNotOptimize(BuildWriteFrames(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_BuildWriteFrames4MiB)->Unit(benchmark::kMillisecond);

}  // namespace
