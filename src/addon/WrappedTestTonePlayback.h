// "WrappedBexlonTestTonePlayback": one test tone of a device, made by the
// device wrapper's playTestTone(). Emits "data" events {message, phase} until
// the tone's last one and offers cancel(); see PlaybackRun for its life.
//
// Threading: the JavaScript thread (events arrive through the channel).
#pragma once

#include <napi.h>

#include <memory>

#include "PlaybackRun.h"

namespace bexlon::addon {

class WrappedTestTonePlayback : public Napi::ObjectWrap<WrappedTestTonePlayback> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonTestTonePlayback";
  static const napi_type_tag kTypeTag;

  static Napi::Function Init(Napi::Env env);
  // A new object that starts a tone on `device` (or reports the device busy).
  static Napi::Object NewInstance(Napi::Env env, Device* device);

  explicit WrappedTestTonePlayback(const Napi::CallbackInfo& info);

 private:
  // cancel(): ends the device's tone; null.
  Napi::Value Cancel(const Napi::CallbackInfo& info);

  std::unique_ptr<PlaybackRun> run_;
};

}  // namespace bexlon::addon
