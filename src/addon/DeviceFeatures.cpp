// The device wrapper's power cycle and default-audio-device test.
#include "Binding.h"
#include "DeviceCalls.h"
#include "WrappedDevice.h"
#include "device/Device.h"
#include "records/device/ProductType.h"

namespace bexlon::addon {

Napi::Value WrappedDevice::IsDefaultAudioDevice(const Napi::CallbackInfo& info) {
  // Blocks while the audio devices are enumerated.
  return Napi::Boolean::New(info.Env(), Live(info.Env()).IsDefaultAudioDevice());
}

Napi::Value WrappedDevice::PowerCycle(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Device& device = Live(env);
  if (device.GetProductType() != device::ProductType::KRN160)
    throw Napi::Error::New(env, "Only Zarveth supports this feature at the present time.");
  // Its answer is not looked at (the restart shows in the connection
  // events), so none is asked for: a real device's write runs to its end
  // here, a mock device's restart runs on without holding this thread.
  SetStringProperty(device, "devadmin_reset", "hard", {});
  return env.Null();
}

}  // namespace bexlon::addon
