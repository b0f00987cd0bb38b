#include "device/AnswerSlot.h"

#include <utility>

namespace bexlon::device {

AnswerSlot::AnswerSlot() : future_(arrived_.get_future().share()) {}

void AnswerSlot::Fulfil(std::shared_ptr<command::Response> response) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_) return;
  done_ = true;
  response_ = std::move(response);
  arrived_.set_value();
}

std::shared_ptr<command::Response> AnswerSlot::Wait(Clock& clock, std::chrono::milliseconds bound,
                                                    const StopToken& stop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return response_;
  }
  // An answer that comes only after the bound is not taken: the wait's
  // verdict is the clock's.
  if (!clock.WaitFor(future_, bound, stop)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  return response_;
}

}  // namespace bexlon::device
