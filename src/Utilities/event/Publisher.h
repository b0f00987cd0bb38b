// The typed publisher: hands each event to every subscribed handler, in the
// order of subscription, synchronously on the publishing thread.
//
// Ids start at 1, grow by one per subscription and are never reused.
//
// Threading: Subscribe, Unsubscribe and Publish may be called from any thread
// at the same time; the subscriber map is guarded and handlers are called
// outside that guard, so a handler may subscribe, unsubscribe (itself or
// another) or publish again. A pass calls the handlers that were subscribed
// when it started, skipping any that were unsubscribed before their turn.
// Calls of one handler are serialised.
//
// Unsubscribe contract:
// - From the first moment of Unsubscribe, no new call of the handler starts.
// - Called from inside the handler itself (on the publishing thread), it
//   returns at once; the running call goes on to its end.
// - While the handler runs on another thread, Unsubscribe waits for that call
//   to end, at most the given bound (kUnsubscribeWait by default). When the
//   call has ended, the handler is not running anywhere and never runs again,
//   so its subscriber may be destroyed. When the bound passes first (a handler
//   that waits for a lock the unsubscribing thread holds, or two handlers
//   that unsubscribe each other), Unsubscribe writes a diagnostic line and
//   returns false instead of deadlocking: the call still running may then go
//   on touching its subscriber, which its owner must keep alive until it
//   ends. Owners avoid this by not holding, while they unsubscribe, a lock
//   their handler takes.
//
// Failures: a handler that throws (or an empty handler) never reaches the
// publisher's caller: "couldn't make callback" and the exception's text are
// written to standard output as two lines and the pass goes on. A failure
// while copying a handler ends the pass (its text on standard output).
//
// Lifetime: destroying the publisher discards the handlers without calling
// them; Subscription handles that outlive it become inert.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Utilities/event/EventArgs.h"
#include "Utilities/logging/Diagnostics.h"

namespace bexlon::utilities::event {

class Subscription;

namespace detail {

// How long Unsubscribe waits for a call of the handler running on another
// thread.
inline constexpr std::chrono::milliseconds kUnsubscribeWait{2000};

class PublisherCore {
 public:
  virtual ~PublisherCore() = default;
  virtual bool Unsubscribe(std::int32_t id, std::chrono::milliseconds bound) = 0;
};

inline void WriteToStdout(const std::string& text) { logging::WriteDiagnostic(text); }

}  // namespace detail

template <typename T>
class Publisher {
 public:
  using Handler = std::function<void(void*, const EventArgs<T>&)>;

  Publisher() : core_(std::make_shared<Core>()) {}
  ~Publisher() = default;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Stores the handler under a new id and returns the id.
  std::int32_t Subscribe(Handler handler) { return core_->Subscribe(std::move(handler)); }

  // Removes the handler of `id`; an unknown id is ignored. See the contract
  // above: false when a call on another thread outlasted `bound`.
  bool Unsubscribe(std::int32_t id, std::chrono::milliseconds bound = detail::kUnsubscribeWait) {
    return core_->Unsubscribe(id, bound);
  }

  // Calls every handler with (sender, args). Returns at once when nobody
  // ever subscribed.
  void Publish(void* sender, const EventArgs<T>& args) { core_->Publish(sender, args); }

  // Wraps a copy of `payload` and publishes it with this publisher as
  // sender. Never throws: a failure's text goes to standard output.
  void Publish(const T& payload) {
    if (NextId() <= 0) return;
    try {
      const EventArgs<T> args(payload);
      Publish(this, args);
    } catch (const std::exception& e) {
      detail::WriteToStdout(std::string(e.what()) + "\n");
    }
  }

  // The last id handed out; 0 until the first subscription.
  std::int32_t NextId() const { return core_->NextId(); }

 private:
  friend class Subscription;

  // One subscriber. Its calls are serialised across threads and re-entrant
  // on the thread that runs one.
  struct Slot {
    explicit Slot(Handler h) : handler(std::move(h)) {}

    // Waits until no call runs on another thread; false (nothing entered)
    // once the slot is inactive.
    bool Enter() {
      std::unique_lock<std::mutex> lock(mutex);
      const auto self = std::this_thread::get_id();
      idle.wait(lock, [&] { return !active || depth == 0 || runner == self; });
      if (!active) return false;
      runner = self;
      ++depth;
      return true;
    }
    void Leave() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (--depth == 0) runner = std::thread::id();
      }
      idle.notify_all();
    }
    // Deactivates the slot, then waits up to `bound` until no call runs on
    // another thread; true at once on the thread of a running call.
    bool Deactivate(std::chrono::milliseconds bound) {
      std::unique_lock<std::mutex> lock(mutex);
      active = false;
      idle.notify_all();
      const auto self = std::this_thread::get_id();
      if (depth == 0 || runner == self) return true;
      return idle.wait_for(lock, bound, [&] { return depth == 0; });
    }

    const Handler handler;
    std::mutex mutex;
    std::condition_variable idle;  // signalled when a call ends or on deactivation
    bool active = true;            // guarded by `mutex`
    int depth = 0;                 // nested calls on `runner`, guarded by `mutex`
    std::thread::id runner;        // guarded by `mutex`
  };

  class Core : public detail::PublisherCore {
   public:
    std::int32_t Subscribe(Handler handler) {
      auto slot = std::make_shared<Slot>(std::move(handler));
      std::lock_guard<std::mutex> lock(mutex_);
      const std::int32_t id = ++nextId_;
      subscribers_.emplace(id, std::move(slot));
      return id;
    }

    bool Unsubscribe(std::int32_t id, std::chrono::milliseconds bound) override {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = subscribers_.find(id);
        if (it == subscribers_.end()) return true;
        slot = std::move(it->second);
        subscribers_.erase(it);
      }
      // No call starts after this; one running on another thread is waited
      // for, up to the bound.
      if (slot->Deactivate(bound)) return true;
      detail::WriteToStdout("Unsubscribe: subscriber " + std::to_string(id) +
                            " is still inside its handler on another thread; stopped waiting after " +
                            std::to_string(bound.count()) + " ms\n");
      return false;
    }

    std::int32_t NextId() const {
      std::lock_guard<std::mutex> lock(mutex_);
      return nextId_;
    }

    void Publish(void* sender, const EventArgs<T>& args) {
      std::vector<std::shared_ptr<Slot>> pass;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (nextId_ <= 0) return;
        pass.reserve(subscribers_.size());
        for (const auto& entry : subscribers_) pass.push_back(entry.second);
      }
      for (const auto& slot : pass) {
        Handler handler;
        try {
          handler = slot->handler;
        } catch (const std::exception& e) {
          detail::WriteToStdout(std::string(e.what()) + "\n");
          return;
        }
        if (!slot->Enter()) continue;
        try {
          handler(sender, args);
        } catch (const std::exception& e) {
          detail::WriteToStdout(std::string("couldn't make callback\n") + e.what() + "\n");
        } catch (...) {
          detail::WriteToStdout("couldn't make callback\nunknown exception\n");
        }
        slot->Leave();
      }
    }

   private:
    mutable std::mutex mutex_;
    std::int32_t nextId_ = 0;
    std::map<std::int32_t, std::shared_ptr<Slot>> subscribers_;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace bexlon::utilities::event
