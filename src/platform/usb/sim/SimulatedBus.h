// A process-wide simulated USB bus: the first backend of the USB families.
//
// Tests plug and unplug simulated devices at run time. A device has HID
// collections (usage page, usage, report ids), an optional WinUSB bulk
// function (interfaces, alternate settings, pipes with packet sizes), a
// container id, vendor and product ids, a serial number and a fault plan.
// Frames written to a device are recorded and handed to the device's
// responder; the frames the responder returns become the device's next
// input reports (per HID collection) or bulk IN transfers.
//
// The bus also has a hub tree (controllers, root hubs, child hubs, ports with
// speeds) that answers the hub I/O controls, cameras (a device spec may carry
// a simulated camera), and listener windows that receive an arrival notice
// for every plug and a removal notice for every unplug.
//
// Threading: every member may be called from any thread. Responders run on
// the writing thread without any bus lock held, so a responder may call back
// into the bus (for example to unplug its own device). Unplugging wakes every
// blocked read and write on that device at once.
//
// Lifetime: the bus lives for the whole process. Handles opened on a device
// keep its state alive after an unplug (they then fail at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/NoDestructor.h"
#include "platform/camera/sim/SimCamera.h"
#include "platform/devices/ListenerRegistries.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::platform::usb::sim {

struct HidCollectionSpec {
  std::uint16_t usagePage = 0;
  std::uint16_t usage = 0;
  // Report ids the collection accepts in feature reports and interrupt
  // writes; empty accepts any.
  std::vector<std::uint8_t> reportIds;
};

struct PipeSpec {
  std::uint8_t pipeId = 0;  // bit 7 set: IN
  std::uint16_t maxPacketSize = 512;
  PipeType type = PipeType::Bulk;
};

struct AltSettingSpec {
  std::vector<PipeSpec> pipes;
};

struct BulkInterfaceSpec {
  std::vector<AltSettingSpec> settings;
};

// Interface 0 is the one the WinUSB path opens; interfaces 1.. are reached as
// associated interfaces.
struct BulkSpec {
  std::vector<BulkInterfaceSpec> interfaces;

  // One interface, one setting, bulk OUT 0x01 and IN 0x81 of `packetSize`.
  static BulkSpec Simple(std::uint16_t packetSize = 512);
};

enum class UsbSpeed { Low, Full, High, Super, SuperPlus };

// Where a device sits in the hub tree: a hub id (Bus::kRootHub is the first
// controller's root hub) and a port from 1.
struct PortSpec {
  std::uint32_t hub = 0;
  std::uint8_t port = 0;
};

// What the device's port answers, for tests of the hub walk.
struct HubFaults {
  // The serial-number string request fails.
  bool noSerialString = false;
  // Raw descriptor bytes returned instead of the real string descriptor
  // (after the 12-byte request header), and the byte count the driver
  // reports for the whole reply (default: header + these bytes).
  std::optional<std::vector<std::uint8_t>> stringDescriptor;
  std::optional<std::vector<std::uint8_t>> configDescriptor;
  // The connection-information request for the port fails.
  bool connectionInfoFails = false;
  // The port does not answer the V2 connection-information request (a
  // hub driver without it).
  bool connectionInfoV2Fails = false;
};

struct DeviceSpec {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::wstring serialNumber;
  Guid containerId;
  std::vector<HidCollectionSpec> hidCollections;
  std::optional<BulkSpec> bulk;
  UsbSpeed speed = UsbSpeed::High;
  // No port: the next free port of the root hub, in plug order.
  std::optional<PortSpec> port;
  HubFaults hubFaults;
  // A UVC function with its extension units.
  std::shared_ptr<camera::sim::Camera> camera;
  // Written frames are kept for Written(); a benchmark that sends millions
  // of frames turns it off.
  bool keepWritten = true;
  // The camera is the device itself rather than interface 0 of a composite
  // device: its instance id and its video-input path end in the serial
  // number.
  bool cameraIsWholeDevice = false;
};

struct NotificationFaults {
  bool registerClassFails = false;
  bool createWindowFails = false;
  // The n-th notice registration (from 0) fails.
  std::optional<std::size_t> registerNoticeFailsAt;
};

enum class TransferKind {
  SetFeature,    // HidD_SetFeature
  InterruptOut,  // HID interrupt write
  BulkOut,       // WinUSB pipe write
};

