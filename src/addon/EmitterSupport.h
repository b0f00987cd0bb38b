// What every emitter class of the add-on shares: the held applyEmit function
// and its event channel (EmitterCore).
//
// Threading: Open and Shutdown on the JavaScript thread; Post on any thread.
#pragma once

#include <napi.h>

#include <memory>
#include <string>
#include <utility>

#include "EventChannel.h"
#include "Utilities/StringConversion.h"
#include "device/Device.h"

namespace bexlon::addon {

class EmitterCore {
 public:
  // Reads applyEmit from `self`, keeps it and opens the channel named
  // `prefix` followed by the device identifier in UTF-8. Throws a
  // Napi::Error when either cannot be made. Reading applyEmit may run the
  // caller's code (a getter), and that code may clean up and so release the
  // device: the device is asked first, and whoever makes the emitter holds
  // a share of the device until its constructor has returned.
  void Open(const Napi::Object& self, const std::string& prefix, Device& device) {
    const std::string name = prefix + utilities::ToUtf8(device.GetDeviceId());
    applyEmit_ = Napi::Persistent(ReadApplyEmit(self));
    channel_ = EventChannel::Open(self.Env(), applyEmit_.Value(), name);
  }
  // Queues `body` (a callable taking the environment and applyEmit); false
  // when the channel is closed.
  template <typename Body>
  bool Post(Body&& body) const {
    return channel_ != nullptr && channel_->PostLambda(std::forward<Body>(body));
  }
  // Aborts the channel (queued events are dropped) and lets go of applyEmit.
  // Idempotent.
  void Shutdown() {
    if (channel_ != nullptr) channel_->Close();
    if (!applyEmit_.IsEmpty()) applyEmit_.Reset();
  }
  const std::shared_ptr<EventChannel>& Channel() const { return channel_; }

 private:
  Napi::FunctionReference applyEmit_;
  std::shared_ptr<EventChannel> channel_;
};

}  // namespace bexlon::addon
