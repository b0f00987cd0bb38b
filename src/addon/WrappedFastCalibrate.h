// A fast calibration of one device, started by the device's fastCalibrateWithStatus.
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

namespace bexlon::addon {

class WrappedFastCalibrate : public Napi::ObjectWrap<WrappedFastCalibrate> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonFastCalibrate";
  static const napi_type_tag kTypeTag;

  static Napi::Function Init(Napi::Env env);

  explicit WrappedFastCalibrate(const Napi::CallbackInfo& info);

 private:
};

}  // namespace bexlon::addon
