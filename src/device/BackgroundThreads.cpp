/*
 * Runs each task on a detached thread and lets an owner's end wait for them within a time limit.
 * Start counts a task before its thread exists, and the thread uncounts it once the task has been
 * destroyed, so the count in the shared state also covers what a task keeps alive. Close turns
 * later starts away, then sleeps until the ending threads have brought the count down.
 * RunAfterClose stays outside that count and waits on a record of its own.
 */
#include "device/BackgroundThreads.h"

#include <algorithm>
#include <exception>
#include <string>

#include "Utilities/logging/Diagnostics.h"

namespace bexlon::device {
namespace {

// Runs `task`, writing an exception that leaves it to the diagnostics sink,
// and then releases what it holds (an owner it kept alive among them).
void RunAndRelease(BackgroundThreads::Task& task, const StopToken& token) {
  try {
    task(token);
  } catch (const std::exception& e) {
    utilities::logging::WriteDiagnostic(std::string(e.what()) + "\n");
  } catch (...) {
    utilities::logging::WriteDiagnostic("a background task failed\n");
  }
  task = nullptr;
}

}  // namespace

BackgroundThreads::BackgroundThreads(StopToken parent) : stop_(parent), state_(std::make_shared<State>()) {}

BackgroundThreads::~BackgroundThreads() { Close(); }

bool BackgroundThreads::Start(Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return false;
    ++state_->running;
  }
  // The thread holds the state itself, so it can still lock and notify after a bounded Close gave
  // up and this object is gone.
  const std::shared_ptr<State> state = state_;
  const StopToken token = Token();
  auto body = [state, token, task = std::move(task)]() mutable {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->threads.insert(std::this_thread::get_id());
    }
    RunAndRelease(task, token);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Erased through an iterator: erasing by value would take out every equal id of the
      // multiset.
      state->threads.erase(state->threads.find(std::this_thread::get_id()));
      --state->running;
    }
    state->ended.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (...) {
    {
      // A Close may already be waiting for the count taken above; undoing it and notifying lets
      // that wait end.
      std::lock_guard<std::mutex> lock(state_->mutex);
      --state_->running;
    }
    state_->ended.notify_all();
    throw;
  }
  return true;
}

bool BackgroundThreads::Close(std::chrono::milliseconds bound) {
  stop_.RequestStop();
  std::unique_lock<std::mutex> lock(state_->mutex);
  const auto now = std::chrono::steady_clock::now();
  if (!state_->closed) {
    state_->closed = true;
    state_->closeDeadline = now + bound;
  }
  // First Close at 0 s with a bound of 10 s, second at 4 s: min(14, 10) lets the second wait until
  // 10 s.
  const auto until = std::min(now + bound, state_->closeDeadline);
  const auto self = std::this_thread::get_id();
  return state_->ended.wait_until(lock, until,
                                  [this, self] { return state_->running == state_->threads.count(self); });
}

bool BackgroundThreads::RunAfterClose(Task task) {
  std::chrono::steady_clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    until = state_->closed ? state_->closeDeadline : std::chrono::steady_clock::now() + kCloseWait;
  }
  struct Run {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;  // guarded by mutex
  };
  const auto run = std::make_shared<Run>();
  std::thread([run, token = Token(), task = std::move(task)]() mutable {
    RunAndRelease(task, token);
    {
      std::lock_guard<std::mutex> lock(run->mutex);
      run->done = true;
    }
    run->ended.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(run->mutex);
  return run->ended.wait_until(lock, until, [&run] { return run->done; });
}

std::size_t BackgroundThreads::Running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running;
}

}  // namespace bexlon::device
