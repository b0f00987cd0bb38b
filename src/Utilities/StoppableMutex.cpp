#include "Utilities/StoppableMutex.h"

#include <chrono>

namespace bexlon::utilities {

void StoppableMutex::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiters_;
  freed_.wait(lock, [this] { return !held_; });
  --waiters_;
  held_ = true;
}

bool StoppableMutex::try_lock() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_) return false;
  held_ = true;
  return true;
}

void StoppableMutex::unlock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  // Every waiter: one woken that gives up (its stop came meanwhile) must
  // not leave another one waiting for a mutex that is free.
  freed_.notify_all();
}

bool StoppableMutex::LockUnlessStopped(const StopToken& end) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!held_) {
    held_ = true;
    return true;
  }
  if (!end.StopPossible()) {
    ++waiters_;
    freed_.wait(lock, [this] { return !held_; });
    --waiters_;
    held_ = true;
    return true;
  }
  if (end.StopRequested()) return false;
  // Unbounded but for the stop (the callback WaitFor registers wakes it).
  // WaitFor lets go of the lock after its wait: another waiter may take the
  // mutex in between, and this one then waits again; only the stop ends it
  // without the mutex.
  ++waiters_;
  while (held_ && !end.StopRequested()) {
    end.WaitFor(lock, freed_, std::chrono::steady_clock::duration::max(), [this] { return !held_; });
  }
  --waiters_;
  if (held_) return false;
  held_ = true;
  return true;
}

int StoppableMutex::WaitersForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_;
}

}  // namespace bexlon::utilities
