// "WrappedBexlonDeviceStatusEmitter": a few of a device's status events as
// JavaScript events: "fast-calibration-in-progress" (true or false),
// "usb-speed-reset-started", "usb-speed-reset-finished", "usb-connected" and
// "usb-disconnected" (each true).
//
// Made only by native code (the device wrapper, one per device). Threading
// and lifetime as WrappedConnectionEmitter.
#pragma once

#include <napi.h>

#include <memory>

#include "EmitterSupport.h"
#include "Utilities/event/Subscriber.h"
#include "Utilities/event/Subscription.h"
#include "device/DeviceEvents.h"

namespace bexlon::addon {

class WrappedDeviceStatusEmitter : public Napi::ObjectWrap<WrappedDeviceStatusEmitter>,
                                   public utilities::event::Subscriber<device::configuration::StatusEvent> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonDeviceStatusEmitter";
  static constexpr const char* kResourcePrefix = "WrappedDeviceStatusEmitterThreadSafeFunction:";
  static const napi_type_tag kTypeTag;

  static Napi::Function Init(Napi::Env env);
  static Napi::Object NewInstance(Napi::Env env, Device* device);

  explicit WrappedDeviceStatusEmitter(const Napi::CallbackInfo& info);
  ~WrappedDeviceStatusEmitter() override;

  void Detach();

  void OnEvent(void* sender,
               const utilities::event::EventArgs<device::configuration::StatusEvent>& args) override;

 private:
  void EmitStatus(Napi::Env env, const Napi::Function& applyEmit,
                  const device::configuration::StatusEvent& event);

  std::unique_ptr<utilities::event::Subscription> subscription_;
  EmitterCore core_;
};

}  // namespace bexlon::addon
