/*
 * Wraps one fast calibration as a JavaScript object: NewInstance passes the device's address to
 * the constructor, which prepares a PlaybackRun without starting it, and Start later launches the
 * native calibration.
 */
#include "WrappedFastCalibrate.h"

#include "Binding.h"
#include "DeviceHandle.h"
#include "DeviceOperations.h"

namespace bexlon::addon {

const napi_type_tag WrappedFastCalibrate::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 5};

Napi::Function WrappedFastCalibrate::Init(Napi::Env env) { return DefineClass(env, kClassName, {}); }

Napi::Object WrappedFastCalibrate::NewInstance(Napi::Env env, Device* device) {
  return Data(env).fastCalibrate.New({MakeDeviceAddress(env, device)});
}

WrappedFastCalibrate::WrappedFastCalibrate(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedFastCalibrate>(info) {
  if (info.Length() != 1 || !IsDeviceAddress(info[0]) || ReadDeviceAddress(info[0]) == nullptr) {
    throw Napi::Error::New(
        info.Env(),
        "Objects of type FastCalibrate can only be constructed by native code using a device handle.");
  }
  Device& device = *ReadDeviceAddress(info[0]);
  const Napi::Object self = info.This().As<Napi::Object>();
  self.TypeTag(&kTypeTag);
  run_ = std::make_unique<PlaybackRun>(PlaybackRun::kFastCalibrate, self, device);
}

void WrappedFastCalibrate::Start(Device& device) {
  // The native call is made only if Begin returns true; otherwise the device is left alone. The
  // response callback is empty because this object does not use the command's response: listeners
  // learn the outcome from the run's "data" events.
  if (run_->Begin()) FastCalibrate(device, [](std::shared_ptr<device::command::Response>) {});
}

}  // namespace bexlon::addon
