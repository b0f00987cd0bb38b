// The promise workers of the device wrapper's device files (IoT
// registration, mixer-engine configuration), audio-settings reset and
// post-configuration clean-up, and fastCalibrate().
//
// Threading and lifetime: as DevicePromiseWorker.h (DoExecute on a pool
// thread, OnResult on the JavaScript thread).
#pragma once

#include <napi.h>

#include <chrono>
#include <memory>
#include <string>

#include "DevicePromiseWorker.h"

namespace bexlon::addon {

// The device files the workers read and write.
inline constexpr const char* kFileCategory = "Data";
inline constexpr const char* kIotFile = "IotCredentials";
inline constexpr const char* kMixerFile = "MixerEngine";
// Reads are tried this many times until one succeeds.
inline constexpr int kReadAttempts = 5;

// readIotRegistration / readMixerEngineConfig.
class ReadDeviceFileWorker : public DevicePromiseWorker {
 public:
  ReadDeviceFileWorker(Napi::Env env, std::shared_ptr<Device> device,
                       std::shared_ptr<PendingRequests> pending, bool mixerEngine);

 private:
  void DoExecute() override;
  void OnResult(Napi::Env env) override;

  const bool mixerEngine_;
  bool productRefused_ = false;
};

// writeIotRegistration / writeMixerEngineConfig: a payload that is empty or
// exactly {} deletes the file.
class WriteDeviceFileWorker : public DevicePromiseWorker {
 public:
  WriteDeviceFileWorker(Napi::Env env, std::shared_ptr<Device> device,
                        std::shared_ptr<PendingRequests> pending, bool mixerEngine, std::string payload);

 private:
  void DoExecute() override;
  void OnResult(Napi::Env env) override;

  const bool mixerEngine_;
  // Shared with the device call, not copied into it: a payload may be
  // hundreds of MiB.
  const std::shared_ptr<const std::string> payload_;
  bool productRefused_ = false;
};

// resetAudioSettings / postConfigResetSettingsCleanUp.
class AudioSettingsWorker : public DevicePromiseWorker {
 public:
  AudioSettingsWorker(Napi::Env env, std::shared_ptr<Device> device, std::shared_ptr<PendingRequests> pending,
                      bool cleanUp);

 private:
  void DoExecute() override;
  void OnResult(Napi::Env env) override;

  const bool cleanUp_;
};

// fastCalibrate(): settles 1.5 s after the device's answer.
class FastCalibrateWorker : public DevicePromiseWorker {
 public:
  static constexpr std::chrono::milliseconds kSettlePause{1500};

  FastCalibrateWorker(Napi::Env env, std::shared_ptr<Device> device,
                      std::shared_ptr<PendingRequests> pending);

 private:
  void DoExecute() override;
  void OnResult(Napi::Env env) override;
};

}  // namespace bexlon::addon
