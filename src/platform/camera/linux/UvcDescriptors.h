// The extension units of a USB video camera, read from the device's
// descriptors.
//
// A UVC camera describes its units in class-specific descriptors of its
// VideoControl interface; an extension unit carries its unit number (the
// one UVC requests address) and the GUID of its control set
// (guidExtensionCode, stored in the Windows memory layout). sysfs gives a
// USB device's descriptors as one file: the 18-byte device descriptor, then
// every configuration descriptor with all the descriptors it holds.
//
// The parser reads untrusted bytes: every length is checked against what is
// left, a malformed descriptor ends the walk, and what was read before it
// stays. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Guid.h"

namespace bexlon::platform::camera::linuxcam {

// The most of a device's descriptors file the camera backend reads (and so
// hands ParseExtensionUnits): configurations are at most 64 KiB each, and a
// device has few.
inline constexpr std::size_t kMaxDescriptorsFileBytes = std::size_t{1} << 20;

struct ExtensionUnit {
  std::uint8_t unitId = 0;
  Guid guid;
  std::uint8_t numControls = 0;
  // bmControls: bit n set when control selector n + 1 is offered.
  std::vector<std::uint8_t> controls;
};

// The extension units of VideoControl interface `interfaceNumber` in the
// configuration whose bConfigurationValue is `configurationValue`, in
// descriptor order. `descriptors` holds what sysfs's `descriptors` file
// holds; a buffer that starts with a configuration descriptor is read too.
std::vector<ExtensionUnit> ParseExtensionUnits(const std::uint8_t* descriptors, std::size_t size,
                                               std::uint8_t configurationValue, std::uint8_t interfaceNumber);

}  // namespace bexlon::platform::camera::linuxcam
