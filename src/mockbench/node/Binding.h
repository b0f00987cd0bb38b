// Shared pieces of the mock-bench Node-API binding: the per-environment
// class constructors, the method dispatcher that checks the receiver and
// turns native failures into JavaScript exceptions, argument reading, and the
// bridges to the host (console.log, JSON.stringify, the caller's spawn,
// identifier text).
//
// Everything here runs on the JavaScript thread of one environment.
#pragma once

#include <napi.h>

#include <cstdint>
#include <string>
#include <utility>

#include "mockbench/ManagerClient.h"
#include "mockbench/ScriptError.h"
#include "nodeapi/MethodDispatch.h"

namespace bexlon::mockbench::node {

// What one environment keeps: the constructors of its two classes.
struct AddonData {
  Napi::FunctionReference managerConstructor;
  Napi::FunctionReference deviceConstructor;
};
AddonData& Data(Napi::Env env);

// The JavaScript exception for a native failure: a ScriptError of its kind,
// any other exception as a plain Error with its text.
struct Failures {
  static Napi::Error ToError(Napi::Env env, const std::exception& e) {
    if (const auto* script = dynamic_cast<const ScriptError*>(&e)) {
      if (script->kind() == ScriptError::Kind::kTypeError) return Napi::TypeError::New(env, e.what());
    }
    return Napi::Error::New(env, e.what());
  }
  static constexpr const char* kUnexpected = "The mock bench failed unexpectedly.";
};

// Runs `body` (nodeapi::Guard with Failures).
template <typename Body>
auto Guard(Napi::Env env, Body&& body) -> decltype(body()) {
  return nodeapi::Guard<Failures>(env, std::forward<Body>(body));
}

template <typename T>
using MethodOf = nodeapi::MethodOf<T>;

// The descriptor of an instance method `name` that checks its receiver's
// class (nodeapi::Method).
template <typename T, MethodOf<T> M>
typename Napi::ObjectWrap<T>::PropertyDescriptor Method(const char* name) {
  return nodeapi::Method<Failures, T, M>(name);
}

// Strict reads with Node-API's own messages ("A string was expected", "A
// boolean was expected"), thrown as plain Errors.
std::string ReadString(Napi::Env env, const Napi::Value& value);
bool ReadBoolean(Napi::Env env, const Napi::Value& value);

// console.log(text) and JSON.stringify(value) of the host.
void ConsoleLog(Napi::Env env, const std::string& text);
void ConsoleLog(Napi::Env env, const Napi::Value& value);
std::string JsonStringify(Napi::Env env, const Napi::Value& value);

// Identifier text to GUID (the parse status is not examined: text that is
// not a GUID gives the all-zero GUID) and back ("{8-4-4-4-12}", lower case).
Guid JsStringToMockId(Napi::Env env, const Napi::Value& value);
Napi::String UUIDToJsString(Napi::Env env, const Guid& id);

// Starts our server through the caller's `spawn`: refuses (or with
// `forceKill` kills) a server of ours that already runs, calls
// spawn(exeName, [port, address], {stdio: "inherit", env: {detatched: true,
// PATH: addonPath}}), logs the child as JSON and pauses 30 s. Returns the
// child's process id (0 when the result carries none) and the executable it
// runs.
struct SpawnResult {
  std::uint32_t pid = 0;
  std::string serverPath;
};
SpawnResult SpawnMockServer(Napi::Env env, const Napi::Function& spawn, const std::string& addonPath,
                            const std::string& exeName, const std::string& address, const std::string& port,
                            bool forceKill);

// The module function "startServer".
Napi::Value StartMockServer(const Napi::CallbackInfo& info);

}  // namespace bexlon::mockbench::node
