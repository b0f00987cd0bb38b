/*
 * Turns Windows device notices into refreshes and builds the list of connections a refresh
 * compares. A listener thread creates a window, registers for two interface classes and pumps
 * messages; a matching notice only schedules a refresh. The enumeration filters present interfaces
 * by the ids in their paths, then reads container and instance ids and walks the hubs for the
 * speed. The listener and the shutdown share the window, the notice handles and a running flag
 * under one mutex, and the shutdown must stop the job queue before it ends the listener.
 */
#include "network/physical/UsbMonitor.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/StringConversion.h"
#include "Utilities/logging/Diagnostics.h"
#include "network/physical/HubWalk.h"
#include "network/transport/BulkChannel.h"
#include "network/transport/HidChannel.h"
#include "network/transport/UvcChannel.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::network::physical {

namespace devices = platform::devices;
namespace usb = platform::usb;
namespace err = platform::err;
using platform::Guid;
using platform::Win32Error;

namespace {

// "<call>() failed [Error: <hex>]" on the diagnostics sink.
void ReportFailure(const char* call, std::uint32_t error) {
  char text[96];
  std::snprintf(text, sizeof text, "%s() failed [Error: %x]\r\n", call, static_cast<unsigned>(error));
  utilities::logging::WriteDiagnostic(text);
}

constexpr std::size_t kContainerIdBufferBytes = 120;
constexpr std::size_t kInstanceIdBufferBytes = 256;
// Bound on the interfaces of one set.
constexpr std::uint32_t kMaxInterfaces = 65536;

// The values written as four lower-case hexadecimal digits right after each
// `tag` ("vid_", "pid_") in an interface path, as a filter's pair is written
// there.
std::vector<std::uint32_t> IdsAfter(const std::wstring& path, const std::wstring& tag) {
  std::vector<std::uint32_t> ids;
  // The search resumes one character after each hit, so a path with several tags gives several
  // ids. "vid_12ab" gives 0x12ab, which is 4779; an upper-case digit disqualifies that hit only.
  for (std::size_t at = path.find(tag); at != std::wstring::npos; at = path.find(tag, at + 1)) {
    const std::size_t first = at + tag.size();
    // Later hits would lie even closer to the end of the path, so none of them could have four
    // digits either.
    if (first + 4 > path.size()) break;
    std::uint32_t id = 0;
    bool hex = true;
    for (std::size_t i = first; i < first + 4 && hex; ++i) {
      const wchar_t c = path[i];
      hex = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
      id = id * 16 + static_cast<std::uint32_t>(c <= L'9' ? c - L'0' : c - L'a' + 10);
    }
    if (hex) ids.push_back(id);
  }
  return ids;
}

}  // namespace

std::wstring GuidToWideString(const Guid& guid) { return platform::GuidToWideString(guid); }

// There is no length parameter: the caller must check that 16 bytes are present, as
// EnumerateConnections does with raw.size().
bool PropertyBytesToGuid(const std::uint8_t* bytes, Guid& out) {
  if (bytes == nullptr) return false;
  const std::string text = platform::GuidToString(platform::FromWireBytes(bytes));
  Guid parsed;
  if (platform::ParseGuidString(text, parsed) != platform::hr::kOk) return false;
  out = parsed;
  return true;
}

UsbConnection<Guid>::UsbConnection(const Guid& container, int vendor, int product, std::wstring serial,
                                   int portSpeed)
    : containerId(container),
      vendorId(vendor),
      productId(product),
      serialNumber(std::move(serial)),
      speed(portSpeed) {
  name_ = physical::GuidToWideString(containerId);
  type_ = static_cast<std::int32_t>(ConnectionType::Usb);
  RefreshChannels();
}

std::vector<std::shared_ptr<transport::Channel>> UsbConnection<Guid>::GetChannels() {
  std::vector<std::shared_ptr<transport::Channel>> channels = transport::GetHidChannelList(containerId);
  for (auto& channel : transport::GetUvcChannelList(containerId)) channels.push_back(std::move(channel));
  for (auto& channel : transport::GetBulkChannelList(containerId)) channels.push_back(std::move(channel));
  return channels;
}

// The listener registers for both classes, whereas EnumerateConnections opens only the USB device
// class; a notice from either one leads to the same enumeration.
WindowsUsbConnectionMonitor::WindowsUsbConnectionMonitor(std::vector<ProductFilter> filters,
                                                         std::chrono::milliseconds debounce)
    : BaseUsbConnectionMonitor(std::move(filters), debounce),
      interfaceClasses_{usb::kUsbDeviceInterfaceClass, usb::kBulkInterfaceClass} {}

