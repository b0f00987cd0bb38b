// Shared pieces of the bexlon-hostlink binding: the per-environment class
// constructors, the method dispatcher that checks the receiver's class and
// turns native failures into JavaScript exceptions, and small bridges to the
// host (JSON.parse, UTF-8 text).
//
// Everything here runs on the JavaScript thread of one environment.
#pragma once

#include <napi.h>

#include <string>

namespace bexlon::addon {

// What one environment keeps: the constructors of the module's classes, in
// the order the module defines them. Native code creates the native-only
// classes through these; they are never released.
struct AddonData {
  Napi::FunctionReference deviceManager;
  Napi::FunctionReference device;
  Napi::FunctionReference firmwareLoad;
  Napi::FunctionReference connectionEmitter;
  Napi::FunctionReference deviceStatusEmitter;
  Napi::FunctionReference testTonePlayback;
  Napi::FunctionReference fastCalibrate;
  Napi::FunctionReference vamMicRmsEmitter;
};
AddonData& Data(Napi::Env env);

// Runs `body`; a native failure becomes a plain Error with its text. Binding
// errors (Napi::Error) pass as they are.
template <typename Body>
auto Guard(Napi::Env env, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Napi::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Napi::Error::New(env, e.what());
  } catch (...) {
    throw Napi::Error::New(env, "bexlon-hostlink failed unexpectedly.");
  }
}

// Instance methods are plain functions on the prototype that first check
// that the receiver is an object of their own class (by its type tag), so a
// method borrowed by an object of another class never treats that object's
// native data as its own.
template <typename T>
using MethodOf = Napi::Value (T::*)(const Napi::CallbackInfo&);

template <typename T, MethodOf<T> M>
napi_value Dispatch(napi_env rawEnv, napi_callback_info rawInfo) {
  const Napi::Env env(rawEnv);
  try {
    const Napi::CallbackInfo info(rawEnv, rawInfo);
    const Napi::Value receiver = info.This();
    if (!receiver.IsObject() || !receiver.As<Napi::Object>().CheckTypeTag(&T::kTypeTag))
      throw Napi::TypeError::New(
          env, std::string("Illegal invocation: the receiver is not a ") + T::kClassName + ".");
    T* self = T::Unwrap(receiver.As<Napi::Object>());
    return Guard(env, [&] { return (self->*M)(info); });
  } catch (const Napi::Error& e) {
    e.ThrowAsJavaScriptException();
  } catch (...) {
    Napi::Error::New(env, "bexlon-hostlink failed unexpectedly.").ThrowAsJavaScriptException();
  }
  return nullptr;
}

// The descriptor of an instance method: `name` on the prototype, with the
// default attributes, calling M through Dispatch.
template <typename T, MethodOf<T> M>
typename Napi::ObjectWrap<T>::PropertyDescriptor Method(const char* name) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = name;
  descriptor.method = Dispatch<T, M>;
  descriptor.attributes = napi_default;
  return typename Napi::ObjectWrap<T>::PropertyDescriptor(descriptor);
}

// JSON.parse(text) of the host, called with JSON as its receiver; a text
// that is not JSON throws the host's SyntaxError.
Napi::Value JsonParse(Napi::Env env, const std::string& text);

// The 32-bit integer of a number: the host's ToInt32 (fraction dropped, low
// 32 bits kept, NaN and the infinities 0).
std::int32_t ToInt32(double value);

}  // namespace bexlon::addon
