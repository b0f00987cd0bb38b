// The USB descriptors parser on any bytes: the "descriptors" file holds what
// the device sent. Every setting it finds must lie inside the bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/usb/linux/UsbDescriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = bexlon::platform::usb::linuxusb::ParseDescriptors(data, size);
  if (!parsed) return 0;
  std::size_t raw = 18;
  for (const auto& configuration : parsed->configurations) raw += configuration.raw.size();
  if (raw > size) std::abort();
  return 0;
}
