/*
 * Tracks waiting answer slots and running device calls, each under its own mutex. WaitReleased
 * holds the call list's mutex while Ended takes that of the requests; code added here must never
 * lock them in the reverse order.
 */
#include "DeviceCallsInFlight.h"

namespace bexlon::addon {

bool PendingRequests::Add(const std::shared_ptr<AnswerSlot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  slots_.insert(slot);
  return true;
}

bool PendingRequests::Ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

bool PendingRequests::ResetUnlessEnded(std::shared_ptr<Device>& share) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return false;
  // Reset under the lock, so that EndAll cannot set the flag between the test and the release.
  share.reset();
  return true;
}

void PendingRequests::Remove(const std::shared_ptr<AnswerSlot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  slots_.erase(slot);
}

void PendingRequests::EndAll(const ResponsePtr& response) {
  std::set<std::shared_ptr<AnswerSlot>> slots;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    slots.swap(slots_);
  }
  // Fulfilled after the lock is released, so code that this wakes or runs can call Remove without
  // deadlock; its erase then finds nothing.
  for (const auto& slot : slots) slot->Fulfil(response);
}

void DeviceCallsInFlight::Begin(const std::shared_ptr<PendingRequests>& requests) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.insert(requests);
}

void DeviceCallsInFlight::End(const std::shared_ptr<PendingRequests>& requests) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Erasing by iterator removes one entry, where erasing by key would drop every call of the
    // same wrapper. Each End needs an earlier Begin.
    calls_.erase(calls_.find(requests));
  }
  ended_.notify_all();
}

bool DeviceCallsInFlight::WaitReleased(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return ended_.wait_until(lock, deadline, [this] {
    for (const auto& requests : calls_)
      if (requests->Ended()) return false;
    return true;
  });
}

}  // namespace bexlon::addon
