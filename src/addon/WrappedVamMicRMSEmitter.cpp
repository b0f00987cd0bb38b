#include "WrappedVamMicRMSEmitter.h"

#include "Binding.h"
#include "DeviceHandle.h"

namespace bexlon::addon {

const napi_type_tag WrappedVamMicRMSEmitter::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 6};

Napi::Function WrappedVamMicRMSEmitter::Init(Napi::Env env) { return DefineClass(env, kClassName, {}); }

Napi::Object WrappedVamMicRMSEmitter::NewInstance(Napi::Env env, Device* device) {
  return Data(env).vamMicRmsEmitter.New({MakeDeviceAddress(env, device)});
}

WrappedVamMicRMSEmitter::WrappedVamMicRMSEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedVamMicRMSEmitter>(info) {
  if (info.Length() < 1 || !IsDeviceAddress(info[0]))
    throw Napi::Error::New(info.Env(),
                           "Objects of type WrappedVamMicRMSEmitter can only be constructed by native code.");
  device_ = ReadDeviceAddress(info[0]);
  info.This().As<Napi::Object>().TypeTag(&kTypeTag);
}

void WrappedVamMicRMSEmitter::Detach() { device_ = nullptr; }

}  // namespace bexlon::addon
