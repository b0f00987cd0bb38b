#include "WrappedFastCalibrate.h"

#include "Binding.h"
#include "DeviceHandle.h"

namespace bexlon::addon {

const napi_type_tag WrappedFastCalibrate::kTypeTag = {0x6865786c696e6b00ull, 0x6e61746976650000ull + 5};

Napi::Function WrappedFastCalibrate::Init(Napi::Env env) { return DefineClass(env, kClassName, {}); }

WrappedFastCalibrate::WrappedFastCalibrate(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<WrappedFastCalibrate>(info) {
  if (info.Length() != 1 || !IsDeviceAddress(info[0]))
    throw Napi::Error::New(
        info.Env(),
        "Objects of type FastCalibrate can only be constructed by native code using a device handle.");
  info.This().As<Napi::Object>().TypeTag(&kTypeTag);
}

}  // namespace bexlon::addon
