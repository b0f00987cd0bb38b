// The USB monitor: finds the maker's USB devices and reports their arrival
// and removal.
//
// A listener thread owns a hidden window registered for the arrival and
// removal notices of the USB device interface class and the maker's WinUSB
// interface class; each such notice schedules a debounced refresh on the
// monitor's job queue. Once the notices are registered, a monitor whose owner
// has set the known list (from its own enumeration before Start) schedules
// one refresh, so a device that arrived before the monitor listened is still
// reported. The enumeration lists the present USB devices whose vendor and
// product ids are in the product filter, each as a UsbConnection<Guid>
// carrying its HID, UVC and bulk channels and its port speed from the
// hub-tree walk.
//
// Threading: the listener thread runs the window's message loop and only
// queues refreshes. EnumerateConnections runs on the job-queue worker (and
// once on the owner's thread before Start). The window handle and the notice
// registrations are guarded by `listenerMutex_`, so the destructor and the
// listener never race on them; each monitor's window delivers its messages
// to that monitor only.
//
// Lifetime: Shutdown, which the destructor calls first (and a derived
// monitor's destructor before it), stops the job queue, unregisters the
// notices, closes the window and joins the listener, before anything is
// released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/physical/ConnectionMonitor.h"
#include "platform/Guid.h"
#include "platform/devices/DeviceNotifications.h"

namespace bexlon::network::physical {

template <typename Id>
class UsbConnection;

// A USB device found by the monitor, named by its container id as braced
// lower-case text.
template <>
class UsbConnection<platform::Guid> : public Connection {
 public:
  UsbConnection(const platform::Guid& containerId, int vendorId, int productId, std::wstring serialNumber,
                int speed);
  ~UsbConnection() override = default;

  // HID channels, then UVC channels, then bulk channels of the container.
  std::vector<std::shared_ptr<transport::Channel>> GetChannels() override;

  platform::Guid containerId;
  std::int32_t vendorId;
  std::int32_t productId;
  std::wstring serialNumber;
  // 0 unknown, 1 low, 2 full, 3 high, 4 super, 5 super speed plus.
  std::int32_t speed;
};

class WindowsUsbConnectionMonitor : public BaseUsbConnectionMonitor {
 public:
  explicit WindowsUsbConnectionMonitor(std::vector<ProductFilter> filters,
                                       std::chrono::milliseconds debounce = kDefaultDebounce);
  ~WindowsUsbConnectionMonitor() override;

  // Starts the listener thread and returns.
  void Run() override;
  std::vector<std::shared_ptr<Connection>> EnumerateConnections() override;

  // The listener thread's body; its exit code (0, 1 after a set-up
  // failure, or the class unregistration's error).
  std::uint32_t ListenerThread();
  // Handles one window message; always 1.
  std::intptr_t WindowProc(const platform::devices::WindowMessage& message);

  // Exit code of the listener thread once it has ended, else -1.
  std::int64_t ListenerExitCode() const { return listenerExitCode_.load(); }

 protected:
  // Stops the job queue, then ends the listener. Idempotent.
  void Shutdown() override;

 private:
  std::mutex listenerMutex_;
  std::shared_ptr<platform::devices::MessageWindow> window_;  // guarded
  bool running_ = true;                                       // guarded
  std::vector<std::uintptr_t> notifications_;                 // guarded
  const std::vector<platform::Guid> interfaceClasses_;
  std::thread listenerThread_;
  std::atomic<std::int64_t> listenerExitCode_{-1};
};

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case.
std::wstring GuidToWideString(const platform::Guid& guid);
// Takes 16 property bytes (Windows memory layout) as a GUID through its
// canonical text; false leaves `out` as it was.
bool PropertyBytesToGuid(const std::uint8_t* bytes, platform::Guid& out);

}  // namespace bexlon::network::physical
