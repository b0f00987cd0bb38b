// "WrappedBexlonMockManager": the JavaScript mock manager, constructed with
// node's spawn function, the add-on's directory and the server executable's
// name. It starts or connects to the mock server and manages its sessions
// and mock devices (MockManager). Every method runs on the JavaScript thread
// and blocks it for its server exchanges and pauses; none returns a promise.
#pragma once

#include <napi.h>

#include <memory>

#include "mockbench/MockManager.h"

namespace bexlon::mockbench::node {

class WrappedMockManager : public Napi::ObjectWrap<WrappedMockManager> {
 public:
  static constexpr const char* kClassName = "WrappedBexlonMockManager";
  static const napi_type_tag kTypeTag;

  static Napi::Function Init(Napi::Env env);

  explicit WrappedMockManager(const Napi::CallbackInfo& info);

  Napi::Value CleanUp(const Napi::CallbackInfo& info);
  Napi::Value StartServer(const Napi::CallbackInfo& info);
  Napi::Value KillLocalMockServerProcess(const Napi::CallbackInfo& info);
  Napi::Value ConnectToServer(const Napi::CallbackInfo& info);
  Napi::Value CreateSession(const Napi::CallbackInfo& info);
  Napi::Value OpenSession(const Napi::CallbackInfo& info);
  Napi::Value CloseSession(const Napi::CallbackInfo& info);
  Napi::Value SaveSession(const Napi::CallbackInfo& info);
  Napi::Value DeleteSession(const Napi::CallbackInfo& info);
  Napi::Value ListSessions(const Napi::CallbackInfo& info);
  Napi::Value CreateDevice(const Napi::CallbackInfo& info);
  Napi::Value GetDevice(const Napi::CallbackInfo& info);
  Napi::Value ListDevices(const Napi::CallbackInfo& info);
  Napi::Value DeleteDevice(const Napi::CallbackInfo& info);

 private:
  // Reads "address" and "port" of a configuration object into the manager.
  void ReadConfig(Napi::Env env, const Napi::Object& config);
  Napi::Value CreateDeviceFromObject(Napi::Env env, const Napi::Object& config);

  Napi::FunctionReference spawn_;
  std::unique_ptr<MockManager> manager_;
};

}  // namespace bexlon::mockbench::node
