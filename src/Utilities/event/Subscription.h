// The handle that ties one subscriber to one publisher.
//
// Held by the subscriber as a unique pointer; destroying it unsubscribes. The
// subscriber must destroy its handle before it is itself destroyed, since the
// stored handler calls back into it. A handle that outlives its publisher is
// inert. Destroy it on any thread; see Publisher.h for the guarantee that the
// handler is no longer running once the handle is gone.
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
      if (auto core = publisher_.lock()) core->Unsubscribe(id_);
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
