// The standard USB descriptors of one device as sysfs and usbfs give them:
// the 18-byte device descriptor followed by every configuration descriptor
// with its interfaces and endpoints (the "descriptors" file).
//
// The bytes are the device's word: the parser reads only inside them, skips
// descriptors it does not need, and refuses a device descriptor or a
// configuration header that does not hold together.
//
// Threading: pure function; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace bexlon::platform::usb::linuxusb {

// The most of a device's "descriptors" file the kit reads (and so hands
// ParseDescriptors).
inline constexpr std::size_t kMaxDescriptorsFileBytes = 65536;

struct EndpointDescriptor {
  std::uint8_t address = 0;  // bit 7: IN
  std::uint8_t attributes = 0;
  std::uint16_t maxPacketSize = 0;
  std::uint8_t interval = 0;
  std::uint8_t TransferType() const { return attributes & 0x03; }
};

// One alternate setting of one interface.
struct InterfaceSetting {
  std::uint8_t number = 0;
  std::uint8_t alternate = 0;
  std::uint8_t interfaceClass = 0;
  std::uint8_t subClass = 0;
  std::uint8_t protocol = 0;
  std::uint8_t stringIndex = 0;
  std::vector<EndpointDescriptor> endpoints;
};

struct ConfigurationDescriptor {
  // The whole configuration as the device sent it (wTotalLength bytes, or
  // fewer when the file ends first).
  std::vector<std::uint8_t> raw;
  std::uint8_t value = 0;  // bConfigurationValue
  std::uint8_t interfaceCount = 0;
  // Every interface descriptor in order (several per interface when it has
  // alternate settings).
  std::vector<InterfaceSetting> settings;

  // The `index`-th setting of interface `number`, or null.
  const InterfaceSetting* Setting(std::uint8_t number, std::size_t index) const;
};

struct DeviceDescriptors {
  std::array<std::uint8_t, 18> device{};
  std::vector<ConfigurationDescriptor> configurations;

  std::uint16_t VendorId() const { return static_cast<std::uint16_t>(device[8] | (device[9] << 8)); }
  std::uint16_t ProductId() const { return static_cast<std::uint16_t>(device[10] | (device[11] << 8)); }
  std::uint8_t DeviceClass() const { return device[4]; }
  std::uint8_t ManufacturerIndex() const { return device[14]; }
  std::uint8_t ProductIndex() const { return device[15]; }
  std::uint8_t SerialIndex() const { return device[16]; }
  // The configuration whose bConfigurationValue is `value`, else the first;
  // null when there is none.
  const ConfigurationDescriptor* Configuration(std::uint8_t value) const;
};

std::optional<DeviceDescriptors> ParseDescriptors(const std::uint8_t* data, std::size_t length);

}  // namespace bexlon::platform::usb::linuxusb