WindowsUsbConnectionMonitor::~WindowsUsbConnectionMonitor() { Shutdown(); }

void WindowsUsbConnectionMonitor::Shutdown() {
  // The job queue first: no refresh (which calls EnumerateConnections) and
  // no Run outlives this object.
  BaseUsbConnectionMonitor::Shutdown();
  // Then the listener, which calls into this object (ScheduleRefresh) until
  // it has ended: joined here, it ends before a derived monitor's destructor
  // that calls Shutdown() first goes on, not while that part of the object
  // is being destroyed.
  std::shared_ptr<devices::MessageWindow> window;
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    for (std::uintptr_t handle : notifications_) {
      if (window_) window_->UnregisterNotice(handle);
    }
    notifications_.clear();
    // Set under the lock that the listener holds while it publishes its window. Either the
    // listener sees false and destroys the window itself, or window_ is already set and gets the
    // close message below.
    running_ = false;
    window = window_;
  }
  // The lock is released before the join because the listener takes it on each turn of its loop
  // and again on its way out; joining while holding it would deadlock. A second call finds no
  // handles and no joinable thread.
  if (window) window->PostClose();
  if (listenerThread_.joinable()) listenerThread_.join();
}

void WindowsUsbConnectionMonitor::Run() {
  if (listenerThread_.joinable()) return;
  // The unsigned 32-bit result is widened to 64 bits, so no exit code can be confused with the
  // initial -1.
  listenerThread_ = std::thread([this] { listenerExitCode_ = ListenerThread(); });
}

std::uint32_t WindowsUsbConnectionMonitor::ListenerThread() {
  char className[64];
  // The object's address keeps the class names of monitors that exist at the same time apart, so
  // one monitor can unregister its class without touching another's.
  std::snprintf(className, sizeof className, "ListenerThreadUsbDetection_%p", static_cast<void*>(this));
  auto& notices = usb::Usb().Notifications();
  if (!notices.ClassExists(className)) {
    const Win32Error error = notices.RegisterWindowClass(className);
    if (error != err::kOk) {
      ReportFailure("RegisterClassA", error);
      return 1;
    }
  }
  Win32Error error = err::kOk;
  std::shared_ptr<devices::MessageWindow> window = notices.CreateListenerWindow(className, error);
  if (!window) {
    ReportFailure("CreateWindowExA", error);
    notices.UnregisterWindowClass(className);
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    if (!running_) {
      // The monitor is being destroyed: nobody would close the window.
      window->Destroy();
      notices.UnregisterWindowClass(className);
      return 0;
    }
    // The window and its registrations are published in one locked step, so Shutdown sees either
    // none of them or the complete set.
    window_ = window;
    for (const Guid& interfaceClass : interfaceClasses_) {
      std::uintptr_t handle = 0;
      error = window->RegisterInterfaceNotice(interfaceClass, handle);
      if (error != err::kOk) {
        ReportFailure("RegisterDeviceNotificationA", error);
        // When the second class fails, notifications_ holds the first one's handle. It is undone
        // before the window is destroyed, and both members are emptied so that Shutdown finds
        // nothing to release.
        for (std::uintptr_t registered : notifications_) window->UnregisterNotice(registered);
        notifications_.clear();
        window_.reset();
        window->Destroy();
        notices.UnregisterWindowClass(className);
        return 1;
      }
      notifications_.push_back(handle);
    }
  }
  SignalListening();
  // The owner enumerated before Start, and a device that arrived between
  // that enumeration and the registrations above sent its notice to no
  // window. One refresh now compares the bus with the owner's list, so such
  // a device is reported; one already known is not reported again.
  if (KnownListSet()) ScheduleRefresh();
  devices::WindowMessage message;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(listenerMutex_);
      // Checked before each wait, so a shutdown that began while a message was being handled ends
      // the loop without another GetMessage call.
      if (!running_) break;
    }
    const int got = window->GetMessage(message);
    if (got == 0 || got == -1) break;
    WindowProc(message);
  }
  {
    std::lock_guard<std::mutex> lock(listenerMutex_);
    // Cleared before the window is destroyed: a Shutdown that comes later finds null and skips
    // both the unregistering and the close.
    window_.reset();
  }
  window->Destroy();
  return notices.UnregisterWindowClass(className);
}

