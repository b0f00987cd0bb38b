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
// Once Unsubscribe has returned, the handler is not running on another thread
// and will not be called again; a handler therefore must not block waiting
// for the thread that unsubscribes it. Calls of one handler are serialised.
//
// Failures: a handler that throws (or an empty handler) never reaches the
// publisher's caller: "couldn't make callback" and the exception's text are
// written to standard output as two lines and the pass goes on. A failure
// while copying a handler ends the pass (its text on standard output).
//
// Lifetime: destroying the publisher discards the handlers without calling
// them; Subscription handles that outlive it become inert.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Utilities/event/EventArgs.h"
#include "Utilities/logging/Diagnostics.h"

namespace bexlon::utilities::event {

class Subscription;

namespace detail {

class PublisherCore {
 public:
  virtual ~PublisherCore() = default;
  virtual void Unsubscribe(std::int32_t id) = 0;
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

  // Removes the handler of `id`; an unknown id is ignored.
  void Unsubscribe(std::int32_t id) { core_->Unsubscribe(id); }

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

  struct Slot {
    explicit Slot(Handler h) : handler(std::move(h)) {}
    Handler handler;
    std::recursive_mutex call;  // held while the handler runs
    bool active = true;         // guarded by `call`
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

    void Unsubscribe(std::int32_t id) override {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = subscribers_.find(id);
        if (it == subscribers_.end()) return;
        slot = std::move(it->second);
        subscribers_.erase(it);
      }
      // Waits for a call running on another thread; re-entrant on the
      // handler's own thread.
      std::lock_guard<std::recursive_mutex> call(slot->call);
      slot->active = false;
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
        std::lock_guard<std::recursive_mutex> call(slot->call);
        if (!slot->active) continue;
        Handler handler;
        try {
          handler = slot->handler;
        } catch (const std::exception& e) {
          detail::WriteToStdout(std::string(e.what()) + "\n");
          return;
        }
        try {
          handler(sender, args);
        } catch (const std::exception& e) {
          detail::WriteToStdout(std::string("couldn't make callback\n") + e.what() + "\n");
        } catch (...) {
          detail::WriteToStdout("couldn't make callback\nunknown exception\n");
        }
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
