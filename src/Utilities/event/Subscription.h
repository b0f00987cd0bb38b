// The handle that ties one subscriber to one publisher.
//
// Held by the subscriber as a unique pointer; destroying it unsubscribes. The
// subscriber must destroy its handle before it is itself destroyed, since the
// stored handler calls back into it. A handle that outlives its publisher is
// inert.
//
// Destroy it on any thread, also from inside its own handler (that returns at
// once). While the handler runs on another thread, destruction waits for that
// call, at most detail::kUnsubscribeWait, never without bound: see the
// Unsubscribe contract in Publisher.h. A subscriber that destroys its handle
// while holding a lock its handler takes gets a diagnostic line after the
// bound instead of a deadlock, and must then keep itself alive until the
// handler's call has ended.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "Utilities/event/Publisher.h"
#include "Utilities/event/Subscriber.h"

namespace bexlon::utilities::event {

class Subscription {
 public:
  // Subscribes `subscriber`'s OnEvent to `publisher`.
  template <typename T>
  static std::unique_ptr<Subscription> Create(Publisher<T>& publisher, Subscriber<T>* subscriber) {
    const std::int32_t id = publisher.Subscribe(
        [subscriber](void* sender, const EventArgs<T>& args) { subscriber->OnEvent(sender, args); });
    return std::unique_ptr<Subscription>(new Subscription(publisher.core_, id));
  }

  ~Subscription() {
    try {
      if (auto core = publisher_.lock()) core->Unsubscribe(id_, detail::kUnsubscribeWait);
    } catch (const std::exception&) {
    }
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  std::int32_t Id() const { return id_; }

 private:
  Subscription(std::weak_ptr<detail::PublisherCore> publisher, std::int32_t id)
      : publisher_(std::move(publisher)), id_(id) {}

  std::weak_ptr<detail::PublisherCore> publisher_;
  std::int32_t id_;
};

}  // namespace bexlon::utilities::event
