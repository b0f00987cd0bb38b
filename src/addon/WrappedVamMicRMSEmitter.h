// The microphone levels of one device, returned by the device's voiceAmpMicRmsMonitor().
//
// Made only by native code: the constructor takes an External whose data is
// the address of the bexlon::Device it serves (a plain address: the device
// wrapper keeps the device alive). This is the class's frame (its place in
// the module, its construction rule and its detaching); its methods and
// events are added with the feature itself.
//
// Threading: the JavaScript thread only.
#pragma once

#include <napi.h>

namespace bexlon {
class Device;
}

namespace bexlon::addon {

class WrappedVamMicRMSEmitter : public Napi::ObjectWrap<WrappedVamMicRMSEmitter> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonVamMicRMSEmitter";
  static const napi_type_tag kTypeTag;

  static Napi::Function Init(Napi::Env env);
  // A new instance serving `device` (not owned).
  static Napi::Object NewInstance(Napi::Env env, Device* device);

  explicit WrappedVamMicRMSEmitter(const Napi::CallbackInfo& info);
  // Ends the object's native part while its JavaScript object lives on:
  // afterwards it holds nothing and does nothing. Idempotent.
  void Detach();

 private:
  Device* device_ = nullptr;
};

}  // namespace bexlon::addon
