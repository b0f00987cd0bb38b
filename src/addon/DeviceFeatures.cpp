// The device wrapper's methods for device files, firmware, audio, the power
// cycle and the microphone level. Until their features are in the add-on,
// each of the others throws the "not available" Error after the usual
// detached check.
#include <chrono>
#include <memory>

#include "Binding.h"
#include "DeviceCalls.h"
#include "WrappedDevice.h"
#include "device/Device.h"
#include "records/device/ProductType.h"

namespace bexlon::addon {
namespace {

// How long powerCycle waits for its write on the JavaScript thread.
constexpr std::chrono::milliseconds kPowerCycleBound{10000};

}  // namespace

Napi::Value WrappedDevice::IsDefaultAudioDevice(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "isDefaultAudioDevice");
}

Napi::Value WrappedDevice::PowerCycle(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Device& device = Live(env);
  if (device.GetProductType() != device::ProductType::KRN160)
    throw Napi::Error::New(env, "Only Zarveth supports this feature at the present time.");
  // The write runs to its end here; its answer is not looked at (the
  // restart shows in the connection events).
  auto slot = std::make_shared<ResponseSlot>();
  SetStringProperty(device, "devadmin_reset", "hard",
                    [slot](ResponsePtr response) { slot->Fulfil(std::move(response)); });
  slot->Wait(kPowerCycleBound);
  return env.Null();
}

}  // namespace bexlon::addon
