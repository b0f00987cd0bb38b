#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "Utilities/event/Monitor.h"
#include "Utilities/logging/Diagnostics.h"

namespace bexlon::utilities::event {
namespace {

using namespace std::chrono_literals;

// A polling loop that keeps using its own members until it is stopped.
class PollingMonitor : public Monitor<int> {
 public:
  explicit PollingMonitor(std::atomic<int>& finished) : finished_(finished) {}
  ~PollingMonitor() override { Stop(); }
  void Run() override {
    while (!WaitForStop(1ms)) ++rounds_;
    ++rounds_;  // one more use of this object after the stop
    finished_ = rounds_ > 0 ? 1 : -1;
  }

 private:
  std::atomic<int>& finished_;
  int rounds_ = 0;
};

// The loop has ended, and no longer uses the monitor, by the time the
// destructor returns (a thread left running would touch freed memory).
TEST(Monitor, DestructionJoinsALoopThatIsStillPolling) {
  std::atomic<int> finished{0};
  auto monitor = std::make_unique<PollingMonitor>(finished);
  monitor->Start();
  monitor->Start();  // a second start runs no second loop
  monitor.reset();
  EXPECT_EQ(finished.load(), 1);
}

// A monitor whose loop destroys it once Start has returned.
class SelfDestroyingMonitor : public Monitor<int> {
 public:
  explicit SelfDestroyingMonitor(std::shared_future<void> go) : go_(std::move(go)) {}
  void Run() override {
    go_.wait();
    delete this;
  }

 private:
  std::shared_future<void> go_;
};

TEST(MonitorDeathTest, DestroyedFromItsOwnThreadEndsTheProcessInsteadOfLeavingTheThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        logging::SetDiagnosticSink([](std::string_view text) { std::cerr << text; });
        std::promise<void> go;
        auto* monitor = new SelfDestroyingMonitor(go.get_future().share());
        monitor->Start();
        go.set_value();
        std::this_thread::sleep_for(5s);
      },
      "destroyed from its own thread");
}

}  // namespace
}  // namespace bexlon::utilities::event
