// The end of one Node.js environment (a worker thread's, or the main
// thread's, which begins the end of the process): begun once, with one
// deadline that every wait of the end keeps (docs/core.md, "The end of a
// process").
//
// Once the end has begun, the mock files' exchanges of the environment's
// managers wait for a lock until the deadline at most, and none begins after
// it (protocol::channel::ExchangesEnd); the work of the environment in
// libuv's pool (device calls, settling pauses, session starts) ends by the
// deadline too, since Node.js waits for that work before the environment or
// the process ends; and the end itself waits, by the deadline, for the
// device calls that cleanUp released and for the managers' teardowns. The
// main thread's end also begins the end of the process, whose deadline then
// bounds every environment's waits (a worker ended as the process ends).
//
// Threading: every member may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "Utilities/StopToken.h"

namespace bexlon::device {
class BackgroundThreads;
}
namespace bexlon::protocol::channel {
class ExchangesEnd;
}

namespace bexlon::addon {

class DeviceCallsInFlight;

class EnvironmentEnd {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  EnvironmentEnd(std::shared_ptr<device::BackgroundThreads> teardowns,
                 std::shared_ptr<DeviceCallsInFlight> calls);

  // Begins the end, once: its deadline is `given`, else `bound` from now,
  // and never later than the end of the process's where that has begun.
  // Later calls keep the first deadline. The deadline.
  TimePoint Begin(std::chrono::milliseconds bound, std::optional<TimePoint> given = std::nullopt);
  // The main thread's end, after protocol::channel::File::BeginEndOfProcess:
  // every environment's waits in the pool end by the process's deadline from
  // now on.
  static void BeganEndOfProcess();

  // The deadline of this environment's end, or of the process's where that
  // comes first; none while neither has begun.
  std::optional<TimePoint> Deadline() const;
  // Stopped once this environment's end or the process's has begun.
  utilities::StopToken BegunToken() const { return begun_.Token(); }
  // An end has begun and its deadline has passed: no work of the
  // environment begins any more.
  bool Over() const;

  // Waits, by the deadline (beginning the end with `bound` if it has not
  // begun), for the device calls in flight whose device cleanUp released,
  // and then for the teardowns still running. What outlasted it is reported
  // once on the diagnostics sink.
  void FinishTeardowns(std::chrono::milliseconds bound);
  // FinishTeardowns, once the end has begun; nothing before.
  void FinishTeardownsIfBegun(std::chrono::milliseconds bound);

  const std::shared_ptr<protocol::channel::ExchangesEnd>& exchanges() const { return exchanges_; }
  const std::shared_ptr<device::BackgroundThreads>& teardowns() const { return teardowns_; }

 private:
  const std::shared_ptr<device::BackgroundThreads> teardowns_;
  const std::shared_ptr<DeviceCallsInFlight> calls_;
  // The end of the mock files' exchanges of the environment's managers.
  const std::shared_ptr<protocol::channel::ExchangesEnd> exchanges_;
  // Requested as this environment's end begins; follows the process's.
  utilities::StopSource begun_;
  mutable std::mutex mutex_;
  std::optional<TimePoint> deadline_;  // guarded by mutex_
  bool reported_ = false;              // guarded by mutex_
};

// Lets go of `last` (a share of a native manager or device) on one of
// `teardowns`' threads, where its destructor runs if this was the last share.
// A destructor that waits for the work still running (exchanges in flight, a
// mock file's save) so holds neither the JavaScript thread nor a pool
// thread, and the environment's end waits for it. Once that end has waited
// for the teardowns (they are closed: a cleanUp from an "exit" listener of
// the application's, a manager collected as a worker ends, a call's last
// share let go of on a pool thread), it runs on a thread of its own, which
// the calling thread waits for by the end's deadline at most, never for the
// bounds of the destructor's own waits; on the calling thread only when no
// thread can be had. True when a teardown thread took it (or there was
// nothing to take); false otherwise. Any thread.
bool HandOver(device::BackgroundThreads& teardowns, std::shared_ptr<void> last);

}  // namespace bexlon::addon