struct Transfer {
  TransferKind kind = TransferKind::SetFeature;
  // HID: the collection index; bulk: the OUT pipe id.
  std::size_t function = 0;
  std::vector<std::uint8_t> data;
};

// Answers one written frame with zero or more reply frames.
using Responder = std::function<std::vector<std::vector<std::uint8_t>>(const Transfer&)>;

// Per-device faults, one switch each.
struct FaultPlan {
  // Opening HID collection n fails with kAccessDenied.
  std::optional<std::size_t> hidOpenFailsAt;
  // Opening the WinUSB path fails with kAccessDenied.
  bool bulkOpenFails = false;
  // The device is unplugged when an open of one of its interfaces is
  // attempted: the interface vanished between enumeration and open.
  bool vanishOnOpen = false;
  // The container id property cannot be read.
  bool containerIdUnreadable = false;
  // Reads never receive anything. Replies are still queued, as many as a
  // real device's could be: a HID collection keeps its newest 64 input
  // reports, and a feature-report read made meanwhile keeps only the newest
  // one (a feature report holds one report); the bulk IN side keeps every
  // reply.
  bool readTimeout = false;
  // With readTimeout: a device that answers late rather than never. Once
  // this many reads have missed a reply that the device holds back (a read
  // that ends with nothing while a reply is queued), the hold lifts, and
  // later reads receive the held replies in order.
  std::optional<std::size_t> liftAfterReads;
  // A feature-report read with no reply queued gets the last report read
  // through its handle again instead of zeros: a device whose feature report
  // keeps its last reply until it has a new one.
  bool repeatLastReport = false;
  // Interrupt and pipe writes never complete.
  bool writeTimeout = false;
  // Every reply is cut to this many bytes.
  std::optional<std::size_t> shortReply;
  // Every reply has its bytes after the first inverted.
  bool corruptReply = false;
  // A read that waits this long unplugs the device (mid-transfer unplug).
  std::optional<std::uint32_t> unplugDuringReadAfterMs;
};

struct DeviceStats {
  std::size_t opens = 0;
  std::size_t pipeAborts = 0;
  std::size_t cancelledTransfers = 0;
  // A second read or write on one HID handle while one runs.
  std::size_t overlapViolations = 0;
  // Interrupt and pipe reads blocked right now, waiting for the device
  // (tests wait for one before they unplug the device under it).
  std::size_t waitingReads = 0;
};

struct DeviceState;
class SimWindow;

