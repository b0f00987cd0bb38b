#include "EnvironmentEnd.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "DeviceCallsInFlight.h"
#include "Utilities/logging/Diagnostics.h"
#include "device/BackgroundThreads.h"
#include "mock/channel/File.h"
#include "platform/NoDestructor.h"

namespace bexlon::addon {
namespace {

// Requested as the process's end begins (the main thread's "exit"); every
// environment's own source follows it. Never destroyed: a pool thread may
// still wait on it as the process ends.
utilities::StopSource& ProcessEndBegun() {
  static platform::NoDestructor<utilities::StopSource> source;
  return *source;
}

}  // namespace

EnvironmentEnd::EnvironmentEnd(std::shared_ptr<device::BackgroundThreads> teardowns,
                               std::shared_ptr<DeviceCallsInFlight> calls)
    : teardowns_(std::move(teardowns)),
      calls_(std::move(calls)),
      exchanges_(std::make_shared<protocol::channel::ExchangesEnd>()),
      begun_(ProcessEndBegun().Token()) {}

EnvironmentEnd::TimePoint EnvironmentEnd::Begin(std::chrono::milliseconds bound,
                                                std::optional<TimePoint> given) {
  TimePoint deadline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!deadline_) {
      TimePoint chosen = given ? *given : std::chrono::steady_clock::now() + bound;
      if (const auto processEnd = protocol::channel::File::EndOfProcessDeadline()) {
        chosen = std::min(chosen, *processEnd);
      }
      deadline_ = exchanges_->Begin(chosen);
    }
    deadline = *deadline_;
  }
  // Outside the mutex: the request wakes the waits in the pool, which read
  // the deadline.
  begun_.RequestStop();
  return deadline;
}

void EnvironmentEnd::BeganEndOfProcess() { ProcessEndBegun().RequestStop(); }

std::optional<EnvironmentEnd::TimePoint> EnvironmentEnd::Deadline() const {
  std::optional<TimePoint> deadline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline = deadline_;
  }
  if (const auto processEnd = protocol::channel::File::EndOfProcessDeadline()) {
    deadline = deadline ? std::min(*deadline, *processEnd) : *processEnd;
  }
  return deadline;
}

bool EnvironmentEnd::Over() const {
  const auto deadline = Deadline();
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

void EnvironmentEnd::FinishTeardowns(std::chrono::milliseconds bound) {
  const TimePoint deadline = Begin(bound);
  // The calls first: each hands its device to the teardown threads as it
  // ends.
  const bool returned = calls_->WaitReleased(deadline);
  // Rounded up: the wait for the teardowns ends at the deadline, not a
  // moment before it.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const bool tornDown = teardowns_->Close(std::max(left, std::chrono::milliseconds(0)));
  if (tornDown && returned) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::exchange(reported_, true)) return;
  utilities::logging::WriteDiagnostic("A device manager's teardown or a device call was still running " +
                                      std::to_string(bound.count()) +
                                      " ms after the end began; it is left to end on its own.\n");
}

void EnvironmentEnd::FinishTeardownsIfBegun(std::chrono::milliseconds bound) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!deadline_) return;
  }
  FinishTeardowns(bound);
}

bool HandOver(device::BackgroundThreads& teardowns, std::shared_ptr<void> last) {
  if (!last) return true;
  // Shared with the task, so that the share is still here when no thread
  // could take it.
  const auto owned = std::make_shared<std::shared_ptr<void>>(std::move(last));
  const device::BackgroundThreads::Task task = [owned](const device::StopToken&) { owned->reset(); };
  try {
    if (teardowns.Start(task)) return true;
  } catch (const std::system_error&) {
    owned->reset();
    return false;
  }
  // Refused: the teardowns are closed.
  try {
    teardowns.RunAfterClose(task);
  } catch (const std::system_error&) {
    owned->reset();
  }
  return false;
}

}  // namespace bexlon::addon
