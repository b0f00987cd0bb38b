// The device wrapper's power cycle and default-audio-device test.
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
  // Blocks while the audio devices are enumerated.
  return Napi::Boolean::New(info.Env(), Live(info.Env()).IsDefaultAudioDevice());
}

Napi::Value WrappedDevice::PowerCycle(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  Device& device = Live(env);
  if (device.GetProductType() != device::ProductType::KRN160)
    throw Napi::Error::New(env, "Only Zarveth supports this feature at the present time.");
  // The write runs to its end here; its answer is not looked at (the
  // restart shows in the connection events).
  auto slot = std::make_shared<AnswerSlot>();
  SetStringProperty(device, "devadmin_reset", "hard",
                    [slot](ResponsePtr response) { slot->Fulfil(std::move(response)); });
  slot->Wait(*device.GetClock(), kPowerCycleBound);
  return env.Null();
}

}  // namespace bexlon::addon
