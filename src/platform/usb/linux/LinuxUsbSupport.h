// Pieces the real Linux USB backends share: the Windows-shaped interface
// paths and hub names they hand out and map back to sysfs, the opening of
// device nodes with the permission notice and the check that a node still
// belongs to the device it was listed for, errno to Win32 error numbers, and
// reading a USB device's descriptors from sysfs.
//
// Path forms (lower case, as Windows writes interface paths):
//   USB device     \\?\usb#vid_5c93&pid_0002#<serial>#{a5dcbf10-...}
//   HID interface  \\?\hid#vid_5c93&pid_0002&mi_01#hidraw3&1-2.3&7#{4d1e55b2-...}
//   bulk interface \\?\usb#vid_5c93&pid_0002&mi_04#1-2.3:1.4&7#{4f1b7c2e-...}
//   host controller\\?\pci#usb_host#usb1#{3abf6f2d-...}
// and the hub names the hub I/O controls return (opened as "\\.\" + name):
//   root hub       USB#ROOT_HUB#usb1#{f18a0e88-...}
//   hub            USB#VID_2109&PID_2817#1-2#{f18a0e88-...}
// The part before "#{" is the node's key: the kernel names (sysfs) that lead
// back to the node, checked again when the path is opened. An interface's
// key ends in the device number the kernel gave that plug of its USB device
// ("&7"): with the port ("1-2.3") and the ids of the path it names the very
// plug that was listed. A device unplugged and another (or the same) plugged
// into that port often gets the hidraw names and always the interface names
// of the one before, and almost always a new device number: the kernel
// counts each bus's device numbers up, and they wrap after 127 plugs on the
// bus (a device with the same ids plugged into the same port as the count
// comes round to the listed number again passes for the listed plug). A
// path listed before names nothing then, and opening it fails as for a
// device that is gone.
//
// Threading: pure functions, except OpenDeviceNode, OpenListedNode and
// NextHandleValue (thread-safe).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Types.h"
#include "platform/linux/NodeAccess.h"
#include "platform/linux/Udev.h"
#include "platform/usb/linux/UsbDescriptors.h"

namespace bexlon::platform::usb::linuxusb {

using linuxdev::kMakerVendorId;

// A USB device's path, from its instance id (linuxdev::InstanceIdOf).
std::wstring UsbDevicePath(const linuxdev::UsbDevice& device, const linuxdev::SharedSerials& shared);
std::wstring HidInterfacePath(const linuxdev::UsbDevice& device, std::uint8_t interfaceNumber,
                              const std::string& hidrawName);
std::wstring BulkInterfacePath(const linuxdev::UsbDevice& device, std::uint8_t interfaceNumber,
                               const std::string& interfaceName);
std::wstring ControllerPath(const std::string& rootHubName);
std::wstring HubName(const linuxdev::UsbDevice& hub);

// The key of a path or hub name (the text before "#{" back to the previous
// '#'), when it is made only of the characters kernel names use here.
std::optional<std::string> PathKey(const std::wstring& path);

// The plug an interface path was listed from, as the path names it: the
// node or interface name ("hidraw3", "1-2.3:1.4"), the kernel name of its
// USB device ("1-2.3"), the device number of that plug and the ids.
struct ListedInterface {
  std::string name;
  std::string deviceName;
  std::uint8_t deviceNumber = 0;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
};
// Nullopt for a path that is not an interface path of these forms.
std::optional<ListedInterface> ListedInterfaceOf(const std::wstring& path);
// Whether `device`, read now, is the plug `listed` names: the same port,
// ids and device number.
bool IsListedPlug(const linuxdev::UsbDevice& device, const ListedInterface& listed);

// A device node opened for a listed interface, and the record of its USB
// device.
struct OpenedNode {
  int fd = -1;
  std::string devNode;
  linuxdev::UsbDevice device;
};
// Opens the device node of the udev device `sysName` of `subsystem` (a
// hidraw node, or the usb_device whose node is its usbfs node) when it
// belongs to the plug `listed` names. Before the open, sysfs must show the
// node under that plug; after it, the open file must be the node of the
// device number sysfs gave (linuxdev::OpenedNodeIs), and sysfs must still
// show the same plug (linuxdev::SamePlug) with that number. On a mismatch
// the node is closed unasked, or not opened at all, and the error is
// kFileNotFound, as for a device that is gone; the other failures are
// OpenDeviceNode's.
std::optional<OpenedNode> OpenListedNode(const char* subsystem, const std::string& sysName,
                                         const ListedInterface& listed, int flags, Win32Error& error);

// Opens a device node. -1 with `error` set when it cannot be opened: a node
// that is gone gives kFileNotFound; one this user may not open gives
// kAccessDenied and, once per node, a notice naming the node and the udev
// rules file, unless udev is still applying its rules to `udevNode` (the
// node's udev device, when given): the node's own event comes once they are
// applied.
int OpenDeviceNode(const std::string& node, int flags, Win32Error& error, udev_device* udevNode = nullptr);

// The value of a newly opened HID device, device file or WinUSB interface:
// one counter for all three, so that no two open handles of the process
// share a value, however many are opened.
std::int64_t NextHandleValue();

// The Win32 error number for an errno value of a device call.
Win32Error ErrorFromErrno(int error);
// True for the errno values with which a node of an unplugged device fails.
bool GoneErrno(int error);
// The system's text for an errno value ("Inappropriate ioctl for device").
std::string ErrnoText(int error);

// A USB device's "descriptors" file; nullopt when it cannot be read (the
// device is gone) or parsed. A file that was read but cannot be parsed is
// reported once (linuxdev::NoticeNodeLeftOut) when `noticeIfUnparsable`.
std::optional<DeviceDescriptors> ReadDescriptors(const linuxdev::UsbDevice& device,
                                                 bool noticeIfUnparsable = false);
// Its active configuration (sysfs bConfigurationValue).
std::uint8_t ActiveConfiguration(udev_device* usbDevice);

// "1-2.3:1.4" -> "1-2.3": the USB device an interface name belongs to.
std::string DeviceNameOfInterface(const std::string& interfaceName);

}  // namespace bexlon::platform::usb::linuxusb
