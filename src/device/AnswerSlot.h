// One answer of the device core, handed from the thread that calls a
// request's completion to the thread that waits for it, with a bound kept
// on the device's Clock (so that tests can move the time by hand).
//
// The completion holds the slot by shared pointer, never the waiter: an
// answer that comes after the waiter gave up (or after it is gone) touches
// nothing freed.
//
// Threading: every member may be called from any thread; the first answer
// wins and later ones are dropped.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "device/Clock.h"
#include "device/command/Response.h"

namespace bexlon::device {

class AnswerSlot {
 public:
  AnswerSlot();
  AnswerSlot(const AnswerSlot&) = delete;
  AnswerSlot& operator=(const AnswerSlot&) = delete;

  void Fulfil(std::shared_ptr<command::Response> response);
  // The answer; null when none came within `bound` on `clock` (the clock
  // decides), or when `stop` was requested first. An answer already there
  // is returned whatever the bound.
  std::shared_ptr<command::Response> Wait(Clock& clock, std::chrono::milliseconds bound,
                                          const StopToken& stop = {});

 private:
  std::mutex mutex_;
  bool done_ = false;                            // guarded by mutex_
  std::shared_ptr<command::Response> response_;  // guarded by mutex_
  std::promise<void> arrived_;
  const std::shared_future<void> future_;
};

}  // namespace bexlon::device
