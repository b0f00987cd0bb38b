/*
 * Puts the USB families and the camera backend behind one UsbPlatform object, which keeps no state
 * and forwards each call to a namespace function.
 */
#include "platform/usb/linux/LinuxUsbPlatform.h"

#include "platform/NoDestructor.h"
#include "platform/camera/linux/LinuxCameras.h"

namespace bexlon::platform::usb::linuxusb {

namespace {

class LinuxUsbPlatform final : public UsbPlatform {
 public:
  // The qualifier matters: a bare Devices() would find this method first and call itself without
  // end.
  DeviceEnumerator& Devices() override { return linuxusb::Devices(); }
  HidBackend& Hid() override { return linuxusb::Hid(); }
  WinUsbBackend& WinUsb() override { return linuxusb::WinUsb(); }
  devices::NotificationBackend& Notifications() override { return linuxusb::Notifications(); }
  hub::UsbHubBackend& Hubs() override { return linuxusb::Hubs(); }
  camera::CameraBackend& Cameras() override { return camera::linuxcam::Cameras(); }
};

}  // namespace

UsbPlatform& LinuxUsb() {
  static platform::NoDestructor<LinuxUsbPlatform> platform;
  return *platform;
}

}  // namespace bexlon::platform::usb::linuxusb
