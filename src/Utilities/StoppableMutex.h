// A mutex whose waiters can give up: lock, try_lock and unlock as
// std::mutex's (it is Lockable, for std::lock_guard and std::unique_lock),
// and LockUnlessStopped, whose wait ends at once when a stop token is
// stopped, the stop being the waiter's own end (its owner is going away)
// while another thread holds the mutex for long.
//
//   utilities::StoppableLock lock(mutex, end);   // end: a StopToken
//   if (!lock) return;                           // ended before it was had
//
// Threading: any thread; not recursive; no fairness among waiters. A stop
// wakes the waits on its token through a stop callback, and unlock wakes
// every waiter; neither polls.
//
// Lifetime: a mutex that threads may still wait for as the process ends
// (a process-wide one) must not be destroyed then: keep it for the whole
// process.
#pragma once

#include <condition_variable>
#include <mutex>

#include "Utilities/StopToken.h"

namespace bexlon::utilities {

class StoppableMutex {
 public:
  StoppableMutex() = default;
  StoppableMutex(const StoppableMutex&) = delete;
  StoppableMutex& operator=(const StoppableMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  // Takes the mutex, waiting while another thread holds it, until `end` is
  // stopped: true when it was taken. A free mutex is taken also once `end`
  // is stopped; a held one is not waited for then. A token that can never
  // stop waits as lock() does.
  bool LockUnlessStopped(const StopToken& end);

  // For tests: how many threads wait for the mutex now.
  int WaitersForTesting();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;  // guarded by mutex_
  int waiters_ = 0;    // guarded by mutex_
};

// Holds a StoppableMutex for one scope when LockUnlessStopped took it.
class StoppableLock {
 public:
  StoppableLock(StoppableMutex& mutex, const StopToken& end)
      : mutex_(mutex), held_(mutex.LockUnlessStopped(end)) {}
  ~StoppableLock() {
    if (held_) mutex_.unlock();
  }
  StoppableLock(const StoppableLock&) = delete;
  StoppableLock& operator=(const StoppableLock&) = delete;

  // The mutex was taken (false: the wait ended with the stop).
  explicit operator bool() const { return held_; }

 private:
  StoppableMutex& mutex_;
  const bool held_;
};

}  // namespace bexlon::utilities
