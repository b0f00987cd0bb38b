// WrappedBexlonDevice: the JavaScript face of one bexlon::Device, made only
// by native code (the device-manager wrapper, one per device, reused for the
// device's whole life).
//
// The wrapper holds a share of its device and the three emitters it owns
// (connection, status, microphone level). The manager's cleanUp detaches it
// (Detach): the emitters are detached, pending promise work on the device is
// ended, the share is released, and every later method call throws the
// Error kDetachedMessage without touching the device.
//
// Threading: the JavaScript thread only; promise work runs in the workers of
// DevicePromiseWorker.h. Lifetime: the JavaScript object owns this native
// object; the emitters are held by references (count 1) until Detach or
// destruction.
#pragma once

#include <napi.h>

#include <memory>
#include <string>

#include "DevicePromiseWorker.h"

namespace bexlon {
class Device;
}

namespace bexlon::addon {

class WrappedDevice : public Napi::ObjectWrap<WrappedDevice> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonDevice";
  static constexpr const char* kDetachedMessage =
      "This device object was released by the device manager's cleanUp.";
  static const napi_type_tag kTypeTag;

  static Napi::Function Init(Napi::Env env);
  // A new wrapper of `device` (the device handle holds a share of it).
  static Napi::Object NewInstance(Napi::Env env, const std::shared_ptr<Device>& device);
  // The native wrapper of `object`, or null when it is not one.
  static WrappedDevice* FromObject(const Napi::Value& object);

  explicit WrappedDevice(const Napi::CallbackInfo& info);
  ~WrappedDevice() override;

  // Null once detached.
  const std::shared_ptr<Device>& GetDevice() const { return device_; }
  // Detaches the emitters, ends the pending requests and releases the
  // device. Idempotent. JavaScript thread, outside finalisers.
  void Detach();

 private:
  // The device, or the Error kDetachedMessage.
  Device& Live(Napi::Env env) const;
  // Queues a promise worker on the device. Called once the arguments are
  // read: the caller's code that reading ran (a getter, toJSON) may have
  // detached this wrapper, and the worker then settles as work that cleanUp
  // ended (DevicePromiseWorker).
  template <typename Worker, typename... Args>
  Napi::Value QueueWorker(Napi::Env env, Args&&... args);
  // Makes the object that follows an operation on the device (a
  // WrappedTestTonePlayback or WrappedFastCalibrate) and starts it. Making
  // it reads its applyEmit, which may run the caller's code: when that code
  // detached this wrapper, the object ends unstarted and the call throws
  // the Error kDetachedMessage, as a call after cleanUp does.
  template <typename Follower>
  Napi::Value StartFollower(Napi::Env env);

  // Identity and state (instant getters).
  Napi::Value GetFirmwareBuildType(const Napi::CallbackInfo& info);
  Napi::Value IsUpdatingFirmware(const Napi::CallbackInfo& info);
  Napi::Value GetFirmwareVersion(const Napi::CallbackInfo& info);
  Napi::Value IsConnected(const Napi::CallbackInfo& info);
  Napi::Value Connection(const Napi::CallbackInfo& info);
  Napi::Value Status(const Napi::CallbackInfo& info);
  Napi::Value GetDeviceId(const Napi::CallbackInfo& info);
  Napi::Value GetDeviceType(const Napi::CallbackInfo& info);
  Napi::Value GetHardware(const Napi::CallbackInfo& info);
  Napi::Value GetGenericCameraInfo(const Napi::CallbackInfo& info);
  // Command discovery (Commands.cpp).
  Napi::Value GetCommands(const Napi::CallbackInfo& info);
  Napi::Value HasCommand(const Napi::CallbackInfo& info);
  // Property read and write (PropertyWorkers.cpp).
  Napi::Value Get(const Napi::CallbackInfo& info);
  Napi::Value Set(const Napi::CallbackInfo& info);
  Napi::Value SetSystemUsbSpeed(const Napi::CallbackInfo& info);
  Napi::Value GetSystemUsbSpeed(const Napi::CallbackInfo& info);
  // Device files, firmware, audio and the microphone level (DeviceFeatures.cpp).
  Napi::Value ReadIotRegistration(const Napi::CallbackInfo& info);
  Napi::Value WriteIotRegistration(const Napi::CallbackInfo& info);
  Napi::Value LoadFirmware(const Napi::CallbackInfo& info);
  Napi::Value PlayTestTone(const Napi::CallbackInfo& info);
  Napi::Value FastCalibrate(const Napi::CallbackInfo& info);
  Napi::Value FastCalibrateWithStatus(const Napi::CallbackInfo& info);
  Napi::Value IsDefaultAudioDevice(const Napi::CallbackInfo& info);
  Napi::Value PowerCycle(const Napi::CallbackInfo& info);
  Napi::Value ResetAudioSettings(const Napi::CallbackInfo& info);
  Napi::Value PostConfigResetSettingsCleanUp(const Napi::CallbackInfo& info);
  Napi::Value VoiceAmpMicRmsMonitor(const Napi::CallbackInfo& info);
  Napi::Value ReadMixerEngineConfig(const Napi::CallbackInfo& info);
  Napi::Value WriteMixerEngineConfig(const Napi::CallbackInfo& info);

  std::shared_ptr<Device> device_;
  std::shared_ptr<PendingRequests> pending_ = std::make_shared<PendingRequests>();
  Napi::ObjectReference connectionEmitter_;
  Napi::ObjectReference statusEmitter_;
  Napi::ObjectReference micLevelEmitter_;
};

template <typename Worker, typename... Args>
Napi::Value WrappedDevice::QueueWorker(Napi::Env env, Args&&... args) {
  auto* worker = new Worker(env, device_, pending_, std::forward<Args>(args)...);
  const Napi::Promise promise = worker->Promise();
  worker->Queue();
  return promise;
}

}  // namespace bexlon::addon
