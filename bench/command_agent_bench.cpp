// The configuration agent's own cost per request: a read and a write of
// "microphone_mute" on a KRN160 against an in-memory "config" facade that
// answers at once. The exchange's pauses are switched off, so the figures are
// the agent's overhead (registry lookup, command construction and
// validation, packet build and reply check, the hand-over to the job thread
// and back). Each run reports the median and the 99th percentile of single
// requests in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "network/transport/Channel.h"
#include "network/transport/ChannelType.h"
#include "protocol/channel/Facade.h"
#include "protocol/configuration/Packet.h"
#include "records/device/ProductType.h"

namespace {

using namespace bexlon;
namespace cfg = protocol::configuration;

class MemoryTransport : public network::transport::Channel {
 public:
  MemoryTransport() { type_ = static_cast<std::int32_t>(network::transport::ChannelType::Hid); }
  std::size_t GetMaxWriteSize() const override { return 64; }
  std::size_t GetMaxReadSize() const override { return 64; }
};

// Answers every request at once: reads with the byte 1, writes with an echo.
class AnsweringFacade : public protocol::channel::Facade {
 public:
  AnsweringFacade() : Facade(std::make_shared<MemoryTransport>()) { protocol_ = "config"; }
  std::shared_ptr<protocol::Packet> Read() override {
    const auto& c = dynamic_cast<const cfg::Packet&>(*last_);
    auto payload = c.payload_->empty() ? std::make_shared<protocol::Bytes>(1, 1) : c.payload_;
    cfg::Packet reply(c.version, c.sequence, c.destination, c.source, c.categoryId_, c.functionId_, '=',
                      payload, "", {});
    return std::make_shared<cfg::Packet>(std::make_shared<protocol::Bytes>(*reply.wire_));
  }
  bool Write(std::shared_ptr<protocol::Packet> request) override {
    last_ = std::move(request);
    return true;
  }
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }

 private:
  std::shared_ptr<protocol::Packet> last_;  // used by the job thread only
};

void RunRequests(benchmark::State& state, std::vector<int> values) {
  device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  device::configuration::Agent agent(device::ProductType::KRN160);
  agent.SetFirmware(std::make_shared<device::firmware::Firmware>(
      device::firmware::Firmware{device::ProductType::KRN160, 1, 3, 0, 0}));
  agent.AddChannel("hid", std::make_shared<AnsweringFacade>());

  std::vector<double> micros;
  int failures = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    agent.Invoke("microphone_mute", values, [&](std::shared_ptr<device::command::Response> r) {
      if (r->statusCode != 200) ++failures;
    });
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  state.counters["failures"] = failures;
  device::configuration::SetSleeper(nullptr);
}

void BM_AgentRead(benchmark::State& state) { RunRequests(state, {}); }
void BM_AgentWrite(benchmark::State& state) { RunRequests(state, {1}); }

// A write of "microphone_mute" settles 100 ms through the sleeper, which is
// switched off here, so the write figure is comparable with the read one.
BENCHMARK(BM_AgentRead)->Unit(benchmark::kMicrosecond)->Iterations(20000);
BENCHMARK(BM_AgentWrite)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace
