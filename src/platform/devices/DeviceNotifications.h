// Device-change notifications (the hidden-window family).
//
// A listener creates a message-only window of a registered class, registers
// it for the arrival and removal notices of device-interface classes and
// pulls the window's messages one at a time, the way a Windows message loop
// does. Values keep their Windows meaning (message numbers, DBT_ codes, the
// broadcast header's device type).
//
// Threading: a window is used by the thread that created it, except
// PostClose, which any thread may call (it only queues WM_CLOSE). Class
// registration is safe from any thread.
//
// Lifetime: a window lives until Destroy(); after that GetMessage returns 0
// and posts fail. Dropping the last reference also destroys it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Guid.h"
#include "platform/Types.h"

namespace bexlon::platform::devices {

inline constexpr std::uint32_t kWmClose = 0x0010;
inline constexpr std::uint32_t kWmDeviceChange = 0x0219;
inline constexpr std::uintptr_t kDbtDeviceArrival = 0x8000;
inline constexpr std::uintptr_t kDbtDeviceRemoveComplete = 0x8004;
inline constexpr std::uint32_t kDbtDevtypDeviceInterface = 5;
inline constexpr std::uint32_t kDbtDevtypHandle = 6;

// One message taken from a window's queue. A WM_DEVICECHANGE notice carries
// its broadcast header's device type (0 when the notice has no header) and,
// for interface notices, the interface class and device path.
struct WindowMessage {
  std::uint32_t message = 0;
  std::uintptr_t wParam = 0;
  std::uint32_t headerDeviceType = 0;
  Guid interfaceClass;
  std::wstring devicePath;
};

class MessageWindow {
 public:
  virtual ~MessageWindow() = default;
  // RegisterDeviceNotification for one device-interface class; `handle`
  // is never 0 on success.
  virtual Win32Error RegisterInterfaceNotice(const Guid& interfaceClass, std::uintptr_t& handle) = 0;
  virtual Win32Error UnregisterNotice(std::uintptr_t handle) = 0;
  // Waits for the next message: 1 with `out` filled, 0 once the window is
  // destroyed, -1 on failure.
  virtual int GetMessage(WindowMessage& out) = 0;
  // PostMessage(WM_CLOSE, 0, 0); false once the window is destroyed.
  virtual bool PostClose() = 0;
  virtual void Destroy() = 0;
};

class NotificationBackend {
 public:
  virtual ~NotificationBackend() = default;
  // GetClassInfoA: true when a window class of this name exists.
  virtual bool ClassExists(const std::string& className) = 0;
  virtual Win32Error RegisterWindowClass(const std::string& className) = 0;
  virtual Win32Error UnregisterWindowClass(const std::string& className) = 0;
  // CreateWindowExA of a hidden, size-less window of a registered class.
  virtual std::shared_ptr<MessageWindow> CreateListenerWindow(const std::string& className,
                                                              Win32Error& error) = 0;
};

}  // namespace bexlon::platform::devices
