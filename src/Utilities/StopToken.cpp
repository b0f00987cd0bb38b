#include "Utilities/StopToken.h"

#include <atomic>
#include <list>
#include <thread>
#include <utility>

namespace bexlon::utilities {

namespace detail {

struct StopState {
  struct Entry {
    std::uint64_t id;
    std::function<void()> callback;
  };

  std::mutex mutex;
  std::condition_variable changed;     // sleepers and deregistrations wait here
  std::atomic<bool> requested{false};  // written under mutex, read freely
  std::list<Entry> callbacks;          // guarded by mutex
  std::uint64_t nextId = 1;            // guarded by mutex
  std::uint64_t running = 0;           // guarded by mutex: the callback running now
  std::thread::id requester;           // guarded by mutex: the thread running them

  bool Requested() const { return requested.load(); }
};

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::duration duration) {
  // A year stands for "no bound": far enough, and clear of the clock's end.
  constexpr std::chrono::steady_clock::duration kLongest = std::chrono::hours(24 * 365);
  const auto now = std::chrono::steady_clock::now();
  if (duration < std::chrono::steady_clock::duration::zero()) return now;
  return now + (duration > kLongest ? kLongest : duration);
}

}  // namespace detail

namespace {

void RunQuietly(const std::function<void()>& callback) {
  try {
    if (callback) callback();
  } catch (...) {
    // A callback's failure must not keep the other callbacks from running.
  }
}

}  // namespace

bool StopToken::StopRequested() const { return state_ && state_->Requested(); }

bool StopToken::SleepFor(std::chrono::steady_clock::duration duration) const {
  if (!state_) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  const auto until = detail::DeadlineAfter(duration);
  std::unique_lock<std::mutex> lock(state_->mutex);
  return !state_->changed.wait_until(lock, until, [this] { return state_->requested.load(); });
}

StopCallback::StopCallback(const StopToken& token, std::function<void()> callback) : state_(token.state_) {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->requested.load()) {
      id_ = state_->nextId++;
      state_->callbacks.push_back({id_, std::move(callback)});
      return;
    }
  }
  RunQuietly(callback);
}

StopCallback::~StopCallback() {
  if (!state_ || id_ == 0) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  for (auto it = state_->callbacks.begin(); it != state_->callbacks.end(); ++it) {
    if (it->id == id_) {
      // Not run yet: it never will. Its function is destroyed outside the
      // lock (it may own what its destruction releases).
      std::function<void()> unrun = std::move(it->callback);
      state_->callbacks.erase(it);
      lock.unlock();
      return;
    }
  }
  // Running on another thread: what it touches must stay until it returns.
  // On this thread (a callback that destroys its own registration) there is
  // nothing to wait for.
  if (state_->requester == std::this_thread::get_id()) return;
  state_->changed.wait(lock, [this] { return state_->running != id_; });
}

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

StopSource::StopSource(const StopToken& parent) : StopSource() { Follow(parent); }

void StopSource::Follow(const StopToken& parent) {
  // The old link goes first: once this returns, only `parent` stops us.
  parentLink_.reset();
  // The link holds the state, not the source: a parent stopped while this
  // source is being destroyed still finds valid memory.
  parentLink_ = std::make_unique<StopCallback>(parent, [state = state_] { StopSource::Request(*state); });
}

StopSource::~StopSource() { parentLink_.reset(); }

bool StopSource::RequestStop() { return Request(*state_); }

bool StopSource::StopRequested() const { return state_->Requested(); }

bool StopSource::Request(detail::StopState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.requested.load()) return false;
  state.requested.store(true);
  state.requester = std::this_thread::get_id();
  state.changed.notify_all();
  while (!state.callbacks.empty()) {
    detail::StopState::Entry entry = std::move(state.callbacks.front());
    state.callbacks.pop_front();
    state.running = entry.id;
    lock.unlock();
    RunQuietly(entry.callback);
    entry.callback = nullptr;  // released before its registration may go
    lock.lock();
    state.running = 0;
    state.changed.notify_all();
  }
  state.requester = std::thread::id();
  return true;
}

}  // namespace bexlon::utilities
