// What the add-ons share at their boundary with JavaScript: the guard that
// turns native failures into JavaScript exceptions, and instance methods as
// plain functions on the prototype that first check that the receiver is an
// object of their own class (by its type tag), so that a method borrowed by
// an object of another class never treats that object's native data as its
// own.
//
// `Failures` is the add-on's policy for native failures:
//   static Napi::Error ToError(Napi::Env, const std::exception&);
//     the JavaScript exception of a native one (its subclasses, such as
//     Napi::TypeError, keep their JavaScript class);
//   static constexpr const char* kUnexpected;
//     the text of anything else that escapes.
// T names its class (`kClassName`) and its type tag (`kTypeTag`).
//
// Everything here runs on the JavaScript thread of one environment.
#pragma once

#include <napi.h>

#include <exception>
#include <string>

namespace bexlon::nodeapi {

// Runs `body`; a native failure becomes the JavaScript exception that
// Failures makes of it. Binding errors (Napi::Error) pass as they are.
template <typename Failures, typename Body>
auto Guard(Napi::Env env, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Napi::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Failures::ToError(env, e);
  } catch (...) {
    throw Napi::Error::New(env, Failures::kUnexpected);
  }
}

// Throws `error` into JavaScript. When the environment is ending (a worker
// thread's terminate(), or process.exit() on the main thread, which ends
// every worker), JavaScript no longer runs and the throw itself fails, a
// failure that node-addon-api would let escape the callback (std::terminate:
// the whole process aborts). It is dropped: no one is left to catch it.
inline void ThrowIntoJavaScript(const Napi::Error& error) {
  try {
    error.ThrowAsJavaScriptException();
  } catch (const Napi::Error&) {
  }
}

template <typename T>
using MethodOf = Napi::Value (T::*)(const Napi::CallbackInfo&);

template <typename Failures, typename T, MethodOf<T> M>
napi_value Dispatch(napi_env rawEnv, napi_callback_info rawInfo) {
  const Napi::Env env(rawEnv);
  try {
    const Napi::CallbackInfo info(rawEnv, rawInfo);
    const Napi::Value receiver = info.This();
    if (!receiver.IsObject() || !receiver.As<Napi::Object>().CheckTypeTag(&T::kTypeTag))
      throw Napi::TypeError::New(
          env, std::string("Illegal invocation: the receiver is not a ") + T::kClassName + ".");
    T* self = T::Unwrap(receiver.As<Napi::Object>());
    return Guard<Failures>(env, [&] { return (self->*M)(info); });
  } catch (const Napi::Error& e) {
    ThrowIntoJavaScript(e);
  } catch (...) {
    try {
      ThrowIntoJavaScript(Napi::Error::New(env, Failures::kUnexpected));
    } catch (const Napi::Error&) {
      // Not even made: the environment is ending.
    }
  }
  return nullptr;
}

// The descriptor of an instance method: `name` on the prototype, with the
// default attributes, calling M through Dispatch.
template <typename Failures, typename T, MethodOf<T> M>
typename Napi::ObjectWrap<T>::PropertyDescriptor Method(const char* name) {
  napi_property_descriptor descriptor{};
  descriptor.utf8name = name;
  descriptor.method = Dispatch<Failures, T, M>;
  descriptor.attributes = napi_default;
  return typename Napi::ObjectWrap<T>::PropertyDescriptor(descriptor);
}

}  // namespace bexlon::nodeapi
