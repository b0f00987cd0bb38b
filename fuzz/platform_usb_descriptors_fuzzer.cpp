// The USB descriptors parser on any bytes up to the most of a "descriptors"
// file the kit reads: the file holds what the device sent. Every setting it
// finds must lie inside the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_max_len.h"
#include "platform/usb/linux/UsbDescriptors.h"

namespace linuxusb = bexlon::platform::usb::linuxusb;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  bexlon::fuzz::DefaultMaxLen(argc, argv, linuxusb::kMaxDescriptorsFileBytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = linuxusb::ParseDescriptors(data, size);
  if (!parsed) return 0;
  std::size_t raw = 18;
  for (const auto& configuration : parsed->configurations) raw += configuration.raw.size();
  if (raw > size) std::abort();
  return 0;
}
