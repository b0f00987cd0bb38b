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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

namespace bexlon::device {

// The reading side of a StopSource; a default token is never stopped. A
// token may also follow a second source (its owner's): it is stopped when
// either is.
class StopToken {
 public:
  StopToken() = default;
  explicit StopToken(std::shared_ptr<const std::atomic<bool>> flag, const StopToken& parent = {})
      : flag_(std::move(flag)), parent_(parent.flag_) {}
  bool StopRequested() const { return (flag_ && flag_->load()) || (parent_ && parent_->load()); }

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
  std::shared_ptr<const std::atomic<bool>> parent_;
};

class StopSource {
 public:
  StopSource() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void RequestStop() { flag_->store(true); }
  bool StopRequested() const { return flag_->load(); }
  StopToken Token() const { return StopToken(flag_); }
  // A token stopped by this source or by `parent`'s.
  StopToken TokenWithParent(const StopToken& parent) const { return StopToken(flag_, parent); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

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
// stop request is noticed within kStopPollInterval.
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
