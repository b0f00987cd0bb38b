// "WrappedBexlonMockDevice": the JavaScript face of one mock device of a
// server session. Made only by native code (NewInstance, from the manager's
// createDevice and getDevice) with the manager's client and the device's
// identifier; it keeps its share of that client for its whole life, so it
// goes on using the connection it was made on after the manager connects
// anew. Every method works synchronously on the JavaScript thread
// (MockDeviceControl) and throws plain Errors.
#pragma once

#include <napi.h>

#include <memory>

#include "mockbench/MockDeviceControl.h"

namespace bexlon::mockbench::node {

class WrappedMockDevice : public Napi::ObjectWrap<WrappedMockDevice> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonMockDevice";
  static const napi_type_tag kTypeTag;

  static Napi::Function Init(Napi::Env env);
  static Napi::Object NewInstance(Napi::Env env, const std::shared_ptr<ManagerClient>& client,
                                  const Guid& id);

  explicit WrappedMockDevice(const Napi::CallbackInfo& info);

  Napi::Value Info(const Napi::CallbackInfo& info);
  Napi::Value Connect(const Napi::CallbackInfo& info);
  Napi::Value Disconnect(const Napi::CallbackInfo& info);
  Napi::Value Save(const Napi::CallbackInfo& info);
  Napi::Value ConnectBar(const Napi::CallbackInfo& info);
  Napi::Value DisconnectBar(const Napi::CallbackInfo& info);
  Napi::Value FactoryReset(const Napi::CallbackInfo& info);
  Napi::Value SetAudioFile(const Napi::CallbackInfo& info);
  Napi::Value SetBubbleFile(const Napi::CallbackInfo& info);

 private:
  std::int32_t BarArgument(const Napi::CallbackInfo& info) const;

  std::unique_ptr<MockDeviceControl> device_;
};

}  // namespace bexlon::mockbench::node
