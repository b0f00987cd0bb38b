/*
 * Forwards a device's connection changes and configuration statuses to the applyEmit of a
 * JavaScript object. The constructor opens the channel and then subscribes to both publishers.
 * Each OnEvent copies its payload into a job for that channel, and the job calls the matching Emit
 * method with the environment it is given. Detach unsubscribes before it closes the channel. The
 * queued jobs use this object, so it must not go while its channel can still run them.
 */
#include "WrappedConnectionEmitter.h"

#include <string>

#include "Binding.h"
#include "DeviceHandle.h"
#include "Utilities/logging/Diagnostics.h"

namespace bexlon::addon {

namespace event = utilities::event;

// Type tags are compared whole, and this one shares its first half with the device wrapper's, so
// the second half must stay different.
const napi_type_tag WrappedConnectionEmitter::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 2};

Napi::Function WrappedConnectionEmitter::Init(Napi::Env env) { return DefineClass(env, kClassName, {}); }

// The scope frees the handles made here on return; only the new object is escaped into the
// caller's scope.
Napi::Object WrappedConnectionEmitter::NewInstance(Napi::Env env, Device* device) {
  Napi::EscapableHandleScope scope(env);
  const Napi::Object object = Data(env).connectionEmitter.New({MakeDeviceAddress(env, device)});
  return scope.Escape(object).As<Napi::Object>();
}

WrappedConnectionEmitter::WrappedConnectionEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedConnectionEmitter>(info) {
  const Napi::Env env = info.Env();
  // IsDeviceAddress is asked before the read, so no other value is read as an address; a null
  // address is refused as well.
  if (info.Length() < 1 || !IsDeviceAddress(info[0]) || ReadDeviceAddress(info[0]) == nullptr) {
    throw Napi::Error::New(env,
                           "Objects of type BexlonConnectionEmitter can only be constructed by native code.");
  }
  Device& device = *ReadDeviceAddress(info[0]);
  const Napi::Object self = info.This().As<Napi::Object>();
  self.TypeTag(&kTypeTag);
  core_.Open(self, kResourcePrefix, device);
  // Subscribing comes last because an event may arrive on another thread at once, and its OnEvent
  // needs the opened core_. Each cast picks one base, since the device and this class both have
  // one for each event type.
  connectionSubscription_ =
      event::Subscription::Create(static_cast<event::Publisher<device::connection::Event>&>(device),
                                  static_cast<event::Subscriber<device::connection::Event>*>(this));
  statusSubscription_ =
      event::Subscription::Create(static_cast<event::Publisher<device::configuration::StatusEvent>&>(device),
                                  static_cast<event::Subscriber<device::configuration::StatusEvent>*>(this));
}

WrappedConnectionEmitter::~WrappedConnectionEmitter() { Detach(); }

void WrappedConnectionEmitter::Detach() {
  // No event is queued once the subscriptions are gone; then the channel
  // closes.
  connectionSubscription_.reset();
  statusSubscription_.reset();
  core_.Shutdown();
}

void WrappedConnectionEmitter::OnEvent(void*, const event::EventArgs<device::connection::Event>& args) {
  core_.Post([this, copy = args.Payload()](Napi::Env env, Napi::Function applyEmit) {
    EmitConnectionStatus(env, applyEmit, copy);
  });
}

// Every status is queued here; the factory-reset ones are picked out later, in
// EmitFactoryResetStatus.
void WrappedConnectionEmitter::OnEvent(void*,
                                       const event::EventArgs<device::configuration::StatusEvent>& args) {
  core_.Post([this, copy = args.Payload()](Napi::Env env, Napi::Function applyEmit) {
    EmitFactoryResetStatus(env, applyEmit, copy);
  });
}

void WrappedConnectionEmitter::EmitConnectionStatus(Napi::Env env, const Napi::Function& applyEmit,
                                                    const device::connection::Event& event) {
  try {
    std::string name;
    switch (event.status) {
      case device::connection::ConnectionStatus::Connected:
        name = "connected";
        break;
      case device::connection::ConnectionStatus::Disconnected:
        name = "disconnected";
        break;
      case device::connection::ConnectionStatus::Resetting:
        name = "resetting";
        break;
      case device::connection::ConnectionStatus::Reconnected:
        name = "reconnected";
        break;
      default:
        utilities::logging::WriteDiagnostic("Unrecognized Connection Status: (" +
                                            std::to_string(event.status) + ")\n");
        break;
    }
    const std::string id = AsciiUpperCase(utilities::ToUtf8(event.deviceId));
    CallApplyEmit(env, applyEmit, Value(), name, Napi::String::New(env, id));
  } catch (const Napi::Error&) {
    // A listener that throws, or a failing call, costs only this event.
  } catch (const std::exception&) {
  }
}

void WrappedConnectionEmitter::EmitFactoryResetStatus(Napi::Env env, const Napi::Function& applyEmit,
                                                      const device::configuration::StatusEvent& event) {
  if (event.status.find("FactoryReset") == std::string::npos) return;
  try {
    // Only the exact text "FactoryResetFinished" gives false. A text such as "FactoryResetStarted"
    // passes the test above and gives true, while one without "FactoryReset" has already returned
    // and emits nothing.
    const bool inProgress = event.status != "FactoryResetFinished";
    CallApplyEmit(env, applyEmit, Value(), "factory-reset-in-progress", Napi::Boolean::New(env, inProgress));
  } catch (const Napi::Error&) {
  } catch (const std::exception&) {
  }
}

}  // namespace bexlon::addon
