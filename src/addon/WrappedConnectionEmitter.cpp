#include "WrappedConnectionEmitter.h"

#include "Binding.h"
#include "DeviceHandle.h"

namespace bexlon::addon {

const napi_type_tag WrappedConnectionEmitter::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 2};

Napi::Function WrappedConnectionEmitter::Init(Napi::Env env) { return DefineClass(env, kClassName, {}); }

Napi::Object WrappedConnectionEmitter::NewInstance(Napi::Env env, Device* device) {
  return Data(env).connectionEmitter.New({MakeDeviceAddress(env, device)});
}

WrappedConnectionEmitter::WrappedConnectionEmitter(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedConnectionEmitter>(info) {
  if (info.Length() < 1 || !IsDeviceAddress(info[0]))
    throw Napi::Error::New(info.Env(),
                           "Objects of type BexlonConnectionEmitter can only be constructed by native code.");
  device_ = ReadDeviceAddress(info[0]);
  info.This().As<Napi::Object>().TypeTag(&kTypeTag);
}

void WrappedConnectionEmitter::Detach() { device_ = nullptr; }

}  // namespace bexlon::addon
