#include "platform/usb/UsbPlatform.h"

#include "platform/usb/sim/SimulatedBus.h"

namespace bexlon::platform::usb {

UsbPlatform& Usb() { return sim::Bus::Instance(); }

}  // namespace bexlon::platform::usb
