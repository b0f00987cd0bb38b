// One task run at a fixed period on a worker queue of its own: the device's
// status pollers (components every 15 s, device status every 1 s, the
// microphone level every 200 ms).
//
// A timer thread waits one period on the clock, then hands a run of the task
// to the queue's worker, and so on; the first run comes one period after the
// start. The timer does not wait for a run to end, but it skips a period
// while the previous run is still queued, so a device that answers slowly
// gets one pending run, not a growing backlog.
//
// Failures: an exception that leaves the task is written to the diagnostics
// sink and the poller goes on with the next period.
//
// Threading: the task runs on the worker thread only, one run at a time. The
// constructor and the destructor may be called from any thread but the
// worker's own. Lifetime: the destructor stops the timer (its wait ends at
// once), stops the queue and waits for a run in progress to end; the task is
// never called after the destructor has returned, so a task may refer to its
// owner by a plain pointer when the owner destroys the task first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "Utilities/TaskQueue.h"
#include "device/Clock.h"

namespace bexlon::device {

class PeriodicTask {
 public:
  // Starts the queue and the timer. `clock` null: the system clock. Throws
  // std::system_error when a thread cannot be started.
  PeriodicTask(std::function<void()> task, std::uint64_t periodMs, std::shared_ptr<Clock> clock = nullptr);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  std::uint64_t PeriodMs() const { return periodMs_; }

 private:
  void RunTimer();

  utilities::TaskQueue queue_;
  std::function<void()> task_;
  const std::uint64_t periodMs_;
  const std::shared_ptr<Clock> clock_;
  StopSource stopSource_;
  std::promise<void> stop_;
  std::shared_future<void> stopSignal_;
  // A run handed to the queue and not yet started.
  std::shared_ptr<std::atomic<bool>> runQueued_;
  std::thread timer_;
};

}  // namespace bexlon::device
