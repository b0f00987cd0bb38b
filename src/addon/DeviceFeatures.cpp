// The device wrapper's methods for device files, firmware, audio, resets and
// the microphone level. Until their features are in the add-on, each throws
// the "not available" Error after the usual detached check.
#include "Binding.h"
#include "WrappedDevice.h"

namespace bexlon::addon {

Napi::Value WrappedDevice::ReadIotRegistration(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "readIotRegistration");
}

Napi::Value WrappedDevice::WriteIotRegistration(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "writeIotRegistration");
}

Napi::Value WrappedDevice::LoadFirmware(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "loadFirmware");
}

Napi::Value WrappedDevice::PlayTestTone(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "playTestTone");
}

Napi::Value WrappedDevice::FastCalibrate(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "fastCalibrate");
}

Napi::Value WrappedDevice::FastCalibrateWithStatus(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "fastCalibrateWithStatus");
}

Napi::Value WrappedDevice::IsDefaultAudioDevice(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "isDefaultAudioDevice");
}

Napi::Value WrappedDevice::PowerCycle(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "powerCycle");
}

Napi::Value WrappedDevice::ResetAudioSettings(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "resetAudioSettings");
}

Napi::Value WrappedDevice::PostConfigResetSettingsCleanUp(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "postConfigResetSettingsCleanUp");
}

Napi::Value WrappedDevice::VoiceAmpMicRmsMonitor(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "voiceAmpMicRmsMonitor");
}

Napi::Value WrappedDevice::ReadMixerEngineConfig(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "readMixerEngineConfig");
}

Napi::Value WrappedDevice::WriteMixerEngineConfig(const Napi::CallbackInfo& info) {
  Live(info.Env());
  ThrowNotAvailable(info.Env(), "writeMixerEngineConfig");
}

}  // namespace bexlon::addon
