// The typed receiver of events, bound to a publisher by a Subscription.
// OnEvent runs synchronously on the publishing thread.
#pragma once

#include "Utilities/event/EventArgs.h"

namespace bexlon::utilities::event {

template <typename T>
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void OnEvent(void* sender, const EventArgs<T>& args) = 0;
};

}  // namespace bexlon::utilities::event