std::intptr_t WindowsUsbConnectionMonitor::WindowProc(const devices::WindowMessage& message) {
  // Other device changes, and notices about anything but a device interface, are ignored. No
  // device is identified here, since the refresh enumerates the whole bus again.
  if (message.message == devices::kWmDeviceChange &&
      (message.wParam == devices::kDbtDeviceArrival || message.wParam == devices::kDbtDeviceRemoveComplete) &&
      message.headerDeviceType == devices::kDbtDevtypDeviceInterface) {
    ScheduleRefresh();
  } else if (message.message == devices::kWmClose) {
    std::shared_ptr<devices::MessageWindow> window;
    {
      std::lock_guard<std::mutex> lock(listenerMutex_);
      // The shared pointer is copied so that Destroy runs with the mutex released and the window
      // stays alive during the call.
      window = window_;
    }
    if (window) window->Destroy();
  }
  return 1;
}

// Errors on single interfaces mostly skip that interface, so one unreadable device does not hide
// the others. If the set cannot be opened, the result is an empty list.
std::vector<std::shared_ptr<Connection>> WindowsUsbConnectionMonitor::EnumerateConnections() {
  std::vector<std::shared_ptr<Connection>> found;
  Win32Error error = err::kOk;
  auto set = usb::Usb().Devices().OpenPresentInterfaces(usb::kUsbDeviceInterfaceClass, error);
  if (!set) return found;
  for (std::uint32_t index = 0; index < kMaxInterfaces; ++index) {
    error = set->InterfaceAt(index);
    if (error == err::kNoMoreItems) break;
    if (error != err::kOk) continue;
    std::size_t detailSize = 0;
    error = set->InterfaceDetailSize(index, detailSize);
    // A size query made without a buffer normally ends in the insufficient-buffer error, so that
    // code counts as success as long as a size came back.
    if ((error != err::kOk && error != err::kInsufficientBuffer) || detailSize == 0) continue;
    std::wstring path;
    if (set->InterfacePath(index, path) != err::kOk) continue;

    // The pair the path names, when the filter holds it: looked up, not
    // searched for, so that a long filter costs nothing per interface.
    std::optional<ProductFilter> match;
    for (const std::uint32_t vendorId : IdsAfter(path, L"vid_")) {
      for (const std::uint32_t productId : IdsAfter(path, L"pid_")) {
        // The first accepted pair in path order wins. Vendor and product ids are tried in every
        // combination, since they are collected separately.
        if (!match && Accepts(ProductFilter{vendorId, productId})) match = ProductFilter{vendorId, productId};
      }
    }
    if (!match) continue;
    // Unlike the skips above, a failure here ends the enumeration and returns the devices found so
    // far.
    if (set->DeviceAt(index) != err::kOk) break;

    std::vector<std::uint8_t> raw;
    if (set->ReadProperty(index, usb::DeviceProperty::ContainerId, kContainerIdBufferBytes, raw) !=
        err::kOk) {
      continue;
    }
    Guid containerId;
    if (raw.size() >= platform::kGuidWireSize) PropertyBytesToGuid(raw.data(), containerId);

    const auto vendorId = static_cast<int>(match->vendorId);
    const auto productId = static_cast<int>(match->productId);
    raw.clear();
    std::shared_ptr<Connection> connection;
    if (set->ReadProperty(index, usb::DeviceProperty::InstanceId, kInstanceIdBufferBytes, raw) == err::kOk) {
      const std::wstring instanceId = utilities::Utf16LeToWide(raw);
      const auto cut = instanceId.find_last_of(L"\\/");
      // Keeps what follows the last separator: "USB\VID_12AB&PID_0001\A1B2" gives "A1B2". An id
      // without a separator is used whole.
      std::wstring serial = cut == std::wstring::npos ? instanceId : instanceId.substr(cut + 1);
      std::int32_t speed = 0;
      // The walk calls back on this thread before it returns, so capturing the local by reference
      // is valid. The speed stays 0, unknown, when the device is not found or reports no known
      // speed.
      FindUsbDevice(vendorId, productId, serial,
                    [&speed](const BexlonUsbDeviceInfo& info) { SpeedFromDeviceInfo(info, speed); });
      connection =
          std::make_shared<UsbConnection<Guid>>(containerId, vendorId, productId, std::move(serial), speed);
    } else {
      // Without an instance id there is no serial to match in the hub walk, so the device is still
      // listed, with an empty serial and unknown speed.
      connection = std::make_shared<UsbConnection<Guid>>(containerId, vendorId, productId, std::wstring(), 0);
    }
    found.push_back(std::move(connection));
  }
  return found;
}

}  // namespace bexlon::network::physical
