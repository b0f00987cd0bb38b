// The device wrapper's methods for device files, firmware, audio, the audio
// settings and the microphone level: each checks that the wrapper is live,
// then queues its promise worker or makes the object that follows the
// operation.
#include <memory>
#include <utility>

#include "Binding.h"
#include "EnvironmentEnd.h"
#include "FeatureWorkers.h"
#include "WrappedDevice.h"
#include "WrappedFastCalibrate.h"
#include "WrappedFirmwareLoad.h"
#include "WrappedTestTonePlayback.h"
#include "WrappedVamMicRMSEmitter.h"

namespace bexlon::addon {

namespace {

// The Node-API type number of the call's second argument (0 without one).
int SecondArgumentType(const Napi::CallbackInfo& info) {
  return info.Length() > 1 ? static_cast<int>(info[1].Type()) : 0;
}

}  // namespace

template <typename Follower>
Napi::Value WrappedDevice::StartFollower(Napi::Env env) {
  Live(env);
  // The object is made with a share of the device held here: its making
  // runs the caller's code (its applyEmit getter), which may detach this
  // wrapper and so release the device while the object's constructor still
  // holds a reference to it. The constructor asks the device for all it
  // needs before that code runs; the share keeps the reference good
  // whatever it does after. Once detached, the share may be the device's
  // last, and goes to the teardown threads.
  struct Held {
    const WrappedDevice& self;
    Napi::Env env;
    std::shared_ptr<Device> device;
    ~Held() {
      if (!self.device_) HandOver(*Data(env).managerTeardowns, std::move(device));
    }
  } held{*this, env, device_};
  const Napi::Object object = Follower::NewInstance(env, held.device.get());
  Follower* const follower = Follower::Unwrap(object);
  if (!device_) {
    follower->Run().End();
    throw Napi::Error::New(env, kDetachedMessage);
  }
  follower->Start(*device_);
  return object;
}

Napi::Value WrappedDevice::ReadIotRegistration(const Napi::CallbackInfo& info) {
  Live(info.Env());
  return QueueWorker<ReadDeviceFileWorker>(info.Env(), false);
}

Napi::Value WrappedDevice::WriteIotRegistration(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Live(env);
  // Only text is registration data: a coerced value ("undefined",
  // "[object Object]", "123") would be stored as if it were.
  if (info.Length() < 1 || !info[0].IsString())
    throw Napi::TypeError::New(env, "WriteIotRegistration expects the registration data as a string.");
  return QueueWorker<WriteDeviceFileWorker>(env, false, info[0].As<Napi::String>().Utf8Value());
}

Napi::Value WrappedDevice::LoadFirmware(const Napi::CallbackInfo& info) {
  Live(info.Env());
  return WrappedFirmwareLoad::LoadFirmware(info, device_.get());
}

Napi::Value WrappedDevice::PlayTestTone(const Napi::CallbackInfo& info) {
  return StartFollower<WrappedTestTonePlayback>(info.Env());
}

Napi::Value WrappedDevice::FastCalibrate(const Napi::CallbackInfo& info) {
  Live(info.Env());
  return QueueWorker<FastCalibrateWorker>(info.Env());
}

Napi::Value WrappedDevice::FastCalibrateWithStatus(const Napi::CallbackInfo& info) {
  return StartFollower<WrappedFastCalibrate>(info.Env());
}

Napi::Value WrappedDevice::ResetAudioSettings(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Live(env);
  try {
    return QueueWorker<AudioSettingsWorker>(env, false);
  } catch (const std::exception& e) {
    throw Napi::Error::New(env, std::string("ResetAudioSettings value setting error: ") + e.what() +
                                    " type: " + std::to_string(SecondArgumentType(info)));
  }
}

Napi::Value WrappedDevice::PostConfigResetSettingsCleanUp(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Live(env);
  try {
    return QueueWorker<AudioSettingsWorker>(env, true);
  } catch (const std::exception& e) {
    throw Napi::Error::New(env, std::string("PostConfigResetSettingsCleanUp value setting error: ") +
                                    e.what() + " type: " + std::to_string(SecondArgumentType(info)));
  }
}

Napi::Value WrappedDevice::VoiceAmpMicRmsMonitor(const Napi::CallbackInfo& info) {
  Live(info.Env());
  const Napi::Object emitter = micLevelEmitter_.Value();
  WrappedVamMicRMSEmitter::Unwrap(emitter)->StartMonitoring();
  return emitter;
}

Napi::Value WrappedDevice::ReadMixerEngineConfig(const Napi::CallbackInfo& info) {
  Live(info.Env());
  return QueueWorker<ReadDeviceFileWorker>(info.Env(), true);
}

Napi::Value WrappedDevice::WriteMixerEngineConfig(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Live(env);
  const Napi::Object json = env.Global().Get("JSON").As<Napi::Object>();
  const Napi::Value text = json.Get("stringify").As<Napi::Function>().Call(json, {info[0]});
  // A value JSON cannot write (undefined, a function) has no text.
  return QueueWorker<WriteDeviceFileWorker>(env, true, text.As<Napi::String>().Utf8Value());
}

}  // namespace bexlon::addon
