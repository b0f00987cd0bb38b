// "WrappedBexlonVamMicRMSEmitter": the device's microphone level. The device
// wrapper's voiceAmpMicRmsMonitor() starts the device's level poller
// (StartMonitoring) and returns this emitter, which passes each "VamMicRMS"
// status event on as a "data" event carrying the level (a number); cancel()
// stops the poller and removes the JavaScript listeners of "data".
//
// Made only by native code (the device wrapper, one per device). Threading:
// OnEvent runs on the publishing thread and only queues a copy; the rest on
// the JavaScript thread. StartMonitoring blocks the JavaScript thread for the
// device's probe and then 1 s. Lifetime: Detach (the device wrapper's end, or
// destruction) stops the poller, unsubscribes, then aborts the channel and
// drops the references; the device is held weakly and never touched once it
// is gone.
#pragma once

#include <napi.h>

#include <memory>

#include "EmitterSupport.h"
#include "Utilities/event/Subscriber.h"
#include "Utilities/event/Subscription.h"
#include "device/DeviceEvents.h"

namespace bexlon::addon {

class WrappedVamMicRMSEmitter : public Napi::ObjectWrap<WrappedVamMicRMSEmitter>,
                                public utilities::event::Subscriber<device::configuration::StatusEvent> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonVamMicRMSEmitter";
  static constexpr const char* kResourcePrefix = "WrappedVamMicRMSEmitterThreadSafeFunction:";
  static const napi_type_tag kTypeTag;
  // The pause after the poller was started.
  static constexpr std::chrono::milliseconds kStartPause{1000};

  static Napi::Function Init(Napi::Env env);
  static Napi::Object NewInstance(Napi::Env env, Device* device);

  explicit WrappedVamMicRMSEmitter(const Napi::CallbackInfo& info);
  ~WrappedVamMicRMSEmitter() override;

  void Detach();
  // Starts the device's poller unless it runs; whether it runs.
  bool StartMonitoring();

  void OnEvent(void* sender,
               const utilities::event::EventArgs<device::configuration::StatusEvent>& args) override;

 private:
  Napi::Value Cancel(const Napi::CallbackInfo& info);
  void EmitLevel(Napi::Env env, const Napi::Function& applyEmit,
                 const device::configuration::StatusEvent& event);
  void StopPoller();

  std::weak_ptr<Device> device_;
  std::unique_ptr<utilities::event::Subscription> subscription_;
  EmitterCore core_;
  Napi::ObjectReference self_;
  bool monitoring_ = false;
};

}  // namespace bexlon::addon
