// "WrappedBexlonFastCalibrate": one fast calibration of a device, made by the
// device wrapper's fastCalibrateWithStatus(). Emits "data" events {message,
// phase, progress} until the calibration's last one; see PlaybackRun for its
// life. fastCalibrate() (the promise road) is FastCalibrateWorker.
//
// Threading: the JavaScript thread (events arrive through the channel); the
// constructor waits there while a KRN160 answers the calibration's start.
#pragma once

#include <napi.h>

#include <memory>

#include "DevicePromiseWorker.h"
#include "PlaybackRun.h"

namespace bexlon::addon {

class WrappedFastCalibrate : public Napi::ObjectWrap<WrappedFastCalibrate> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonFastCalibrate";
  static const napi_type_tag kTypeTag;

  static Napi::Function Init(Napi::Env env);
  // A new object for a calibration on `device`, not started yet; see
  // WrappedTestTonePlayback::NewInstance.
  static Napi::Object NewInstance(Napi::Env env, Device* device);

  explicit WrappedFastCalibrate(const Napi::CallbackInfo& info);

  // Starts the calibration on `device` (or reports it busy).
  void Start(Device& device);
  PlaybackRun& Run() { return *run_; }

 private:
  std::unique_ptr<PlaybackRun> run_;
};

}  // namespace bexlon::addon
