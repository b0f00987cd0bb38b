// A queue of jobs run one at a time, in push order, by one worker thread that
// the queue owns.
//
// Threading: Push, Stop, IsBusy, PendingCount and the destructor may be called
// from any thread; a job may push further jobs (they run after it). Jobs run
// on the worker thread, outside the queue's lock.
//
// Lifetime: the constructor starts the worker and pauses 50 ms. Stop waits at
// most 1 s for the worker to end; a job already taken always runs to its end.
// The destructor stops, then joins the worker (waiting for a running job) and
// destroys the jobs still waiting without running them. Jobs pushed after Stop
// are never run.
//
// Failures: a job should handle its own failures. One that lets an exception
// escape does not end the worker: the exception's text (what() for a
// standard exception) is written to standard output and the next job runs.
// Destroying the queue from inside one of its own jobs does not deadlock: the
// worker is detached and ends after that job. A worker keeps nothing
// allocated for its own exit, so a process that ends while a worker is still
// finishing leaks nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace bexlon::utilities {

class TaskQueue {
 public:
  using Job = std::function<void()>;

  static constexpr auto kStartPause = std::chrono::milliseconds(50);
  static constexpr auto kStopWait = std::chrono::nanoseconds(1000000000);

  // Throws std::system_error (resource_unavailable_try_again) when the worker
  // thread cannot be started; nothing is left behind then.
  TaskQueue();
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Appends the job and wakes the worker. An empty job is taken and skipped.
  void Push(Job job);
  // Clears the running flag, wakes the worker and waits at most 1 s for it to
  // end. Later calls return as soon as the worker has ended.
  void Stop();
  // True while the worker runs a (non-empty) job it has taken; a snapshot.
  bool IsBusy() const;
  // Jobs waiting in the queue (not the running one); a snapshot.
  std::size_t PendingCount() const;

 private:
  struct State;
  static void ThreadMain(std::shared_ptr<State> state);
  static bool RunNext(State& state);

  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace bexlon::utilities
