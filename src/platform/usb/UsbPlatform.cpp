#include "platform/usb/UsbPlatform.h"

#include "platform/Hardware.h"
#include "platform/usb/linux/LinuxUsbPlatform.h"
#include "platform/usb/sim/SimulatedBus.h"

namespace bexlon::platform::usb {

UsbPlatform& Usb() {
  // The choice is fixed by the first call; every later call serves the same
  // backend.
  static UsbPlatform& platform = ChosenHardware() == Hardware::Simulated
                                     ? static_cast<UsbPlatform&>(sim::Bus::Instance())
                                     : linuxusb::LinuxUsb();
  return platform;
}

}  // namespace bexlon::platform::usb
