/*
 * Keeps two small lists and searches them linearly: notice registrations by handle or interface
 * class, window classes by exact name. A failed removal or a duplicate class name returns an error
 * code and changes nothing.
 */
#include "platform/devices/ListenerRegistries.h"

#include <algorithm>

namespace bexlon::platform::devices {

std::uintptr_t NoticeRegistrations::Add(const Guid& interfaceClass) {
  const std::uintptr_t handle = nextHandle_;
  // Not wound back by Remove or Clear, so a stale handle does not match a newer registration:
  // 0x1000, then 0x1004.
  nextHandle_ += 4;
  notices_.emplace_back(handle, interfaceClass);
  return handle;
}

Win32Error NoticeRegistrations::Remove(std::uintptr_t handle) {
  auto it = std::find_if(notices_.begin(), notices_.end(), [&](const auto& n) { return n.first == handle; });
  if (it == notices_.end()) return err::kInvalidHandle;
  notices_.erase(it);
  return err::kOk;
}

bool NoticeRegistrations::Wants(const Guid& interfaceClass) const {
  // A class added twice has two handles and stays wanted until both are removed.
  return std::any_of(notices_.begin(), notices_.end(),
                     [&](const auto& n) { return n.second == interfaceClass; });
}

bool WindowClasses::Exists(const std::string& className) const {
  return std::find(classes_.begin(), classes_.end(), className) != classes_.end();
}

Win32Error WindowClasses::Register(const std::string& className) {
  if (Exists(className)) return kClassAlreadyExists;
  classes_.push_back(className);
  return err::kOk;
}

Win32Error WindowClasses::Unregister(const std::string& className) {
  auto it = std::find(classes_.begin(), classes_.end(), className);
  if (it == classes_.end()) return kClassDoesNotExist;
  classes_.erase(it);
  return err::kOk;
}

}  // namespace bexlon::platform::devices
