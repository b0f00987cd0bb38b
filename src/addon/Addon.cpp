// The bexlon-hostlink module: its registration and its eight classes.
//
// The classes are defined one at a time, in this order, and each is set on
// the exports before the next is defined. A class joins the module by
// adding its Init here (in its place in the order) and its constructor to
// AddonData (Binding.h).
#include <napi.h>

#include "Binding.h"
#include "DevicePromiseWorker.h"
#include "EventTestHooks.h"
#include "Simulation.h"
#include "WrappedConnectionEmitter.h"
#include "WrappedDevice.h"
#include "WrappedDeviceManager.h"
#include "WrappedDeviceStatusEmitter.h"
#include "WrappedFastCalibrate.h"
#include "WrappedFirmwareLoad.h"
#include "WrappedTestTonePlayback.h"
#include "WrappedVamMicRMSEmitter.h"

namespace bexlon::addon {
namespace {

// Defines one class, keeps its constructor and sets it on the exports.
void Export(Napi::Object& exports, const char* name, const Napi::Function& constructor,
            Napi::FunctionReference& kept) {
  kept = Napi::Persistent(constructor);
  exports.Set(name, constructor);
}

Napi::Object InitAddon(Napi::Env env, Napi::Object exports) {
  auto* data = new AddonData();
  env.SetInstanceData<AddonData>(data);
  data->deviceCalls = std::make_shared<DeviceCallsInFlight>();
  WrappedDeviceManager::MakeTeardowns(env, *data);
  Export(exports, WrappedDeviceManager::kClassName, WrappedDeviceManager::Init(env), data->deviceManager);
  Export(exports, WrappedDevice::kClassName, WrappedDevice::Init(env), data->device);
  Export(exports, WrappedFirmwareLoad::kClassName, WrappedFirmwareLoad::Init(env), data->firmwareLoad);
  Export(exports, WrappedConnectionEmitter::kClassName, WrappedConnectionEmitter::Init(env),
         data->connectionEmitter);
  Export(exports, WrappedDeviceStatusEmitter::kClassName, WrappedDeviceStatusEmitter::Init(env),
         data->deviceStatusEmitter);
  Export(exports, WrappedTestTonePlayback::kClassName, WrappedTestTonePlayback::Init(env),
         data->testTonePlayback);
  Export(exports, WrappedFastCalibrate::kClassName, WrappedFastCalibrate::Init(env), data->fastCalibrate);
  Export(exports, WrappedVamMicRMSEmitter::kClassName, WrappedVamMicRMSEmitter::Init(env),
         data->vamMicRmsEmitter);
  InstallSimulation(env, exports);
  InstallEventTestHooks(exports);
  return exports;
}

}  // namespace
}  // namespace bexlon::addon

namespace {
Napi::Object InitHostlink(Napi::Env env, Napi::Object exports) {
  return bexlon::addon::InitAddon(env, exports);
}
}  // namespace

NODE_API_MODULE(bexlon_hostlink, InitHostlink)
