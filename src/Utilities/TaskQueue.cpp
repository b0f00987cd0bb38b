#include "Utilities/TaskQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "Utilities/logging/Diagnostics.h"

namespace bexlon::utilities {

// Everything the worker touches lives here, shared between the queue and its
// worker, so that a queue destroyed from inside one of its own jobs (or
// right after its worker has left its loop) leaves the worker valid memory
// to finish with. Workers are detached: the queue waits for a worker to
// leave its loop (workerAlive), and a worker that ends while its queue is
// parked leaves nothing to reap.
struct TaskQueue::State {
  std::deque<Job> jobs;
  bool running = true;  // guarded by mutex
  bool parked = false;  // guarded by mutex
  // A worker runs, or one is being started; there is never more than one.
  // Guarded by mutex; cleared by the worker in the same hold of the mutex in
  // which it finds that it ends, so that a Push either hands it its job or
  // starts the next worker.
  bool workerAlive = false;
  std::thread::id workerId;  // the running worker's; guarded by mutex
  std::atomic<bool> busy{false};
  mutable std::mutex mutex;
  std::condition_variable wakeup;
  // Notified when a worker ends (workerAlive cleared).
  std::condition_variable ended;
};

namespace {

void Report(const std::string& text) { logging::WriteDiagnostic(text + "\n"); }

std::atomic<bool> g_failWorkerStarts{false};

}  // namespace

TaskQueue::TaskQueue() : state_(std::make_shared<State>()) {
  state_->workerAlive = true;
  // std::thread reports a failed start as std::system_error with
  // resource_unavailable_try_again; state_ is then released with us.
  std::thread(&TaskQueue::ThreadMain, state_).detach();
  std::this_thread::sleep_for(kStartPause);
}

TaskQueue::~TaskQueue() {
  std::deque<Job> unrun;
  Stop();
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Waits as long as the running job takes (Stop waited one second at
    // most). From inside its own job the worker ends after that job; it
    // owns its share of the state.
    if (state_->workerId != std::this_thread::get_id()) {
      state_->ended.wait(lock, [this] { return !state_->workerAlive; });
    }
    unrun.swap(state_->jobs);
  }
  // `unrun` is destroyed here, outside the lock, releasing what the jobs
  // captured without running them.
}

bool TaskQueue::StartWorkerLocked(std::string& failure) {
  if (!state_->running || state_->workerAlive) return true;
  try {
    if (g_failWorkerStarts.load()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // The new worker waits for the mutex that the caller holds.
    std::thread(&TaskQueue::ThreadMain, state_).detach();
    state_->workerAlive = true;
    return true;
  } catch (const std::system_error& e) {
    // workerAlive stayed false: no one waits for this worker to end.
    failure = std::string("TaskQueue: no worker thread could be started: ") + e.what();
    return false;
  }
}

bool TaskQueue::Push(Job job) {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    state_->wakeup.notify_all();
    if (StartWorkerLocked(failure)) return true;
    // No worker runs, so the queue held no other job: only ours goes back.
    job = std::move(state_->jobs.back());
    state_->jobs.pop_back();
  }
  Report(failure);
  // `job` is destroyed here, outside the lock, unrun.
  return false;
}

void TaskQueue::SetParked(bool parked) {
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->parked = parked;
    state_->wakeup.notify_all();
    if (parked || StartWorkerLocked(failure)) return;
  }
  Report(failure);
}

void TaskQueue::Stop() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->running = false;
  state_->wakeup.notify_all();
  // Waiting on our own worker from inside one of its jobs would only burn
  // the whole second.
  if (state_->workerId == std::this_thread::get_id()) return;
  state_->ended.wait_for(lock, kStopWait, [this] { return !state_->workerAlive; });
}

bool TaskQueue::IsBusy() const { return state_->busy.load(); }

std::size_t TaskQueue::PendingCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->jobs.size();
}

void TaskQueue::FailWorkerStartsForTesting(bool fail) { g_failWorkerStarts.store(fail); }

bool TaskQueue::HasWorker() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->workerAlive;
}

bool TaskQueue::OnWorkerOf(const std::weak_ptr<const void>& queue) {
  // The handle is the queue's own state. The worker id is read under the
  // state's mutex, which no job runs in; the queue's next worker (after a
  // park) sets its own.
  const auto state = std::static_pointer_cast<const State>(queue.lock());
  if (!state) return false;
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->workerId == std::this_thread::get_id();
}

void TaskQueue::ThreadMain(std::shared_ptr<State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  state->workerId = std::this_thread::get_id();
  try {
    while (RunNext(*state, lock)) {
    }
  } catch (...) {
    // RunNext does not throw; this keeps the thread from terminating the
    // process should a standard-library call fail unexpectedly.
    if (!lock.owns_lock()) lock.lock();
  }
  // The last thing the worker does with the queue, in the hold of the mutex
  // in which it found that it ends. Nothing is handed over at thread exit: a
  // value handed over that way is kept in a record that only the thread's
  // exit releases, so a worker still ending when the process exits would
  // leave it allocated. Nothing that runs after this touches what the owner
  // releases: the worker holds its own share of the state.
  state->busy = false;
  state->workerAlive = false;
  state->workerId = std::thread::id();
  state->ended.notify_all();
}

bool TaskQueue::RunNext(State& state, std::unique_lock<std::mutex>& lock) {
  state.wakeup.wait(lock, [&] { return !state.running || !state.jobs.empty() || state.parked; });
  // Stopped, or parked with nothing to do.
  if (!state.running || state.jobs.empty()) return false;
  Job job;
  try {
    job = std::move(state.jobs.front());
    if (job) state.busy = true;
    state.jobs.pop_front();
  } catch (const std::exception& e) {
    Report(e.what());
  }
  lock.unlock();
  if (job) {
    try {
      job();
    } catch (const std::exception& e) {
      Report(e.what());
    } catch (...) {
      Report("TaskQueue: a job ended with an exception of unknown type");
    }
  }
  // Destroy what the job captured before the queue looks idle.
  job = nullptr;
  lock.lock();
  state.busy = false;
  return state.running;
}

}  // namespace bexlon::utilities
