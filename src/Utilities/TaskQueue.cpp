#include "Utilities/TaskQueue.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "Utilities/logging/Diagnostics.h"

namespace bexlon::utilities {

// Everything the worker touches lives here, shared between the queue and its
// worker, so that a queue destroyed from inside one of its own jobs leaves the
// worker valid memory to finish with.
struct TaskQueue::State {
  std::deque<Job> jobs;
  bool running = true;  // guarded by mutex
  std::atomic<bool> busy{false};
  mutable std::mutex mutex;
  std::condition_variable wakeup;
  std::promise<void> exited;
  std::shared_future<void> exitedFuture;
};

namespace {

void Report(const std::string& text) { logging::WriteDiagnostic(text + "\n"); }

}  // namespace

TaskQueue::TaskQueue() : state_(std::make_shared<State>()) {
  state_->exitedFuture = state_->exited.get_future().share();
  // std::thread reports a failed start as std::system_error with
  // resource_unavailable_try_again; state_ is then released with us.
  worker_ = std::thread(&TaskQueue::ThreadMain, state_);
  std::this_thread::sleep_for(kStartPause);
}

TaskQueue::~TaskQueue() {
  std::deque<Job> unrun;
  const bool onWorker = std::this_thread::get_id() == worker_.get_id();
  Stop();
  if (worker_.joinable()) {
    if (onWorker) {
      // The worker ends after the job that is destroying us; it owns its
      // share of the state.
      worker_.detach();
    } else {
      worker_.join();
    }
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    unrun.swap(state_->jobs);
  }
  // `unrun` is destroyed here, outside the lock, releasing what the jobs
  // captured without running them.
}

void TaskQueue::Push(Job job) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  state_->wakeup.notify_all();
}

void TaskQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->running = false;
    state_->wakeup.notify_all();
  }
  // Waiting on our own worker from inside one of its jobs would only burn
  // the whole second.
  if (std::this_thread::get_id() == worker_.get_id()) return;
  state_->exitedFuture.wait_for(kStopWait);
}

bool TaskQueue::IsBusy() const { return state_->busy.load(); }

std::size_t TaskQueue::PendingCount() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->jobs.size();
}

void TaskQueue::ThreadMain(std::shared_ptr<State> state) {
  try {
    while (RunNext(*state)) {
    }
  } catch (...) {
    // RunNext does not throw; this keeps the thread from terminating the
    // process should a standard-library call fail unexpectedly.
  }
  // The last thing the worker does with the queue. Fulfilled here rather
  // than at thread exit: a value handed over at thread exit is kept in a
  // record that only the thread's exit releases, so a worker still ending
  // when the process exits (one detached by a queue destroyed from its own
  // job) would leave it allocated. Nothing that runs after this line touches
  // what the owner releases, and the destructor still joins.
  try {
    state->exited.set_value();
  } catch (const std::future_error&) {
    // Already satisfied: cannot happen, the worker fulfils it once.
  }
}

bool TaskQueue::RunNext(State& state) {
  Job job;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.wakeup.wait(lock, [&] { return !state.running || !state.jobs.empty(); });
    if (!state.running) {
      state.busy = false;
      return false;
    }
    try {
      job = std::move(state.jobs.front());
      if (job) state.busy = true;
      state.jobs.pop_front();
    } catch (const std::exception& e) {
      Report(e.what());
    }
  }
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
  std::lock_guard<std::mutex> lock(state.mutex);
  state.busy = false;
  return state.running;
}

}  // namespace bexlon::utilities
