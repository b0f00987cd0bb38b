#include "WrappedDeviceStatusEmitter.h"

#include "Binding.h"
#include "DeviceHandle.h"

namespace bexlon::addon {

const napi_type_tag WrappedDeviceStatusEmitter::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 3};

Napi::Function WrappedDeviceStatusEmitter::Init(Napi::Env env) { return DefineClass(env, kClassName, {}); }

Napi::Object WrappedDeviceStatusEmitter::NewInstance(Napi::Env env, Device* device) {
  return Data(env).deviceStatusEmitter.New({MakeDeviceAddress(env, device)});
}

WrappedDeviceStatusEmitter::WrappedDeviceStatusEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedDeviceStatusEmitter>(info) {
  if (info.Length() < 1 || !IsDeviceAddress(info[0]))
    throw Napi::Error::New(
        info.Env(), "Objects of type WrappedDeviceStatusEmitter can only be constructed by native code.");
  device_ = ReadDeviceAddress(info[0]);
  info.This().As<Napi::Object>().TypeTag(&kTypeTag);
}

void WrappedDeviceStatusEmitter::Detach() { device_ = nullptr; }

}  // namespace bexlon::addon
