// Job queue hand-off latency (push to start of the job) and publisher
// dispatch cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/TaskQueue.h"
#include "Utilities/event/Publisher.h"
#include "Utilities/event/Subscription.h"

namespace {

using namespace bexlon::utilities;
using Clock = std::chrono::steady_clock;

// Each iteration pushes one job onto an idle queue and measures, inside the
// job, how long after the push it started. The iteration time is that
// latency (manual time); the counters give the median and the 99th
// percentile in microseconds.
void BM_TaskQueueHandOff(benchmark::State& state) {
  TaskQueue queue;
  std::vector<double> latencies;
  latencies.reserve(100000);
  std::atomic<bool> ran{false};
  double latency = 0;
  for (auto _ : state) {
    ran.store(false, std::memory_order_relaxed);
    const auto pushed = Clock::now();
    queue.Push([&, pushed] {
      latency = std::chrono::duration<double>(Clock::now() - pushed).count();
      ran.store(true, std::memory_order_release);
    });
    while (!ran.load(std::memory_order_acquire)) {
    }
    state.SetIterationTime(latency);
    latencies.push_back(latency * 1e6);
    // Let the worker go back to waiting, so that each push wakes it.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
}

// Publish of a small payload to N subscribers.
void BM_PublisherDispatch(benchmark::State& state) {
  event::Publisher<std::string> publisher;
  std::size_t received = 0;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    publisher.Subscribe(
        [&](void*, const event::EventArgs<std::string>& args) { received += args.payload_.size(); });
  }
  const event::EventArgs<std::string> args("device-added");
  for (auto _ : state) {
    publisher.Publish(&publisher, args);
  }
  benchmark::DoNotOptimize(received);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The convenience form, which also copies the payload into an EventArgs.
void BM_PublisherPublishPayload(benchmark::State& state) {
  event::Publisher<std::string> publisher;
  std::size_t received = 0;
  publisher.Subscribe(
      [&](void*, const event::EventArgs<std::string>& args) { received += args.payload_.size(); });
  const std::string payload = "device-removed";
  for (auto _ : state) {
    publisher.Publish(payload);
  }
  benchmark::DoNotOptimize(received);
}

BENCHMARK(BM_TaskQueueHandOff)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PublisherDispatch)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_PublisherPublishPayload);

}  // namespace
