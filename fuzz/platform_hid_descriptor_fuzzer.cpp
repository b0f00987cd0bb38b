// The HID report descriptor parser on any bytes: a device's report
// descriptor is its own word. A report the parser accepts holds data after
// its id byte: a length is 0 (no such report) or at least 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/usb/linux/HidReportDescriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto caps = bexlon::platform::usb::linuxhid::ParseReportDescriptor(data, size);
  if (caps && (caps->inputReportByteLength == 1 || caps->outputReportByteLength == 1 ||
               caps->featureReportByteLength == 1)) {
    std::abort();
  }
  return 0;
}
