// The USB families of the platform layer (device enumeration, HID, WinUSB,
// device-change notifications, the hub tree, cameras), chosen in one place.
//
// `Usb()` returns the process-wide backend the process chose
// (platform/Hardware.h): the machine's own devices (platform/usb/linux) by
// default, or the simulated USB bus (platform/usb/sim), which starts empty
// like a machine with nothing of the maker's attached. Code above the layer
// calls only these interfaces and never learns which backend serves it.
#pragma once

#include "platform/camera/Camera.h"
#include "platform/devices/DeviceNotifications.h"
#include "platform/hub/UsbHub.h"
#include "platform/usb/DeviceEnumeration.h"
#include "platform/usb/HidApi.h"
#include "platform/usb/WinUsbApi.h"

namespace bexlon::platform::usb {

class UsbPlatform {
 public:
  virtual ~UsbPlatform() = default;
  virtual DeviceEnumerator& Devices() = 0;
  virtual HidBackend& Hid() = 0;
  virtual WinUsbBackend& WinUsb() = 0;
  virtual devices::NotificationBackend& Notifications() = 0;
  virtual hub::UsbHubBackend& Hubs() = 0;
  virtual camera::CameraBackend& Cameras() = 0;
};

// Lives for the whole process; any thread may call it.
UsbPlatform& Usb();

}  // namespace bexlon::platform::usb
