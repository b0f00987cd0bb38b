// Device sets of the real Linux backend, taken from udev when a set is
// opened.
#include <libudev.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "platform/NoDestructor.h"
#include "platform/Text.h"
#include "platform/camera/linux/LinuxCameras.h"
#include "platform/hub/UsbHub.h"
#include "platform/usb/SnapshotSet.h"
#include "platform/usb/linux/LinuxUsbPlatform.h"
#include "platform/usb/linux/LinuxUsbSupport.h"

namespace bexlon::platform::usb::linuxusb {

namespace {

using linuxdev::UdevDevicePtr;
using linuxdev::UdevEnumeratePtr;

// One element of a snapshot: the interface path and the device's
// properties.
using Entry = SnapshotElement;

Entry MakeEntry(std::wstring path, const linuxdev::UsbDevice& device, const linuxdev::SharedSerials& shared) {
  return Entry{std::move(path), ToWireBytes(linuxdev::ContainerIdOf(device)),
               linuxdev::InstanceIdOf(device, shared)};
}

bool IsRootHub(const linuxdev::UsbDevice& device) { return device.sysName.rfind("usb", 0) == 0; }

std::uint8_t HexByte(const std::string& text) {
  if (text.empty() || text.size() > 2) return 0;
  return static_cast<std::uint8_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// Calls `visit` with each device of `subsystem` (and `devtype`, unless
// null; and whose attribute `attribute` is `value`, when given), in udev's
// order.
template <typename Visit>
void ForEach(udev* context, const char* subsystem, const char* devtype, Visit visit,
             const char* attribute = nullptr, const char* value = nullptr) {
  UdevEnumeratePtr enumerate(udev_enumerate_new(context));
  if (!enumerate) return;
  udev_enumerate_add_match_subsystem(enumerate.get(), subsystem);
  if (attribute != nullptr) udev_enumerate_add_match_sysattr(enumerate.get(), attribute, value);
  if (udev_enumerate_scan_devices(enumerate.get()) < 0) return;
  for (udev_list_entry* item = udev_enumerate_get_list_entry(enumerate.get()); item != nullptr;
       item = udev_list_entry_get_next(item)) {
    UdevDevicePtr device(udev_device_new_from_syspath(context, udev_list_entry_get_name(item)));
    if (!device) continue;
    if (devtype != nullptr) {
      const char* type = udev_device_get_devtype(device.get());
      if (type == nullptr || std::strcmp(type, devtype) != 0) continue;
    }
    visit(device.get());
  }
}

// A device is listed once it is set up (configured, and its driver bound
// after its interfaces were made and probed) and until its teardown begins
// (the kernel drops its configuration before it removes its interfaces):
// a set never shows a device with part of its interfaces, which the USB
// monitor would take for a changed connection.
bool SetUp(udev_device* node) {
  return udev_device_get_driver(node) != nullptr && ActiveConfiguration(node) != 0;
}

std::vector<Entry> UsbDevices(udev* context, bool rootHubs) {
  // Every present device counts for the serial numbers shared, listed or
  // not.
  std::vector<linuxdev::UsbDevice> present;
  std::vector<bool> listed;
  ForEach(context, "usb", "usb_device", [&](udev_device* node) {
    auto device = linuxdev::ReadUsbDevice(node);
    if (!device) return;
    listed.push_back(IsRootHub(*device) == rootHubs && (rootHubs || SetUp(node)));
    present.push_back(std::move(*device));
  });
  const linuxdev::SharedSerials shared = linuxdev::SharedSerials::Of(present);
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (!listed[i]) continue;
    const linuxdev::UsbDevice& device = present[i];
    entries.push_back(
        MakeEntry(rootHubs ? ControllerPath(device.sysName) : UsbDevicePath(device, shared), device, shared));
  }
  return entries;
}

// The USB device records of one set, read once per device.
class UsbDeviceRecords {
 public:
  const linuxdev::UsbDevice* Of(udev_device* node) {
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device");
    const char* path = usb != nullptr ? udev_device_get_syspath(usb) : nullptr;
    if (path == nullptr) return nullptr;
    auto found = records_.find(path);
    if (found == records_.end()) found = records_.emplace(path, linuxdev::ReadUsbDevice(usb)).first;
    return found->second ? &*found->second : nullptr;
  }

