// The USB families on a real Linux machine:
// - device sets and properties from udev (USB devices, the hidraw nodes of
//   USB HID interfaces, the maker's vendor interfaces with bulk endpoints,
//   the root hubs as host controllers), in the Windows-shaped paths, instance
//   ids and container ids the layer's interfaces document;
// - HID over hidraw; the WinUSB family over libusb-1.0; the hub I/O controls
//   answered from sysfs; device-change notices from a udev monitor; cameras
//   from the video4linux backend (platform/camera/linux).
//
// A machine without USB (or without /sys/bus/usb) shows empty sets; a udev
// monitor that cannot be opened leaves listener windows without notices
// (hot-plug is then not seen; enumeration still works).
//
// Threading: every family may be called from any thread. Lifetime: the
// backends live for the whole process.
#pragma once

#include "platform/usb/UsbPlatform.h"

namespace bexlon::platform::usb::linuxusb {

UsbPlatform& LinuxUsb();

// The families one by one (LinuxUsb() hands them out).
DeviceEnumerator& Devices();
HidBackend& Hid();
WinUsbBackend& WinUsb();
devices::NotificationBackend& Notifications();
hub::UsbHubBackend& Hubs();

}  // namespace bexlon::platform::usb::linuxusb
