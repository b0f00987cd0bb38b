/*
 * Collects the extension units of one VideoControl interface from raw USB descriptor bytes.
 * ParseExtensionUnits steps over the device descriptor, then from configuration to configuration
 * by total length, and hands the one that matches to ReadConfiguration, which walks the
 * descriptors inside it by their own lengths. Both keep an offset that stays within the end they
 * were given. No state outlives a call.
 */
#include "platform/camera/linux/UvcDescriptors.h"

#include "platform/ByteOrder.h"

namespace bexlon::platform::camera::linuxcam {

namespace {

constexpr std::uint8_t kDeviceDescriptor = 0x01;
constexpr std::uint8_t kConfigurationDescriptor = 0x02;
constexpr std::uint8_t kInterfaceDescriptor = 0x04;
constexpr std::uint8_t kClassSpecificInterface = 0x24;
constexpr std::uint8_t kVideoClass = 0x0E;
constexpr std::uint8_t kVideoControlSubclass = 0x01;
constexpr std::uint8_t kExtensionUnitSubtype = 0x06;
constexpr std::size_t kConfigurationHeader = 9;
// bLength, bDescriptorType, bDescriptorSubtype, bUnitID, guidExtensionCode,
// bNumControls, bNrInPins.
constexpr std::size_t kExtensionUnitFixed = 22;

// Reads the extension units of one configuration's descriptors
// [begin, end).
void ReadConfiguration(const std::uint8_t* data, std::size_t begin, std::size_t end,
                       std::uint8_t interfaceNumber, std::vector<ExtensionUnit>& out) {
  bool inVideoControl = false;
  std::size_t at = begin;
  while (at + 2 <= end) {
    const std::size_t length = data[at];
    // A length of 0 would keep the loop in place for ever, and 1 would not cover the type byte.
    // The loop condition keeps `end - at` from wrapping.
    if (length < 2 || length > end - at) return;
    const std::uint8_t type = data[at + 1];
    if (type == kInterfaceDescriptor) {
      // Recomputed at each interface descriptor, so units are taken only while the walk is inside
      // the wanted interface. The length test comes first because bytes 5 and 6 are read after it.
      inVideoControl = length >= 9 && data[at + 2] == interfaceNumber && data[at + 5] == kVideoClass &&
                       data[at + 6] == kVideoControlSubclass;
    } else if (type == kClassSpecificInterface && inVideoControl && length >= 3 &&
               data[at + 2] == kExtensionUnitSubtype) {
      if (length < kExtensionUnitFixed) return;
      // The pin count shifts all that follows. With 1 pin and 2 control bytes, the control size is
      // at offset 23, the controls at 24 and 25, and the descriptor needs at least 22 + 1 + 2 + 2
      // = 27 bytes.
      const std::size_t pins = data[at + 21];
      // The pins' source ids, bControlSize, the controls, iExtension.
      if (length < kExtensionUnitFixed + pins + 2) return;
      const std::size_t controlSize = data[at + kExtensionUnitFixed + pins];
      if (length < kExtensionUnitFixed + pins + 2 + controlSize) return;
      ExtensionUnit unit;
      unit.unitId = data[at + 3];
      unit.guid = FromWireBytes(data + at + 4);
      unit.numControls = data[at + 20];
      const std::uint8_t* controls = data + at + kExtensionUnitFixed + pins + 1;
      unit.controls.assign(controls, controls + controlSize);
      out.push_back(std::move(unit));
    }
    at += length;
  }
}

}  // namespace

std::vector<ExtensionUnit> ParseExtensionUnits(const std::uint8_t* descriptors, std::size_t size,
                                               std::uint8_t configurationValue,
                                               std::uint8_t interfaceNumber) {
  std::vector<ExtensionUnit> units;
  if (descriptors == nullptr) return units;
  std::size_t at = 0;
  if (size >= 2 && descriptors[1] == kDeviceDescriptor) {
    if (descriptors[0] < 2 || descriptors[0] > size) return units;
    at = descriptors[0];
  }
  while (at + kConfigurationHeader <= size) {
    if (descriptors[at + 1] != kConfigurationDescriptor || descriptors[at] < kConfigurationHeader)
      return units;
    const std::size_t total = GetLe16(descriptors + at + 2);
    // A total of at least 9 also guarantees that the outer walk moves forward.
    if (total < kConfigurationHeader) return units;
    // A configuration cut short by the file still gives what it holds.
    const std::size_t end = total > size - at ? size : at + total;
    if (descriptors[at + 5] == configurationValue) {
      ReadConfiguration(descriptors, at + descriptors[at], end, interfaceNumber, units);
      return units;
    }
    at = end;
  }
  return units;
}

}  // namespace bexlon::platform::camera::linuxcam
