// "WrappedBexlonConnectionEmitter": a device's connection events
// ("connected", "disconnected", "resetting", "reconnected", each with the
// upper-cased device identifier) and its factory-reset state
// ("factory-reset-in-progress" with a boolean), delivered through applyEmit.
//
// Made only by native code (the device wrapper, one per device) with an
// External holding the device. Threading: OnEvent runs on the publishing
// thread and only queues a copy; everything else on the JavaScript thread.
// Lifetime: Detach (the device wrapper's end, or this object's destruction)
// unsubscribes, then aborts the channel (events still queued are dropped)
// and lets go of applyEmit; a detached emitter does nothing more.
#pragma once

#include <napi.h>

#include <memory>

#include "EmitterSupport.h"
#include "Utilities/event/Subscriber.h"
#include "Utilities/event/Subscription.h"
#include "device/DeviceEvents.h"

namespace bexlon::addon {

class WrappedConnectionEmitter : public Napi::ObjectWrap<WrappedConnectionEmitter>,
                                 public utilities::event::Subscriber<device::connection::Event>,
                                 public utilities::event::Subscriber<device::configuration::StatusEvent> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonConnectionEmitter";
  static constexpr const char* kResourcePrefix = "DeviceConnectionThreadSafeFunction:";
  static const napi_type_tag kTypeTag;

  static Napi::Function Init(Napi::Env env);
  static Napi::Object NewInstance(Napi::Env env, Device* device);

  explicit WrappedConnectionEmitter(const Napi::CallbackInfo& info);
  ~WrappedConnectionEmitter() override;

  // Ends the emitter in place (idempotent).
  void Detach();

  void OnEvent(void* sender, const utilities::event::EventArgs<device::connection::Event>& args) override;
  void OnEvent(void* sender,
               const utilities::event::EventArgs<device::configuration::StatusEvent>& args) override;

 private:
  void EmitConnectionStatus(Napi::Env env, const Napi::Function& applyEmit,
                            const device::connection::Event& event);
  void EmitFactoryResetStatus(Napi::Env env, const Napi::Function& applyEmit,
                              const device::configuration::StatusEvent& event);

  std::unique_ptr<utilities::event::Subscription> connectionSubscription_;
  std::unique_ptr<utilities::event::Subscription> statusSubscription_;
  EmitterCore core_;
};

}  // namespace bexlon::addon