class Bus final : public UsbPlatform,
                  private DeviceEnumerator,
                  private HidBackend,
                  private WinUsbBackend,
                  private devices::NotificationBackend,
                  private hub::UsbHubBackend,
                  private camera::CameraBackend {
 public:
  using DeviceId = std::uint32_t;
  using HubId = std::uint32_t;
  static constexpr HubId kRootHub = 1;
  static constexpr std::uint8_t kRootPorts = 8;

  static Bus& Instance();

  DeviceEnumerator& Devices() override { return *this; }
  HidBackend& Hid() override { return *this; }
  WinUsbBackend& WinUsb() override { return *this; }
  devices::NotificationBackend& Notifications() override { return *this; }
  hub::UsbHubBackend& Hubs() override { return *this; }
  camera::CameraBackend& Cameras() override { return *this; }

  // Plugs a device; returns its id (never 0).
  DeviceId Plug(DeviceSpec spec, Responder responder = {});
  // Unplugs a device: its interfaces leave the bus and every blocked
  // transfer on it returns at once. False for an unknown or absent device.
  bool Unplug(DeviceId id);
  // Unplugs every device and takes the hub tree back to one controller
  // whose root hub has kRootPorts ports.
  void UnplugAll();

  // Hub tree. A new controller has a root hub of `ports` ports; a hub is
  // attached to a port of a parent hub. Ids are never 0.
  HubId AddController(std::uint8_t ports);
  HubId AddHub(HubId parent, std::uint8_t port, std::uint8_t ports);
  // The hub's node-connection name cannot be read.
  void SetHubNameUnreadable(HubId hub);

  // Listener windows.
  void SetNotificationFaults(NotificationFaults faults);
  // Posts a WM_DEVICECHANGE to every window registered for
  // `interfaceClass` (header type 0: a notice without a header reaches
  // every window).
  void PostDeviceChange(std::uintptr_t event, std::uint32_t headerDeviceType, const Guid& interfaceClass,
                        const std::wstring& path = {});
  // Windows alive now (not destroyed).
  std::size_t LiveWindows() const;

  void SetResponder(DeviceId id, Responder responder);
  void SetFaults(DeviceId id, FaultPlan faults);
  // Queues a reply as if the responder had produced it: for a HID
  // collection (`function` = collection index) or the bulk IN side
  // (`bulk` true).
  void QueueReply(DeviceId id, bool bulk, std::size_t function, std::vector<std::uint8_t> bytes);

  // Every frame written to the device, in order.
  std::vector<Transfer> Written(DeviceId id) const;
  DeviceStats Stats(DeviceId id) const;
  bool IsPresent(DeviceId id) const;

  // Interface paths, as the enumeration gives them.
  std::wstring HidPath(DeviceId id, std::size_t collection) const;
  std::wstring BulkPath(DeviceId id) const;

  // A copy of every present device's spec, in plug order.
  std::vector<std::pair<DeviceId, DeviceSpec>> PresentSpecs() const;

  // Called after every plug and unplug with the device's spec, on the
  // thread that plugs or unplugs, with no bus lock held. One observer (the
  // simulated audio endpoints follow their devices this way); an empty
  // function removes it.
  using PresenceObserver = std::function<void(const DeviceSpec& spec, bool present)>;
  void SetPresenceObserver(PresenceObserver observer);

 private:
  friend class NoDestructor<Bus>;
  Bus() = default;

  std::unique_ptr<DeviceInterfaceSet> OpenPresentOfSetupClass(const Guid& setupClass,
                                                              Win32Error& error) override;
  bool ClassExists(const std::string& className) override;
  Win32Error RegisterWindowClass(const std::string& className) override;
  Win32Error UnregisterWindowClass(const std::string& className) override;
  std::shared_ptr<devices::MessageWindow> CreateListenerWindow(const std::string& className,
                                                               Win32Error& error) override;
  std::shared_ptr<hub::UsbNode> OpenNode(const std::wstring& path, Win32Error& error) override;
  HResult EnumerateVideoInputs(std::vector<std::shared_ptr<camera::VideoInput>>& out) override;
  void NotifyDevice(const DeviceSpec& spec, std::uintptr_t event);
  void NotifyPresence(const DeviceSpec& spec, bool present);
  void ResetHubTree();

  std::unique_ptr<DeviceInterfaceSet> OpenPresentInterfaces(const Guid& interfaceClass,
                                                            Win32Error& error) override;
  std::shared_ptr<HidDevice> Open(const std::wstring& path, Win32Error& error) override;
  std::shared_ptr<DeviceFile> OpenPath(const std::wstring& path, std::uint32_t access, std::uint32_t flags,
                                       Win32Error& error) override;
  std::shared_ptr<WinUsbInterface> Initialize(const std::shared_ptr<DeviceFile>& file,
                                              Win32Error& error) override;

  std::shared_ptr<DeviceState> Find(DeviceId id) const;
  // Resolves a path to its device and function; applies the open faults.
  std::shared_ptr<DeviceState> Resolve(const std::wstring& path, bool bulk, std::size_t& function,
                                       Win32Error& error);

  mutable std::mutex mutex_;
  DeviceId nextId_ = 1;
  // Plugged devices in plug order; unplugged ones are removed.
  std::map<DeviceId, std::shared_ptr<DeviceState>> devices_;
  // Every device ever plugged, for Written/Stats after an unplug.
  std::map<DeviceId, std::shared_ptr<DeviceState>> history_;

  // Hub tree, windows and classes: guarded by `sideMutex_` (never held
  // together with `mutex_`).
  struct HubNode {
    HubId parent = 0;  // 0: a root hub
    std::uint8_t parentPort = 0;
    std::uint8_t ports = 0;
    std::uint32_t controller = 0;
    bool nameUnreadable = false;
  };
  mutable std::mutex sideMutex_;
  std::map<HubId, HubNode> hubs_{{kRootHub, HubNode{0, 0, kRootPorts, 0, false}}};
  std::vector<HubId> controllers_{kRootHub};
  HubId nextHub_ = kRootHub + 1;
  NotificationFaults notificationFaults_;
  std::size_t noticeRegistrations_ = 0;
  devices::WindowClasses classes_;
  std::vector<std::weak_ptr<SimWindow>> windows_;
  PresenceObserver presenceObserver_;

  friend class SimHubNode;
  friend class SimWindow;
};

// Path of the n-th host controller (its interface path).
std::wstring ControllerPath(std::size_t controller);

}  // namespace bexlon::platform::usb::sim
