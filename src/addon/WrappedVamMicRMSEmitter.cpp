/*
 * Passes a device's microphone level to JavaScript listeners. The constructor opens the channel
 * before it subscribes, so an event that arrives at once already has a queue; OnEvent posts a copy
 * there and EmitLevel filters and delivers it on the JavaScript thread. StartMonitoring and
 * StopPoller share monitoring_, which pairs each successful start with one stop, and Detach ends
 * everything.
 */
#include "WrappedVamMicRMSEmitter.h"

#include <string>
#include <thread>

#include "Binding.h"
#include "DeviceHandle.h"
#include "DeviceOperations.h"
#include "Utilities/EchoText.h"
#include "Utilities/logging/Diagnostics.h"

namespace bexlon::addon {

namespace event = utilities::event;

const napi_type_tag WrappedVamMicRMSEmitter::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 6};

Napi::Function WrappedVamMicRMSEmitter::Init(Napi::Env env) {
  return DefineClass(env, kClassName,
                     {Method<WrappedVamMicRMSEmitter, &WrappedVamMicRMSEmitter::Cancel>("cancel")});
}

Napi::Object WrappedVamMicRMSEmitter::NewInstance(Napi::Env env, Device* device) {
  // Handles made here are freed on return; only the new object escapes to the caller's scope.
  Napi::EscapableHandleScope scope(env);
  const Napi::Object object = Data(env).vamMicRmsEmitter.New({MakeDeviceAddress(env, device)});
  return scope.Escape(object).As<Napi::Object>();
}

WrappedVamMicRMSEmitter::WrappedVamMicRMSEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedVamMicRMSEmitter>(info) {
  const Napi::Env env = info.Env();
  if (info.Length() < 1 || !IsDeviceAddress(info[0]) || ReadDeviceAddress(info[0]) == nullptr) {
    throw Napi::Error::New(env,
                           "Objects of type WrappedVamMicRMSEmitter can only be constructed by native code.");
  }
  Device& device = *ReadDeviceAddress(info[0]);
  device_ = device.weak_from_this();
  const Napi::Object self = info.This().As<Napi::Object>();
  self.TypeTag(&kTypeTag);
  core_.Open(self, kResourcePrefix, device);
  subscription_ = event::Subscription::Create(
      static_cast<event::Publisher<device::configuration::StatusEvent>&>(device), this);
  // A strong reference: the garbage collector cannot take the emitter until Detach resets it.
  self_ = Napi::Persistent(self);
}

WrappedVamMicRMSEmitter::~WrappedVamMicRMSEmitter() { Detach(); }

void WrappedVamMicRMSEmitter::StopPoller() {
  // The flag makes repeated stops harmless: cancel() followed by Detach stops the device's monitor
  // once.
  if (!monitoring_) return;
  monitoring_ = false;
  if (const auto device = device_.lock()) StopMicLevelMonitor(*device);
}

void WrappedVamMicRMSEmitter::Detach() {
  StopPoller();
  // Unsubscribed first, so that no publisher thread queues onto a closing
  // channel.
  subscription_.reset();
  core_.Shutdown();
  // Detach runs again from the destructor after an explicit call, so it has to cope with a
  // reference already dropped.
  if (!self_.IsEmpty()) self_.Reset();
  device_.reset();
}

bool WrappedVamMicRMSEmitter::StartMonitoring() {
  // A poller already running returns at once, without the pause below.
  if (monitoring_) return true;
  const auto device = device_.lock();
  if (device == nullptr) return false;
  monitoring_ = StartMicLevelMonitor(*device);
  std::this_thread::sleep_for(kStartPause);
  return monitoring_;
}

Napi::Value WrappedVamMicRMSEmitter::Cancel(const Napi::CallbackInfo& info) {
  const Napi::Env env = info.Env();
  // Stopped first, so the poller ends even if the lookup below throws. The subscription and
  // channel stay open, so StartMonitoring can be used again afterwards.
  StopPoller();
  const Napi::Object self = info.This().As<Napi::Object>();
  const Napi::Value removeAll = self.Get("removeAllListeners");
  if (!removeAll.IsFunction())
    throw Napi::Error::New(env, "removeAllListeners must be a function on the emitter.");
  removeAll.As<Napi::Function>().Call(self, {Napi::String::New(env, "data")});
  return env.Null();
}

void WrappedVamMicRMSEmitter::OnEvent(void*,
                                      const event::EventArgs<device::configuration::StatusEvent>& args) {
  // The payload is copied because the job runs later, when args may no longer exist.
  core_.Post([this, copy = args.Payload()](Napi::Env env, Napi::Function applyEmit) {
    EmitLevel(env, applyEmit, copy);
  });
}

void WrappedVamMicRMSEmitter::EmitLevel(Napi::Env env, const Napi::Function& applyEmit,
                                        const device::configuration::StatusEvent& event) {
  // A substring match; other status events are queued too and dropped only here.
  if (event.status.find("VamMicRMS") == std::string::npos) return;
  try {
    CallApplyEmit(env, applyEmit, Value(), "data", Napi::Number::New(env, event.value));
  } catch (const std::exception& e) {
    // The listener's own error text, which may be of any length.
    utilities::logging::WriteDiagnostic(
        "device VamMicRMS callback exception: " + utilities::EchoText(e.what()) + "\n");
  }
}

}  // namespace bexlon::addon
