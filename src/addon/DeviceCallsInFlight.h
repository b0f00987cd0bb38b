// The device calls of one environment's promise workers that are in flight,
// and the requests of each device wrapper that wait for their device: what
// the end of the environment waits for (EnvironmentEnd) besides the
// teardowns. No Node-API here, so that the end can be tested without Node.js.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "device/AnswerSlot.h"
#include "device/command/Response.h"

namespace bexlon {
class Device;
}

namespace bexlon::addon {

using ResponsePtr = std::shared_ptr<device::command::Response>;
using device::AnswerSlot;

// The slots of the requests of one device wrapper that are waiting for the
// device. Thread-safe.
class PendingRequests {
 public:
  // Registers `slot`; false (and not registered) once EndAll has run.
  bool Add(const std::shared_ptr<AnswerSlot>& slot);
  // Whether EndAll has run (the wrapper let go of its device).
  bool Ended();
  // Lets go of `share` of the wrapper's device here and answers true while
  // EndAll has not run: the wrapper, which lets go of its own share only
  // after EndAll, still holds one, so this is never the last. Once EndAll
  // has run, answers false and leaves `share` to the caller.
  bool ResetUnlessEnded(std::shared_ptr<Device>& share);
  void Remove(const std::shared_ptr<AnswerSlot>& slot);
  // Fulfils every registered slot with `response` and refuses later ones.
  void EndAll(const ResponsePtr& response);

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::set<std::shared_ptr<AnswerSlot>> slots_;  // guarded by mutex_
};

// The device calls of one environment's promise workers that have not
// returned yet, each with its wrapper's requests. A call goes on to its end
// on its own thread also once cleanUp released its device and ended its
// request; then it hands what may be the device's last share to the
// teardown threads, whose destructor waits for the work the device still
// runs (a mock file's save). The environment's end waits for such released
// calls (WrappedDeviceManager::MakeTeardowns), so that the process's exit
// cuts no save short and leaves no temporary or lock file behind. A call of
// a device still held needs no such wait: its promise worker waits for it,
// and Node.js finishes the pool's work before the process ends.
// Thread-safe.
class DeviceCallsInFlight {
 public:
  void Begin(const std::shared_ptr<PendingRequests>& requests);
  void End(const std::shared_ptr<PendingRequests>& requests);
  // Waits until no call whose requests have ended (PendingRequests::Ended)
  // is in flight, at most until `deadline`; true when none is.
  bool WaitReleased(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::multiset<std::shared_ptr<PendingRequests>> calls_;  // guarded by mutex_
};

}  // namespace bexlon::addon
