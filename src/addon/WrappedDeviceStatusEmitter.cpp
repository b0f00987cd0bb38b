/*
 * Turns a device's native status events into a few JavaScript events. NewInstance hands the
 * device's address to the constructor, which opens core_ and then subscribes to the device.
 * OnEvent queues a copy of each status, and EmitStatus later translates its text; a status it does
 * not recognise emits nothing.
 */
#include "WrappedDeviceStatusEmitter.h"

#include <string>

#include "Binding.h"
#include "DeviceHandle.h"

namespace bexlon::addon {

namespace event = utilities::event;

const napi_type_tag WrappedDeviceStatusEmitter::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 3};

Napi::Function WrappedDeviceStatusEmitter::Init(Napi::Env env) { return DefineClass(env, kClassName, {}); }

Napi::Object WrappedDeviceStatusEmitter::NewInstance(Napi::Env env, Device* device) {
  Napi::EscapableHandleScope scope(env);
  const Napi::Object object = Data(env).deviceStatusEmitter.New({MakeDeviceAddress(env, device)});
  return scope.Escape(object).As<Napi::Object>();
}

WrappedDeviceStatusEmitter::WrappedDeviceStatusEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedDeviceStatusEmitter>(info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !IsDeviceAddress(info[0]) || ReadDeviceAddress(info[0]) == nullptr) {
    throw Napi::Error::New(
        env, "Objects of type WrappedDeviceStatusEmitter can only be constructed by native code.");
  }
  Device& device = *ReadDeviceAddress(info[0]);
  const Napi::Object self = info.This().As<Napi::Object>();
  self.TypeTag(&kTypeTag);
  // Opened before the subscription is made, because OnEvent may post to core_ as soon as the
  // device can publish here.
  core_.Open(self, kResourcePrefix, device);
  subscription_ = event::Subscription::Create(
      static_cast<event::Publisher<device::configuration::StatusEvent>&>(device), this);
}

WrappedDeviceStatusEmitter::~WrappedDeviceStatusEmitter() { Detach(); }

// Ends the subscription before core_, so that the device stops publishing here before the channel
// shuts down. The destructor runs this again after an explicit Detach, so both steps must bear
// repeating.
void WrappedDeviceStatusEmitter::Detach() {
  subscription_.reset();
  core_.Shutdown();
}

void WrappedDeviceStatusEmitter::OnEvent(void*,
                                         const event::EventArgs<device::configuration::StatusEvent>& args) {
  // The job runs after this call has returned, so it takes its own copy of the payload instead of
  // the reference in args.
  core_.Post([this, copy = args.Payload()](Napi::Env env, Napi::Function applyEmit) {
    EmitStatus(env, applyEmit, copy);
  });
}

void WrappedDeviceStatusEmitter::EmitStatus(Napi::Env env, const Napi::Function& applyEmit,
                                            const device::configuration::StatusEvent& event) {
  const auto emit = [&](const std::string& name, bool value) {
    try {
      CallApplyEmit(env, applyEmit, Value(), name, Napi::Boolean::New(env, value));
    } catch (const Napi::Error&) {
      // A listener that throws costs only this call.
    } catch (const std::exception&) {
    }
  };
  std::string name = event.status;
  // Only two exact names emit here: "FastTrainInProgress" gives true and
  // "LocationCalibrationFinished" gives false. Any other status containing either word passes
  // through silently.
  if (name.find("FastTrain") != std::string::npos || name.find("LocationCalibration") != std::string::npos) {
    if (name == "FastTrainInProgress") {
      emit("fast-calibration-in-progress", true);
    } else if (name == "LocationCalibrationFinished") {
      emit("fast-calibration-in-progress", false);
    }
  }
  if (name == "usb-speed-reset-started" || name == "usb-speed-reset-finished") emit(name, true);
  // Matches the word anywhere in the status. "USBDisconnected" does not contain "USBConnected", so
  // a disconnect does not also emit "usb-connected".
  if (name.find("USBConnected") != std::string::npos) {
    name = "usb-connected";
    emit(name, true);
  }
  if (name.find("USBDisconnected") != std::string::npos) {
    name = "usb-disconnected";
    emit(name, true);
  }
}

}  // namespace bexlon::addon
