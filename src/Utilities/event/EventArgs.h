// The typed wrapper in which one event payload travels to the handlers.
// Copying it copies the payload. A handler that keeps the event copies it.
#pragma once

#include <utility>

namespace bexlon::utilities::event {

template <typename T>
class EventArgs {
 public:
  EventArgs() = default;
  explicit EventArgs(T payload) : payload_(std::move(payload)) {}
  virtual ~EventArgs() = default;
  EventArgs(const EventArgs&) = default;
  EventArgs& operator=(const EventArgs&) = default;

  const T& Payload() const { return payload_; }

  T payload_{};
};

}  // namespace bexlon::utilities::event
