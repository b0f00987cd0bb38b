/*
 * Exposes one test tone of a device to JavaScript. NewInstance runs the constructor, which checks
 * the device address, tags the object and builds its PlaybackRun; the tone sounds only after a
 * separate Start, and Cancel goes back to the device through the run.
 */
#include "WrappedTestTonePlayback.h"

#include "Binding.h"
#include "DeviceHandle.h"
#include "DeviceOperations.h"

namespace bexlon::addon {

const napi_type_tag WrappedTestTonePlayback::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 4};

Napi::Function WrappedTestTonePlayback::Init(Napi::Env env) {
  return DefineClass(env, kClassName,
                     {Method<WrappedTestTonePlayback, &WrappedTestTonePlayback::Cancel>("cancel")});
}

Napi::Object WrappedTestTonePlayback::NewInstance(Napi::Env env, Device* device) {
  return Data(env).testTonePlayback.New({MakeDeviceAddress(env, device)});
}

WrappedTestTonePlayback::WrappedTestTonePlayback(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedTestTonePlayback>(info) {
  // Checked before the address is dereferenced below: a call from script without a device address
  // throws, and no run is created.
  if (info.Length() != 1 || !IsDeviceAddress(info[0]) || ReadDeviceAddress(info[0]) == nullptr) {
    throw Napi::Error::New(
        info.Env(),
        "Objects of type TestTonePlayback can only be constructed by native code using a device handle.");
  }
  Device& device = *ReadDeviceAddress(info[0]);
  const Napi::Object self = info.This().As<Napi::Object>();
  self.TypeTag(&kTypeTag);
  run_ = std::make_unique<PlaybackRun>(PlaybackRun::kTestTone, self, device);
}

void WrappedTestTonePlayback::Start(Device& device) {
  // A false Begin leaves the device untouched.
  if (run_->Begin()) PlayTestTone(device);
}

Napi::Value WrappedTestTonePlayback::Cancel(const Napi::CallbackInfo& info) {
  // With the device gone, cancel() still returns null.
  if (const auto device = run_->LockDevice()) {
    try {
      CancelTestTone(*device);
    } catch (const std::exception&) {
      // A tone cancelled already, or one that has ended: nothing to do.
    }
  }
  return info.Env().Null();
}

}  // namespace bexlon::addon
