// The HID report descriptor parser on any bytes up to the largest descriptor
// the kernel gives, and one byte more: a device's report descriptor is its
// own word. A report the parser accepts holds data after its id byte: a
// length is 0 (no such report) or at least 2. Whether reports carry ids
// reads the same from the items alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_max_len.h"
#include "platform/usb/linux/HidReportDescriptor.h"

namespace linuxhid = bexlon::platform::usb::linuxhid;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  bexlon::fuzz::DefaultMaxLen(argc, argv, linuxhid::kMaxReportDescriptorBytes + 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto caps = linuxhid::ParseReportDescriptor(data, size);
  const bool numbered = linuxhid::DeclaresReportIds(data, size);
  if (caps && (caps->inputReportByteLength == 1 || caps->outputReportByteLength == 1 ||
               caps->featureReportByteLength == 1 || caps->numberedReports != numbered)) {
    std::abort();
  }
  return 0;
}
