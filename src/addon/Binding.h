// Shared pieces of the bexlon-hostlink binding: the per-environment class
// constructors, the method dispatcher that checks the receiver's class and
// turns native failures into JavaScript exceptions, and small bridges to the
// host (JSON.parse, UTF-8 text).
//
// Everything here runs on the JavaScript thread of one environment.
#pragma once

#include <napi.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "nodeapi/MethodDispatch.h"

namespace bexlon::device {
class BackgroundThreads;
}
namespace bexlon::addon {

class DeviceCallsInFlight;
class EnvironmentEnd;

// What one environment keeps: the constructors of the module's classes, in
// the order the module defines them (native code creates the native-only
// classes through these; they are never released), the threads that
// destroy its device managers (WrappedDeviceManager::MakeTeardowns), the
// count of its device calls in flight, which its end waits for, and that
// end (EnvironmentEnd).
struct AddonData {
  Napi::FunctionReference deviceManager;
  Napi::FunctionReference device;
  Napi::FunctionReference firmwareLoad;
  Napi::FunctionReference connectionEmitter;
  Napi::FunctionReference deviceStatusEmitter;
  Napi::FunctionReference testTonePlayback;
  Napi::FunctionReference fastCalibrate;
  Napi::FunctionReference vamMicRmsEmitter;
  std::shared_ptr<device::BackgroundThreads> managerTeardowns;
  std::shared_ptr<DeviceCallsInFlight> deviceCalls;
  std::shared_ptr<EnvironmentEnd> end;

  AddonData() = default;
  AddonData(const AddonData&) = delete;
  AddonData& operator=(const AddonData&) = delete;
  // Destroyed as the environment's last step, after the finalizers of its
  // objects: once the end has begun, waits by its deadline for the device
  // calls that the device objects' finalizers released (a call that lets go
  // of a device's last share waits for its teardown), as the end's first
  // wait does for those that cleanUp released.
  ~AddonData();
};
AddonData& Data(Napi::Env env);

// A native failure becomes a plain Error with its text.
struct Failures {
  static Napi::Error ToError(Napi::Env env, const std::exception& e) {
    return Napi::Error::New(env, e.what());
  }
  static constexpr const char* kUnexpected = "bexlon-hostlink failed unexpectedly.";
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

// Runs `settle`, which settles a promise (builds the value and calls the
// Deferred's Resolve or Reject), in a promise worker's OnOK or OnError. When
// the environment ends (a worker thread's terminate() or its
// process.exit()), Node.js still completes the workers it has queued, but
// JavaScript can no longer run: the settlement fails, and so does throwing
// that failure into JavaScript, which node-addon-api would then let escape
// (std::terminate, the whole process gone). Such a failure is dropped, since
// no one is left to learn of the promise; any other is thrown into
// JavaScript as before.
template <typename Settle>
void SettleSafely(Settle&& settle) {
  try {
    settle();
  } catch (const Napi::Error& failure) {
    try {
      failure.ThrowAsJavaScriptException();
    } catch (const Napi::Error&) {
    }
  }
}

// JSON.parse(text) of the host, called with JSON as its receiver; a text
// that is not JSON throws the host's SyntaxError.
Napi::Value JsonParse(Napi::Env env, const std::string& text);

// The 32-bit integer of a number: the host's ToInt32 (fraction dropped, low
// 32 bits kept, NaN and the infinities 0).
std::int32_t ToInt32(double value);
// Whether ToInt32 keeps `value` but for its fraction: a finite number whose
// integer part lies within the signed 32-bit range.
bool FitsInt32(double value);

}  // namespace bexlon::addon
