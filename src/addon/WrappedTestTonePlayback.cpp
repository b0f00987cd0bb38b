#include "WrappedTestTonePlayback.h"

#include "Binding.h"
#include "DeviceHandle.h"

namespace bexlon::addon {

const napi_type_tag WrappedTestTonePlayback::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 4};

Napi::Function WrappedTestTonePlayback::Init(Napi::Env env) { return DefineClass(env, kClassName, {}); }

WrappedTestTonePlayback::WrappedTestTonePlayback(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedTestTonePlayback>(info) {
  if (info.Length() != 1 || !IsDeviceAddress(info[0]))
    throw Napi::Error::New(
        info.Env(),
        "Objects of type TestTonePlayback can only be constructed by native code using a device handle.");
  info.This().As<Napi::Object>().TypeTag(&kTypeTag);
}

}  // namespace bexlon::addon
