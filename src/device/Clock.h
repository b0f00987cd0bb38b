// Time for the device core: the wall-clock time it stamps, the pauses it
// takes (channel refreshes, identity retries, settle times) and the bounded
// waits on a future (a device's disconnect grace, the manager's removal
// notice).
//
// Every long wait of the device manager and its devices goes through one
// Clock, so that tests can substitute a clock whose time they move by hand;
// the system clock sleeps and waits for real.
//
// A StopToken ends a pause or a wait early: the manager stops its source when
// it is being destroyed, so that no thread it (or one of its devices) runs is
// left sleeping through the teardown.
//
// Threading: every operation may be called from any thread. Lifetime: clocks
// are shared (std::shared_ptr) by the manager, its devices and their threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "Utilities/StopToken.h"

namespace bexlon::device {

// The stop request of the utilities layer (Utilities/StopToken.h): the
// manager's source, its devices' sources made with it as parent, and the
// tokens that every pause and wait below observes.
using StopToken = utilities::StopToken;
using StopSource = utilities::StopSource;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::chrono::system_clock::time_point Now() = 0;
  // Pauses the calling thread for `duration`, or until `stop` is requested.
  virtual void Sleep(std::chrono::milliseconds duration, const StopToken& stop) = 0;
  // Waits at most `duration` for `future` to become ready (a broken promise
  // counts as ready); true when it did. Ends early, false, when `stop` is
  // requested.
  virtual bool WaitFor(const std::shared_future<void>& future, std::chrono::milliseconds duration,
                       const StopToken& stop) = 0;
};

// The real clock: std::chrono::system_clock time, real sleeps and waits. A
// sleep ends as soon as the stop is requested; a wait on a future notices it
// within kStopPollInterval.
class SystemClock final : public Clock {
 public:
  static constexpr std::chrono::milliseconds kStopPollInterval{10};

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::milliseconds duration, const StopToken& stop) override;
  bool WaitFor(const std::shared_future<void>& future, std::chrono::milliseconds duration,
               const StopToken& stop) override;
};

// The process's one system clock.
std::shared_ptr<Clock> GetSystemClock();

// A time as a count of 100-ns units since 1601-01-01, the unit the device
// core keeps its time stamps in.
std::int64_t ToFileTimeUnits(std::chrono::system_clock::time_point time);

}  // namespace bexlon::device
