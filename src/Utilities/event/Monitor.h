#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "Utilities/event/Publisher.h"
#include "Utilities/logging/Diagnostics.h"

namespace bexlon::utilities::event {

// A publisher with a thread of its own that runs the concrete monitor's loop.
//
// Threading: Start and Stop are called by the owner's thread; Run runs on the
// thread Start creates. A polling Run waits with WaitForStop so that Stop
// wakes it at once. Stop called from the monitor thread itself throws
// std::system_error (resource_deadlock_would_occur).
//
// Lifetime: Run belongs to the concrete class, so a concrete monitor whose
// Run may still be running must call Stop() first in its own destructor; the
// base destructor stops and joins the thread too, so no monitor thread ever
// outlives its monitor. A monitor must not be destroyed from its own thread
// (from inside Run): that thread could neither be joined nor go on, since Run
// would return into a destroyed object; the destructor then writes a
// diagnostic line and ends the process (std::terminate) instead of leaving
// the thread on freed memory.
template <typename T>
class Monitor {
 public:
  virtual ~Monitor() {
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
      logging::WriteDiagnostic("Monitor destroyed from its own thread; its loop cannot outlive it\n");
      std::terminate();
    }
    Stop();
  }

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts the monitor thread running Run once; a second call does nothing.
  // Throws std::system_error when the thread cannot be created.
  virtual void Start() {
    if (started_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopRequested_ = false;
    }
    thread_ = std::thread([this] { Run(); });
    started_ = true;
  }

  // The concrete monitor's loop.
  virtual void Run() = 0;

  // Asks the loop to end, wakes it and joins the monitor thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopRequested_ = true;
    }
    wakeup_.notify_all();
    if (started_) {
      if (thread_.joinable()) thread_.join();
      started_ = false;
    }
  }

  Publisher<T> publisher;

 protected:
  Monitor() = default;

  bool StopRequested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopRequested_;
  }

  // Waits up to `timeout` or until Stop; true when a stop was requested.
  template <typename Rep, typename Period>
  bool WaitForStop(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wakeup_.wait_for(lock, timeout, [this] { return stopRequested_; });
  }

  std::condition_variable wakeup_;
  mutable std::mutex mutex_;
  bool stopRequested_ = false;  // guarded by mutex_
  bool started_ = false;        // owner's thread only
  std::thread thread_;
};

}  // namespace bexlon::utilities::event
