// The bookkeeping every notification backend keeps the same way: a window's
// interface-notice registrations and the registered window classes. Neither
// locks: the owner holds its own lock around each call (a window guards its
// registrations with the lock of its message queue).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Guid.h"
#include "platform/Types.h"

namespace bexlon::platform::devices {

// ERROR_CLASS_ALREADY_EXISTS, ERROR_CLASS_DOES_NOT_EXIST and
// ERROR_CANNOT_FIND_WND_CLASS.
inline constexpr Win32Error kClassAlreadyExists = 1410;
inline constexpr Win32Error kClassDoesNotExist = 1411;
inline constexpr Win32Error kCannotFindWindowClass = 1407;

// The interface classes one window is registered for, by notice handle.
class NoticeRegistrations {
 public:
  // A new registration for `interfaceClass`: its handle.
  std::uintptr_t Add(const Guid& interfaceClass);
  // kOk, or kInvalidHandle for a handle that is not registered.
  Win32Error Remove(std::uintptr_t handle);
  bool Wants(const Guid& interfaceClass) const;
  void Clear() { notices_.clear(); }

 private:
  std::vector<std::pair<std::uintptr_t, Guid>> notices_;
  std::uintptr_t nextHandle_ = 0x1000;
};

// The registered window classes, by name.
class WindowClasses {
 public:
  bool Exists(const std::string& className) const;
  // kOk, or kClassAlreadyExists.
  Win32Error Register(const std::string& className);
  // kOk, or kClassDoesNotExist.
  Win32Error Unregister(const std::string& className);

 private:
  std::vector<std::string> classes_;
};

}  // namespace bexlon::platform::devices
