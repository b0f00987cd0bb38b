// The UVC descriptor parser over arbitrary sysfs `descriptors` contents, up
// to the most of the file the camera backend reads: the first two input
// bytes choose the configuration value and the interface number, the rest is
// the file.
#include <cstddef>
#include <cstdint>

#include "fuzz_max_len.h"
#include "platform/camera/linux/UvcDescriptors.h"

namespace linuxcam = bexlon::platform::camera::linuxcam;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  bexlon::fuzz::DefaultMaxLen(argc, argv, 2 + linuxcam::kMaxDescriptorsFileBytes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto units = linuxcam::ParseExtensionUnits(data + 2, size - 2, data[0], data[1]);
  std::size_t controls = 0;
  for (const auto& unit : units) controls += unit.controls.size();
  // Every control bitmap lies inside the input.
  if (controls > size) __builtin_trap();
  return 0;
}
