/*
 * Packs a device into a tagged External and unpacks it again, either as an owned share or as a
 * bare address. The tag is the only thing that tells the two kinds apart, so the matching Is
 * function must be asked before the pointer is read.
 */
#include "DeviceHandle.h"

#include <utility>

namespace bexlon::addon {
namespace {

const napi_type_tag kHandleTag = {0x6865786c696e6b68ull, 0x616e646c65000001ull};
const napi_type_tag kAddressTag = {0x6865786c696e6b61ull, 0x6464726573730001ull};

struct Holder {
  std::shared_ptr<Device> device;
};

bool HasTag(const Napi::Value& value, const napi_type_tag& tag) {
  return value.IsExternal() && value.As<Napi::External<void>>().CheckTypeTag(&tag);
}

}  // namespace

Napi::Value MakeDeviceHandle(Napi::Env env, const std::shared_ptr<Device>& device) {
  auto* holder = new Holder{device};
  Napi::External<Holder> handle;
  try {
    handle = Napi::External<Holder>::New(env, holder, [](Napi::Env, Holder* held) { delete held; });
  } catch (...) {
    // When New throws, no finalizer has been attached, so the holder must be freed here; after
    // success the finalizer alone deletes it.
    delete holder;
    throw;
  }
  handle.TypeTag(&kHandleTag);
  return handle;
}

bool IsDeviceHandle(const Napi::Value& value) { return HasTag(value, kHandleTag); }

std::shared_ptr<Device> TakeDeviceHandle(const Napi::Value& value) {
  return std::move(value.As<Napi::External<Holder>>().Data()->device);
}

Napi::Value MakeDeviceAddress(Napi::Env env, Device* device) {
  // No finalizer is given, so collecting this External leaves the device untouched.
  auto address = Napi::External<Device>::New(env, device);
  address.TypeTag(&kAddressTag);
  return address;
}

bool IsDeviceAddress(const Napi::Value& value) { return HasTag(value, kAddressTag); }

Device* ReadDeviceAddress(const Napi::Value& value) { return value.As<Napi::External<Device>>().Data(); }

}  // namespace bexlon::addon
