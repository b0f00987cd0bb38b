// A queue of jobs run one at a time, in push order, by one worker thread that
// the queue owns.
//
// Threading: Push, Stop, SetParked, IsBusy, PendingCount, HasWorker and the
// destructor may be called from any thread; a job may push further jobs (they
// run after it). Jobs run on the worker thread, outside the queue's lock.
//
// Parking: an owner whose queue may stay idle for long (the agents of a
// device that has no connection) parks it. A parked queue's worker ends as
// soon as it finds no job waiting (after the job it runs, if any); the next
// Push starts a new worker, which ends again once it has run the queue empty.
// Unparking starts a worker when none runs and lets it stay. Parking drops,
// skips and reorders nothing: every job pushed runs as it would otherwise,
// one at a time, in push order, on one worker at a time.
//
// Lifetime: the constructor starts the worker and pauses 50 ms. Stop waits at
// most 1 s for the worker to end; a job already taken always runs to its end.
// The destructor stops, then waits until the worker has left its loop
// (waiting for a running job) and destroys the jobs still waiting without
// running them. Jobs pushed after Stop are never run, and a stopped queue
// starts no worker. Workers are detached threads: one that has left its loop
// only returns, touching nothing of the owner's, and no thread is left for
// anyone to reap.
//
// Failures: a job should handle its own failures. One that lets an exception
// escape does not end the worker: the exception's text (what() for a
// standard exception) is written to standard output and the next job runs.
// A worker that Push or SetParked(false) cannot start (no thread is
// available) is reported the same way. Push then drops its job unrun and
// returns false, so that the caller answers for it; nothing is left queued
// without a worker, and the next Push or unparking tries again.
// Destroying the queue from inside one of its own jobs does not deadlock: the
// worker ends after that job. A worker keeps nothing allocated for its own
// exit, so a process that ends while a worker is still finishing leaks
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
  // False only when the queue has no worker and none could be started: the
  // job has then been destroyed unrun (outside the queue's lock).
  // True otherwise, also on a stopped queue (whose jobs never run). Never
  // throws for want of a thread.
  bool Push(Job job);
  // Clears the running flag, wakes the worker and waits at most 1 s for it to
  // end. Later calls return as soon as the worker has ended.
  void Stop();
  // Parks (true) or unparks (false) the queue; see the top of this file.
  void SetParked(bool parked);
  // True while the worker runs a (non-empty) job it has taken; a snapshot.
  bool IsBusy() const;
  // Jobs waiting in the queue (not the running one); a snapshot.
  std::size_t PendingCount() const;
  // True while a worker thread runs (or is being started); a snapshot.
  bool HasWorker() const;

  // A handle on the queue for OnWorkerOf, which does not keep it.
  std::weak_ptr<const void> Handle() const { return state_; }
  // True when called on the worker thread of the queue whose Handle is
  // `queue` (from inside one of its jobs), where a wait for a job pushed to
  // it would wait for itself; false once that queue and its worker are gone.
  // Any thread; touches nothing of a queue that is gone.
  static bool OnWorkerOf(const std::weak_ptr<const void>& queue);

  // Tests: while set, every worker that Push or SetParked(false) starts
  // fails to start, as when no thread is available (the constructor's start
  // is not affected). Process-wide.
  static void FailWorkerStartsForTesting(bool fail);

 private:
  struct State;
  static void ThreadMain(std::shared_ptr<State> state);
  // One pass of the worker, with `lock` held on the queue's mutex on entry
  // and on return: waits for a job and runs it (outside the lock). False
  // when the worker is to end: the queue stopped, or it is parked and empty.
  static bool RunNext(State& state, std::unique_lock<std::mutex>& lock);
  // Starts a worker when the queue runs and has none. Caller holds the
  // queue's mutex, so that no Push hands its job to a worker whose start
  // then fails. False when the start failed; `failure` then holds the text
  // to report once the mutex is released.
  bool StartWorkerLocked(std::string& failure);

  std::shared_ptr<State> state_;
};

}  // namespace bexlon::utilities
