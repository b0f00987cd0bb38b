// Cost of one request/reply exchange at the packet level: build the request,
// read the device's 64-byte report into a reply packet and run the reply
// check. One iteration = one frame each way.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/configuration/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace {

using bexlon::protocol::Bytes;
using bexlon::protocol::ValueNames;

void ConfigurationFrame(benchmark::State& state) {
  namespace config = bexlon::protocol::configuration;
  // The reply is built once, outside the timing, with the request's third and fourth arguments
  // exchanged and the same 0x11, 0x10 and 0x20, so that it answers the request made in the loop.
  config::Packet replyFrame(1, 0x11, 2, 1, 0x10, 0x20, '=', std::make_shared<Bytes>(Bytes{0x00, 0x2A}), "",
                            ValueNames{});
  Bytes report = *replyFrame.wire_;
  // Zeros fill the frame up to the fixed report length, so the reply packet has to cope with
  // padding after its data.
  report.resize(63, 0);
  for (auto _ : state) {
    auto request =
        std::make_shared<config::Packet>(1, 0x11, 1, 2, 0x10, 0x20, nullptr, "speaker_volume", ValueNames{});
    // The report is copied for each reply, so every pass parses the same untouched bytes. The copy
    // and the allocations are part of the measured cost.
    auto reply = std::make_shared<config::Packet>(std::make_shared<Bytes>(report));
    auto result = request->ParseReply(reply);
    benchmark::DoNotOptimize(result.data.data());
    benchmark::DoNotOptimize(request->wire_->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ConfigurationFrame);

void QlpFrame(benchmark::State& state) {
  namespace qlp = bexlon::protocol::quor_link;
  // As in the benchmark above, the reply repeats the request's 0x21 and 0x05 and is built before
  // the timing starts.
  qlp::Packet replyFrame(64, 0, 9, 2, 0x21, 0x05, std::make_shared<Bytes>(Bytes{0x00, 0x2A}), "",
                         ValueNames{}, true);
  Bytes report = *replyFrame.wire_;
  report.resize(64, 0);
  for (auto _ : state) {
    auto request = std::make_shared<qlp::Packet>(64, 0, 2, 0, 0x21, 0x05, '?', 0, 0, 0, 0, nullptr,
                                                 "speaker_volume", ValueNames{}, false);
    // Built from raw bytes, as a received report would be, in contrast to the request, which is
    // built from its fields.
    auto reply = std::make_shared<qlp::Packet>(std::make_shared<Bytes>(report));
    auto result = request->ParseReply(reply);
    benchmark::DoNotOptimize(result.data.data());
    benchmark::DoNotOptimize(request->wire_->data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(QlpFrame);

}  // namespace
