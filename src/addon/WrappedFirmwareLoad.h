// "WrappedBexlonFirmwareLoad": one firmware load of a device, made by the
// device wrapper's loadFirmware(image, restartAfterLoad = true,
// fullErase = true). The load runs on a thread of the object
// (Device::LoadFirmware); every load event of the device reaches JavaScript
// as applyEmit(object, "data", {message, phase, progress}), and the first
// whose phase is "complete" or "failure" is the last one emitted. cancel()
// cancels the device's running file transfer or block delivery, and this
// object's own load in any case, also when it comes before that load has
// begun.
//
// The object follows its own load only: a "failure" that refuses another
// object's load of the same device (it is published on that object's load
// thread) does not end it. Once its final event is emitted the object
// releases its channel (it no longer keeps Node.js alive) and the reference
// it holds to itself. The load thread, 1 s after the device's load returned,
// unsubscribes and releases the channel too; the JavaScript thread joins it
// (waiting at most 200 ms for a thread that is ending, else leaving it to end
// alone). A load
// that ended without a final event gets one ("failure"). The JavaScript
// thread never waits for a load that is still running.
//
// Threading: the load thread and the device's threads publish; OnEvent only
// queues copies. Construction, the event jobs and cancel run on the
// JavaScript thread. Lifetime: the load thread holds a share of the device
// and of the load state (never the object itself); the object's destruction
// (the environment's teardown) closes the channel, stops the thread's pause
// and joins the thread when it has ended, else leaves it to end alone.
#pragma once

#include <napi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EmitterSupport.h"
#include "Utilities/event/Subscriber.h"
#include "Utilities/event/Subscription.h"
#include "records/device/firmware/LoadEvent.h"

namespace bexlon::addon {

class WrappedFirmwareLoad : public Napi::ObjectWrap<WrappedFirmwareLoad> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonFirmwareLoad";
  static constexpr const char* kResourcePrefix = "FirmwareLoadThreadSafeFunction:";
  static const napi_type_tag kTypeTag;
  // The pause after the device's load returned, for the last events to pass.
  static constexpr std::chrono::milliseconds kEndPause{1000};
  // How long the JavaScript thread waits for a load thread that is ending.
  static constexpr std::chrono::milliseconds kFinishJoinBound{200};
  static constexpr const char* kNoFinalEvent = "The firmware load ended without a result.";

  static Napi::Function Init(Napi::Env env);
  // The device wrapper's loadFirmware(...) for `device`: checks the
  // arguments (plain Errors) and returns a new object running the load.
  static Napi::Value LoadFirmware(const Napi::CallbackInfo& info, Device* device);
  static Napi::Object NewInstance(Napi::Env env, Device* device, const Napi::Buffer<std::uint8_t>& image,
                                  bool restartAfterLoad, bool fullErase);

  explicit WrappedFirmwareLoad(const Napi::CallbackInfo& info);
  ~WrappedFirmwareLoad() override;

 private:
  // What the load thread shares with the object.
  struct LoadState;

  Napi::Value Cancel(const Napi::CallbackInfo& info);
  void EmitProgress(Napi::Env env, const Napi::Function& applyEmit, const device::firmware::LoadEvent& event);
  // After the final event: releases the channel and the object, and joins
  // the load thread when it has ended, else leaves it to end alone.
  void Finish();
  // The load thread has ended (JavaScript thread).
  void OnLoadEnded(Napi::Env env, const Napi::Function& applyEmit, const std::string& failure);
  // Joins the load thread when it finishes within `bound`, else leaves it
  // to end alone (it holds only shared state and a share of the device).
  void JoinOrLeave(std::chrono::milliseconds bound);

  std::weak_ptr<Device> device_;
  std::shared_ptr<LoadState> state_;
  EmitterCore core_;
  Napi::ObjectReference self_;
  std::thread loadThread_;
  bool finalDelivered_ = false;  // JavaScript thread only
};

}  // namespace bexlon::addon
