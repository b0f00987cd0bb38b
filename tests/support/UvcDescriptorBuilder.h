// Builds the descriptor bytes sysfs gives for a USB camera (the device
// descriptor, then a configuration with its interfaces and the VideoControl
// interface's extension units), for the tests of the UVC descriptor parser
// and the umockdev camera testbeds.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Guid.h"

namespace bexlon::testing {

struct UnitSpec {
  std::uint8_t unitId = 0;
  platform::Guid guid;
  std::uint8_t numControls = 0;
  std::vector<std::uint8_t> controls{0x00};
  std::uint8_t inPins = 1;
};

class UvcDescriptorBuilder {
 public:
  UvcDescriptorBuilder& Device(std::uint16_t vendor, std::uint16_t product) {
    bytes_ = {18,
              0x01,
              0x00,
              0x02,
              0xEF,
              0x02,
              0x01,
              64,
              static_cast<std::uint8_t>(vendor),
              static_cast<std::uint8_t>(vendor >> 8),
              static_cast<std::uint8_t>(product),
              static_cast<std::uint8_t>(product >> 8),
              0x00,
              0x01,
              1,
              2,
              3,
              1};
    return *this;
  }
  // Opens a configuration; the following interfaces belong to it.
  UvcDescriptorBuilder& Configuration(std::uint8_t value) {
    configStart_ = bytes_.size();
    interfaces_ = 0;
    bytes_.insert(bytes_.end(), {9, 0x02, 0, 0, 0, value, 0, 0x80, 250});
    return *this;
  }
  UvcDescriptorBuilder& Interface(std::uint8_t number, std::uint8_t cls, std::uint8_t subclass) {
    bytes_.insert(bytes_.end(), {9, 0x04, number, 0, 0, cls, subclass, 0, 0});
    ++interfaces_;
    return Close();
  }
  UvcDescriptorBuilder& VideoControl(std::uint8_t number) {
    Interface(number, 0x0E, 0x01);
    // The class-specific VC header.
    bytes_.insert(bytes_.end(), {13, 0x24, 0x01, 0x10, 0x01, 0x4C, 0x00, 0x80, 0xC3, 0xC9, 0x01, 0x01,
                                 static_cast<std::uint8_t>(number + 1)});
    return Close();
  }
  UvcDescriptorBuilder& Unit(const UnitSpec& unit) {
    const std::uint8_t length = static_cast<std::uint8_t>(24 + unit.inPins + unit.controls.size());
    bytes_.insert(bytes_.end(), {length, 0x24, 0x06, unit.unitId});
    const auto guid = platform::ToWireBytes(unit.guid);
    bytes_.insert(bytes_.end(), guid.begin(), guid.end());
    bytes_.push_back(unit.numControls);
    bytes_.push_back(unit.inPins);
    for (std::uint8_t pin = 0; pin < unit.inPins; ++pin) bytes_.push_back(static_cast<std::uint8_t>(pin + 1));
    bytes_.push_back(static_cast<std::uint8_t>(unit.controls.size()));
    bytes_.insert(bytes_.end(), unit.controls.begin(), unit.controls.end());
    bytes_.push_back(0);  // iExtension
    return Close();
  }
  // Any other descriptor.
  UvcDescriptorBuilder& Raw(std::vector<std::uint8_t> descriptor) {
    bytes_.insert(bytes_.end(), descriptor.begin(), descriptor.end());
    return Close();
  }
  std::vector<std::uint8_t> Bytes() const { return bytes_; }

 private:
  // Keeps the open configuration's total length and interface count.
  UvcDescriptorBuilder& Close() {
    const std::size_t total = bytes_.size() - configStart_;
    bytes_[configStart_ + 2] = static_cast<std::uint8_t>(total);
    bytes_[configStart_ + 3] = static_cast<std::uint8_t>(total >> 8);
    bytes_[configStart_ + 4] = interfaces_;
    return *this;
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t configStart_ = 0;
  std::uint8_t interfaces_ = 0;
};

}  // namespace bexlon::testing
