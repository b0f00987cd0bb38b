// The short-lived threads of one owner (a device's disconnect grace, the
// manager's removal notices, a resumed firmware load): each runs one task on a
// thread of its own and ends.
//
// The threads are detached, but they hold only the shared state of this
// class, never the owner: a task that needs its owner captures a weak or
// shared pointer to it. The owner's teardown calls Close, which requests a
// stop (the task's StopToken, handed to its clock waits, ends them at once)
// and waits, bounded, until every task has ended. A task whose own thread
// runs Close (it was the last holder of the owner) is not waited for: it ends
// right after. Every Close after the first (the destructor's among them)
// waits at most until the first one's bound ran out, so that the owner's
// end is bounded by one wait however many steps of it close.
//
// Threading: every member may be called from any thread. Start after Close
// runs nothing and answers false.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "device/Clock.h"

namespace bexlon::device {

class BackgroundThreads {
 public:
  using Task = std::function<void(const StopToken&)>;

  // `parent`: a further stop that ends the tasks' waits (the owner's
  // owner going away).
  explicit BackgroundThreads(StopToken parent = {});
  // Close with kCloseWait.
  ~BackgroundThreads();
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;

  static constexpr std::chrono::milliseconds kCloseWait{10000};

  // Runs `task` on a new thread; false after Close. An exception that leaves
  // the task is written to the diagnostics sink. Throws std::system_error
  // when no thread can be started (nothing is left counted then).
  bool Start(Task task);
  // Requests the stop and waits at most `bound` (and no longer than the
  // first Close's bound reaches) until no task runs (the calling thread's
  // own task aside); true when none does.
  bool Close(std::chrono::milliseconds bound = kCloseWait);
  // For a task that Start refuses once Close has run: runs `task` on a
  // thread of its own (not counted among the tasks; its token is theirs) and
  // waits for it no longer than the first Close's bound reaches (kCloseWait
  // before any Close); true when it ended by then, else it goes on alone.
  // So an owner's part that comes after its end's wait (a last share let go
  // of late) still ends within that one bound, whatever its own waits.
  // Throws std::system_error when no thread can be started (nothing ran).
  bool RunAfterClose(Task task);
  StopToken Token() const { return stop_.Token(); }
  // Tasks started and not yet ended.
  std::size_t Running() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;                 // guarded by mutex
    std::multiset<std::thread::id> threads;  // guarded by mutex
    bool closed = false;                     // guarded by mutex
    // Where the first Close's wait ends.
    std::chrono::steady_clock::time_point closeDeadline;  // guarded by mutex
  };

  // Stopped by Close, or with the owner's owner.
  StopSource stop_;
  std::shared_ptr<State> state_;
};

}  // namespace bexlon::device
