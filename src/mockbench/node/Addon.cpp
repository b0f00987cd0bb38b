// The bexlon-mockbench module: its registration and its three exports.
#include <napi.h>

#include "Binding.h"
#include "WrappedMockDevice.h"
#include "WrappedMockManager.h"

namespace bexlon::mockbench::node {
namespace {

Napi::Object InitAddon(Napi::Env env, Napi::Object exports) {
  auto* data = new AddonData();
  // The environment owns this struct from here on and deletes it when it ends, so each
  // environment, such as a worker thread, has its own pair of constructors.
  env.SetInstanceData<AddonData>(data);
  const Napi::Function manager = WrappedMockManager::Init(env);
  data->managerConstructor = Napi::Persistent(manager);
  exports.Set("WrappedBexlonMockManager", manager);
  const Napi::Function device = WrappedMockDevice::Init(env);
  // The persistent reference keeps the class alive for NewInstance, which constructs devices
  // through it even if script drops or replaces the export.
  data->deviceConstructor = Napi::Persistent(device);
  exports.Set("WrappedBexlonMockDevice", device);
  exports.Set("startServer", Napi::Function::New(env, StartMockServer));
  return exports;
}

}  // namespace
}  // namespace bexlon::mockbench::node

namespace {
Napi::Object InitMockbench(Napi::Env env, Napi::Object exports) {
  return bexlon::mockbench::node::InitAddon(env, exports);
}
}  // namespace

NODE_API_MODULE(bexlon_mockbench, InitMockbench)
