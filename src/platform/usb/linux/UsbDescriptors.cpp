/*
 * Turns the bytes of a device's descriptors into a DeviceDescriptors value and looks up settings
 * and configurations in it. ParseDescriptors checks the 18-byte device descriptor, then steps from
 * one configuration to the next by total length, filing endpoints under the interface setting read
 * last. Both lookups return pointers into the parsed vectors, which hold only while that object
 * lives unchanged.
 */
#include "platform/usb/linux/UsbDescriptors.h"

#include <algorithm>

#include "platform/ByteOrder.h"

namespace bexlon::platform::usb::linuxusb {

namespace {

constexpr std::uint8_t kDevice = 1;
constexpr std::uint8_t kConfiguration = 2;
constexpr std::uint8_t kInterface = 4;
constexpr std::uint8_t kEndpoint = 5;
// A device has at most 255 configurations; real ones have one or two.
constexpr std::size_t kMaxConfigurations = 32;

}  // namespace

// `index` counts this interface's settings in descriptor order and is not compared with the
// alternate number: with (0,0), (1,0), (1,1) in `settings`, Setting(1, 1) gives the third.
const InterfaceSetting* ConfigurationDescriptor::Setting(std::uint8_t number, std::size_t index) const {
  std::size_t seen = 0;
  for (const InterfaceSetting& setting : settings) {
    if (setting.number != number) continue;
    if (seen++ == index) return &setting;
  }
  return nullptr;
}

const ConfigurationDescriptor* DeviceDescriptors::Configuration(std::uint8_t value) const {
  for (const auto& configuration : configurations) {
    if (configuration.value == value) return &configuration;
  }
  return configurations.empty() ? nullptr : &configurations.front();
}

std::optional<DeviceDescriptors> ParseDescriptors(const std::uint8_t* data, std::size_t length) {
  if (data == nullptr || length < 18 || data[0] != 18 || data[1] != kDevice) return std::nullopt;
  DeviceDescriptors out;
  std::copy_n(data, 18, out.device.begin());
  std::size_t at = 18;
  // Fewer than 9 bytes left cannot hold a configuration header and are ignored, while a bad header
  // also discards the configurations parsed before it.
  while (length - at >= 9 && out.configurations.size() < kMaxConfigurations) {
    const std::uint8_t* head = data + at;
    if (head[0] < 9 || head[1] != kConfiguration) return std::nullopt;
    // At least 9, so the walk moves on even when wTotalLength is 0, and at most what is left, so
    // `length - at` cannot wrap: 32 announced with 25 remaining becomes 25.
    const std::size_t total = std::min<std::size_t>(std::max<std::size_t>(GetLe16(head + 2), 9), length - at);
    // The header itself must lie inside the configuration: the walk below
    // starts after it.
    if (head[0] > total) return std::nullopt;
    ConfigurationDescriptor configuration;
    configuration.raw.assign(head, head + total);
    configuration.interfaceCount = head[4];
    configuration.value = head[5];
    // The descriptors inside: each says its own length; a zero length or
    // one that runs past the configuration ends the walk.
    std::size_t inner = head[0];
    while (total - inner >= 2) {
      const std::uint8_t* d = head + inner;
      const std::size_t size = d[0];
      if (size < 2 || size > total - inner) break;
      if (d[1] == kInterface && size >= 9) {
        InterfaceSetting setting;
        setting.number = d[2];
        setting.alternate = d[3];
        setting.interfaceClass = d[5];
        setting.subClass = d[6];
        setting.protocol = d[7];
        setting.stringIndex = d[8];
        configuration.settings.push_back(setting);
      } else if (d[1] == kEndpoint && size >= 7 && !configuration.settings.empty()) {
        // An endpoint belongs to the interface descriptor before it; one that precedes every
        // interface is skipped.
        EndpointDescriptor endpoint;
        endpoint.address = d[2];
        endpoint.attributes = d[3];
        endpoint.maxPacketSize = GetLe16(d + 4);
        endpoint.interval = d[6];
        configuration.settings.back().endpoints.push_back(endpoint);
      }
      inner += size;
    }
    out.configurations.push_back(std::move(configuration));
    at += total;
  }
  return out;
}

}  // namespace bexlon::platform::usb::linuxusb