 private:
  std::map<std::string, std::optional<linuxdev::UsbDevice>> records_;
};

std::vector<Entry> HidInterfaces(udev* context) {
  std::vector<Entry> entries;
  UsbDeviceRecords records;
  const linuxdev::SharedSerials shared = linuxdev::SharedSerials::Read();
  ForEach(context, "hidraw", nullptr, [&](udev_device* node) {
    // Only HID interfaces of USB devices; the parents belong to `node`.
    udev_device* interface = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_interface");
    const linuxdev::UsbDevice* device = records.Of(node);
    const char* name = udev_device_get_sysname(node);
    if (interface == nullptr || device == nullptr || name == nullptr) return;
    const std::uint8_t number = HexByte(linuxdev::SysAttr(interface, "bInterfaceNumber"));
    entries.push_back(MakeEntry(HidInterfacePath(*device, number, name), *device, shared));
  });
  return entries;
}

// The maker's vendor-specific interfaces with a bulk endpoint in any of
// their settings.
std::vector<Entry> BulkInterfaces(udev* context) {
  std::vector<Entry> entries;
  UsbDeviceRecords records;
  const linuxdev::SharedSerials shared = linuxdev::SharedSerials::Read();
  std::map<std::string, std::optional<DeviceDescriptors>> descriptors;
  ForEach(
      context, "usb", "usb_interface",
      [&](udev_device* node) {
        const linuxdev::UsbDevice* device = records.Of(node);
        const char* name = udev_device_get_sysname(node);
        if (device == nullptr || name == nullptr || device->vendorId != kMakerVendorId) return;
        const std::uint8_t number = HexByte(linuxdev::SysAttr(node, "bInterfaceNumber"));
        auto found = descriptors.find(device->sysPath);
        if (found == descriptors.end())
          found = descriptors.emplace(device->sysPath, ReadDescriptors(*device, true)).first;
        if (!found->second) return;
        udev_device* usbDevice = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device");
        const ConfigurationDescriptor* configuration =
            found->second->Configuration(ActiveConfiguration(usbDevice));
        if (configuration == nullptr) return;
        const bool bulk = std::any_of(
            configuration->settings.begin(), configuration->settings.end(),
            [number](const InterfaceSetting& setting) {
              return setting.number == number &&
                     std::any_of(setting.endpoints.begin(), setting.endpoints.end(),
                                 [](const EndpointDescriptor& e) { return e.TransferType() == 2; });
            });
        if (bulk) entries.push_back(MakeEntry(BulkInterfacePath(*device, number, name), *device, shared));
      },
      "bInterfaceClass", "ff");
  return entries;
}

class LinuxDeviceEnumerator final : public DeviceEnumerator {
 public:
  std::unique_ptr<DeviceInterfaceSet> OpenPresentInterfaces(const Guid& interfaceClass,
                                                            Win32Error& error) override {
    const linuxdev::UdevPtr context = linuxdev::NewUdev();
    std::vector<Entry> entries;
    if (context) {
      if (interfaceClass == kUsbDeviceInterfaceClass) {
        entries = UsbDevices(context.get(), false);
      } else if (interfaceClass == kHidInterfaceClass) {
        entries = HidInterfaces(context.get());
      } else if (interfaceClass == kBulkInterfaceClass) {
        entries = BulkInterfaces(context.get());
      } else if (interfaceClass == hub::kHostControllerInterfaceClass) {
        entries = UsbDevices(context.get(), true);
      }
    }
    // Like the system's set of a class with no present member: empty.
    error = err::kOk;
    return std::make_unique<SnapshotSet<>>(std::move(entries), SnapshotListing::Interfaces);
  }

  std::unique_ptr<DeviceInterfaceSet> OpenPresentOfSetupClass(const Guid& setupClass,
                                                              Win32Error& error) override {
    return camera::linuxcam::OpenPresentOfSetupClass(setupClass, error);
  }
};

}  // namespace

DeviceEnumerator& Devices() {
  static platform::NoDestructor<LinuxDeviceEnumerator> enumerator;
  return *enumerator;
}

}  // namespace bexlon::platform::usb::linuxusb
