/*
 * Two threads share one flag: the timer sets it when it pushes a run, and the worker clears it as
 * that run starts.
 */
#include "device/PeriodicTask.h"

#include <exception>
#include <string>
#include <utility>

#include "Utilities/logging/Diagnostics.h"

namespace bexlon::device {

PeriodicTask::PeriodicTask(std::function<void()> task, std::uint64_t periodMs, std::shared_ptr<Clock> clock)
    : task_(std::move(task)),
      periodMs_(periodMs),
      clock_(clock ? std::move(clock) : GetSystemClock()),
      stopSignal_(stop_.get_future().share()),
      runQueued_(std::make_shared<std::atomic<bool>>(false)) {
  timer_ = std::thread([this] { RunTimer(); });
}

PeriodicTask::~PeriodicTask() {
  queue_.Stop();
  stopSource_.RequestStop();
  stop_.set_value();
  // The timer thread uses the members, so it must end before they are destroyed.
  if (timer_.joinable()) timer_.join();
}

void PeriodicTask::RunTimer() {
  const StopToken stop = stopSource_.Token();
  for (;;) {
    const bool stopped = clock_->WaitFor(stopSignal_, std::chrono::milliseconds(periodMs_), stop);
    if (stopped || stop.StopRequested()) return;
    // The previous run has not started yet: this period merges into it.
    if (runQueued_->exchange(true)) continue;
    queue_.Push([task = task_, queued = runQueued_] {
      // Cleared before the task runs, so one successor can queue behind a slow run: with a 200 ms
      // period and a run from 200 to 1100, the tick at 400 queues, and those at 600, 800 and 1000
      // are skipped.
      queued->store(false);
      try {
        if (task) task();
      } catch (const std::exception& e) {
        utilities::logging::WriteDiagnostic(std::string("Periodic task failed: ") + e.what() + "\n");
      } catch (...) {
        utilities::logging::WriteDiagnostic("Periodic task failed with an unknown exception.\n");
      }
    });
  }
}

}  // namespace bexlon::device
