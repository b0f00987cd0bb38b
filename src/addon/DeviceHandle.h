// The Externals through which native code hands a device to the
// constructors of the native-only classes.
//
// - The device handle (device wrapper): owns a share of the device until
//   the wrapper's constructor takes it (TakeDeviceHandle), so that the
//   device's lifetime never waits for the collector (a handle not taken
//   releases its share in its finaliser).
// - The device address (emitters and the objects a device starts): the
//   plain address; whoever makes it keeps the device alive.
// Both carry a type tag, so an External of any other origin is refused.
//
// Threading: the JavaScript thread only.
#pragma once

#include <napi.h>

#include <memory>

namespace bexlon {
class Device;
}

namespace bexlon::addon {

Napi::Value MakeDeviceHandle(Napi::Env env, const std::shared_ptr<Device>& device);
bool IsDeviceHandle(const Napi::Value& value);
// Moves the share out of the handle (null once taken); call only after
// IsDeviceHandle.
std::shared_ptr<Device> TakeDeviceHandle(const Napi::Value& value);

Napi::Value MakeDeviceAddress(Napi::Env env, Device* device);
bool IsDeviceAddress(const Napi::Value& value);
// The address; call only after IsDeviceAddress.
Device* ReadDeviceAddress(const Napi::Value& value);

}  // namespace bexlon::addon
