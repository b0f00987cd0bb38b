// The promise workers of the device wrapper: device work on a pool thread of
// the host, the promise settled on the JavaScript thread.
//
// A worker's DoExecute runs on a pool thread and makes its device requests
// through Request, which hands the device core a completion and waits for
// it. The device call itself runs on another thread (one of a few reused
// threads; a property read or write returns only once the device has
// answered), holding a share of the device and the values it was given,
// never the worker. The completion and the waiting side share a
// device::AnswerSlot, so a device that answers late (after the wait gave up,
// or after the worker is gone) touches nothing freed.
//
// The wait is bounded per operation, on the device's clock: while the call
// runs, by the operation's longest legitimate run (device/OperationRuns.h,
// the calibration's and the file-job queue's runs) plus kAnswerMargin; once
// it has returned, by what the device core still has to do then plus
// kAnswerMargin. So a device that does not answer (or an operation that
// never calls its completion) settles the promise with a time-out response
// instead of occupying a pool thread for ever, and a long but legitimate one
// (a 46 s calibration) is never cut short. When the device manager is
// cleaned up, every request still waiting on that device's wrapper is ended
// at once with kReleasedMessage. Once the end of the environment or the
// process has begun (EnvironmentEnd), a wait ends by that end's deadline,
// and after it no request begins (kEndedMessage): Node.js waits for the
// pool's work before the environment or the process ends, and the device
// call goes on on its own thread until then.
//
// OnResult runs on the JavaScript thread and settles through Resolve and
// Reject. Whatever happens (an exception in DoExecute, a failing Node-API
// call or a throwing JSON.parse in OnResult) the promise settles exactly
// once: an exception rejects it with an Error carrying the exception's text,
// unless OnResult had settled it already. When the environment ends with the
// worker queued, the promise is left unsettled (SettleSafely): JavaScript
// can no longer run.
//
// A worker made without a device (its wrapper was detached while the call
// read its arguments) runs no DoExecute: OnResult sees kReleasedMessage, as
// for work that cleanUp ended.
//
// Lifetime: the worker holds a share of its device while DoExecute runs, and
// lets go of it when DoExecute ends; once cleanUp has released the device
// that may be the last share, which then goes to the environment's teardown
// threads (HandOver, EnvironmentEnd.h): the device's destructor waits for the work
// the device still runs (a mock file's save), on neither a pool thread nor
// the JavaScript thread, and the process's exit waits for it.
#pragma once

#include <napi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "DeviceCallsInFlight.h"
#include "device/AnswerSlot.h"
#include "device/OperationRuns.h"
#include "device/command/Command.h"
#include "device/command/Response.h"

namespace bexlon {
class Device;
namespace device {
class BackgroundThreads;
}
}  // namespace bexlon

namespace bexlon::addon {

class EnvironmentEnd;

class DevicePromiseWorker : public Napi::AsyncWorker {
 public:
  // Added to every operation's longest legitimate run (device/OperationRuns.h).
  static constexpr std::chrono::milliseconds kAnswerMargin = device::kAnswerMargin;
  static constexpr const char* kTimeoutMessage = "The device did not answer in time.";
  static constexpr const char* kReleasedMessage = "The device was released by cleanUp before it answered.";
  // A call that the end of the environment or the process cut short (no one
  // is left to read it: its promise no longer settles).
  static constexpr const char* kEndedMessage = "The device call was cut short as Node.js ended.";

  DevicePromiseWorker(Napi::Env env, std::shared_ptr<Device> device,
                      std::shared_ptr<PendingRequests> pending);

  // The bound of a wait for an operation whose longest legitimate run is
  // `run`: `run` plus kAnswerMargin, unless the simulation's tests set a
  // bound of their own (SetAnswerBound; zero restores the operations'
  // bounds). Any thread.
  static std::chrono::milliseconds AnswerBound(std::chrono::milliseconds run);
  static void SetAnswerBound(std::chrono::milliseconds bound);

  Napi::Promise Promise() const { return deferred_.Promise(); }

 protected:
  // The device work (pool thread).
  virtual void DoExecute() = 0;
  // Settles the promise from the answer (JavaScript thread).
  virtual void OnResult(Napi::Env env) = 0;

  // One device call: given the device and the completion to hand the device
  // core. It runs on another thread and may outlive the request, so it
  // captures copies only (never the worker).
  using DeviceCall = std::function<void(Device&, device::command::ResponseCallback)>;
  // The longest the device core may legitimately still take with the
  // operation (called on the waiting thread, before the call and once it
  // has returned).
  using RunBound = std::function<std::chrono::milliseconds()>;
  // One device request: returns the answer, a time-out failure (see the
  // bounds above), or the clean-up failure. Never null.
  ResponsePtr Request(DeviceCall call, const RunBound& run);

  Device& TheDevice() const { return *device_; }
  // Pauses the pool thread for `pause`, or until the end of the environment
  // or the process has begun.
  void PauseUnlessEnding(std::chrono::milliseconds pause) const;
  void Resolve(const Napi::Value& value);
  void Reject(const Napi::Value& value);
  // Rejects with a plain Error `message` carrying "code" and "details".
  void RejectWithCode(Napi::Env env, const std::string& message, int code, const std::string& details);

  // The answer that DoExecute stored for OnResult.
  ResponsePtr response_;

 private:
  void Execute() final;
  void OnOK() final;
  void OnError(const Napi::Error& error) final;
  // Waits on `slot` for `bound` on `clock`, or until `stop`; once the end of
  // the environment or the process has begun, until its deadline at most.
  ResponsePtr WaitWithinEnd(AnswerSlot& slot, device::Clock& clock, std::chrono::milliseconds bound,
                            const utilities::StopToken& stop);

  std::shared_ptr<Device> device_;
  std::shared_ptr<PendingRequests> pending_;
  std::shared_ptr<DeviceCallsInFlight> calls_;            // the environment's
  std::shared_ptr<device::BackgroundThreads> teardowns_;  // the environment's
  std::shared_ptr<EnvironmentEnd> end_;                   // the environment's
  Napi::Promise::Deferred deferred_;
  bool settled_ = false;
};

}  // namespace bexlon::addon
