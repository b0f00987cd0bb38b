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
  // A new object for a tone on `device`, not started yet. Making it reads
  // its applyEmit, which may run the caller's code, so the caller holds a
  // share of `device` meanwhile; it then starts the object (Start), or ends
  // it unstarted (PlaybackRun::End) when that code released the device.
  static Napi::Object NewInstance(Napi::Env env, Device* device);

  explicit WrappedTestTonePlayback(const Napi::CallbackInfo& info);

  // Starts the tone on `device` (or reports the device busy).
  void Start(Device& device);
  PlaybackRun& Run() { return *run_; }

 private:
  // cancel(): ends the device's tone; null.
  Napi::Value Cancel(const Napi::CallbackInfo& info);

  std::unique_ptr<PlaybackRun> run_;
};

}  // namespace bexlon::addon
