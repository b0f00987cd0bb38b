// A request to stop that an owner makes once and that the work it owns
// observes: the owner keeps a StopSource and requests the stop when it is
// going away (or its caller cancels); the work holds StopTokens and ends its
// waits early when the stop is requested; a StopCallback runs code (wakes a
// wait of its own, closes a queue) at that moment.
//
// Sources form a tree: a StopSource made with a parent token is stopped when
// the parent is, so an owner's one request stops every source below it (the
// device manager's stops its devices', a device's its agents').
//
//   utilities::StopSource stop;                       // the owner's
//   utilities::StopSource agentStop(stop.Token());     // stopped with it
//   const utilities::StopToken token = agentStop.Token();
//   token.SleepFor(std::chrono::seconds(2));           // ends at the request
//   token.WaitFor(lock, changed, bound, [&] { return done; });
//   utilities::StopCallback wake(token, [&] { queue.Close(); });
//   stop.RequestStop();                                // any thread
//
// Threading: every operation may be called from any thread. RequestStop
// runs the registered callbacks on its own thread, one at a time, without
// any lock of this file held; a callback must not wait for the thread that
// requests the stop. Do not request a stop while holding a mutex that a
// stoppable wait (WaitFor) uses: the request takes that mutex to wake it.
//
// Lifetime: sources and tokens share their state; a token outlives its
// source safely (it then never stops unless it was stopped before). A
// StopCallback deregisters when destroyed and waits for its callback if that
// is running on another thread at that moment, so what the callback touches
// may be released right after.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace bexlon::utilities {

namespace detail {
struct StopState;
// Now plus `duration`, capped so that an unbounded wait does not overflow.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::duration duration);
}  // namespace detail

class StopToken {
 public:
  // A token that is never stopped.
  StopToken() = default;

  bool StopRequested() const;
  // False for a token that can never be stopped (the default one).
  bool StopPossible() const { return state_ != nullptr; }

  // Pauses the calling thread for `duration`, or until the stop is
  // requested; true when the whole duration passed without a stop.
  bool SleepFor(std::chrono::steady_clock::duration duration) const;

  // Waits on `changed` (with `lock` held on its mutex) until `done()` holds,
  // the stop is requested or `duration` has passed; returns `done()`. `lock`
  // is held again on return. The notifier of `done` must notify `changed`
  // after changing it under the same mutex, as for any condition variable.
  template <typename Done>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
               std::chrono::steady_clock::duration duration, Done done) const;

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::StopState> state_;
};

class StopCallback {
 public:
  // Runs `callback` once when `token`'s stop is requested: on the
  // requesting thread, or at once on this thread when the stop was
  // requested already. Nothing runs for a token that can never stop. An
  // exception that leaves the callback is dropped.
  StopCallback(const StopToken& token, std::function<void()> callback);
  // Deregisters; when the callback is running on another thread right now,
  // waits until it has returned.
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  std::shared_ptr<detail::StopState> state_;
  std::uint64_t id_ = 0;  // 0: not registered (ran already, or no state)
};

class StopSource {
 public:
  // A source of its own.
  StopSource();
  // A source that is also stopped when `parent` is (at once when it is
  // already).
  explicit StopSource(const StopToken& parent);
  // Ends the link to the parent; requests nothing.
  ~StopSource();
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // Requests the stop: wakes every wait on this source's tokens and runs its
  // callbacks (which stop the sources made with it as parent). True for the
  // first request, false for every later one.
  bool RequestStop();
  bool StopRequested() const;
  StopToken Token() const { return StopToken(state_); }
  // Makes `parent` this source's parent from now on (at once stopped when
  // `parent` is already), in place of the one it had.
  void Follow(const StopToken& parent);

 private:
  static bool Request(detail::StopState& state);

  std::shared_ptr<detail::StopState> state_;
  std::unique_ptr<StopCallback> parentLink_;
};

// ---------------------------------------------------------------- implementation

template <typename Done>
bool StopToken::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                        std::chrono::steady_clock::duration duration, Done done) const {
  if (!state_) return changed.wait_for(lock, duration, done);
  if (done()) return true;
  const auto until = detail::DeadlineAfter(duration);
  std::mutex* mutex = lock.mutex();
  std::optional<StopCallback> wake;
  // Registered without the lock: a stop requested already runs the callback
  // right here, and the callback takes the lock.
  lock.unlock();
  wake.emplace(*this, [mutex, &changed] {
    // Taking the lock orders the wake-up after a waiter's check of the
    // predicate: it is either still checking (and sees the stop) or waiting.
    { std::lock_guard<std::mutex> ordered(*mutex); }
    changed.notify_all();
  });
  lock.lock();
  changed.wait_until(lock, until, [&] { return done() || StopRequested(); });
  // Deregistered without the lock: a callback running now waits for it.
  lock.unlock();
  wake.reset();
  lock.lock();
  return done();
}

}  // namespace bexlon::utilities
