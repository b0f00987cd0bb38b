#include "WrappedFirmwareLoad.h"

#include "Binding.h"
#include "DeviceHandle.h"

namespace bexlon::addon {

const napi_type_tag WrappedFirmwareLoad::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 1};

Napi::Function WrappedFirmwareLoad::Init(Napi::Env env) { return DefineClass(env, kClassName, {}); }

WrappedFirmwareLoad::WrappedFirmwareLoad(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedFirmwareLoad>(info) {
  if (info.Length() != 4 || !IsDeviceAddress(info[0]) || !info[1].IsBuffer())
    throw Napi::Error::New(info.Env(),
                           "Objects of type BexlonFirmwareLoad can only be constructed by native code using "
                           "a device handle, a Buffer, and two booleans.");
  info.This().As<Napi::Object>().TypeTag(&kTypeTag);
}

}  // namespace bexlon::addon
