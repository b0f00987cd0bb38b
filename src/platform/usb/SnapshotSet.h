// A device set answered from what was read when it was opened.
//
// Each element carries its interface path, its container id (in the wire
// layout) and its instance id; element i owns interface i. A set of a setup
// class lists the same elements without interfaces: the interface calls give
// kNoMoreItems. The backends (real and simulated) build their sets on this,
// so that they answer the enumeration calls alike.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Guid.h"
#include "platform/Text.h"
#include "platform/usb/DeviceEnumeration.h"

namespace bexlon::platform::usb {

// What a snapshot set holds for one element.
struct SnapshotElement {
  std::wstring path;
  std::array<std::uint8_t, kGuidWireSize> containerId{};
  std::wstring instanceId;
};

enum class SnapshotListing {
  // An interface set: element i owns interface i.
  Interfaces,
  // A setup-class set: device elements only.
  DevicesOnly,
};

// `Element` has the members of SnapshotElement (a backend may add its own).
template <typename Element = SnapshotElement>
class SnapshotSet : public DeviceInterfaceSet {
 public:
  SnapshotSet(std::vector<Element> elements, SnapshotListing listing)
      : elements_(std::move(elements)), listing_(listing) {}

  Win32Error DeviceAt(std::uint32_t index) override {
    return index < elements_.size() ? err::kOk : err::kNoMoreItems;
  }
  Win32Error InterfaceAt(std::uint32_t index) override {
    return HasInterface(index) ? err::kOk : err::kNoMoreItems;
  }
  Win32Error InterfaceDetailSize(std::uint32_t index, std::size_t& bytes) override {
    bytes = 0;
    if (!HasInterface(index)) return err::kNoMoreItems;
    // The cbSize field, then the UTF-16 path with its terminator.
    bytes = 4 + WideToUtf16LeBytesTerminated(elements_[index].path).size();
    return err::kInsufficientBuffer;
  }
  Win32Error InterfacePath(std::uint32_t index, std::wstring& path) override {
    if (!HasInterface(index)) return err::kNoMoreItems;
    path = elements_[index].path;
    return err::kOk;
  }
  Win32Error ReadProperty(std::uint32_t index, DeviceProperty key, std::size_t bufferBytes,
                          std::vector<std::uint8_t>& raw) override {
    if (index >= elements_.size()) return err::kNoMoreItems;
    const Element& element = elements_[index];
    if (key == DeviceProperty::ContainerId) {
      if (bufferBytes < kGuidWireSize) return err::kInsufficientBuffer;
      raw.assign(element.containerId.begin(), element.containerId.end());
      return err::kOk;
    }
    std::vector<std::uint8_t> text = WideToUtf16LeBytesTerminated(element.instanceId);
    if (bufferBytes < text.size()) return err::kInsufficientBuffer;
    raw = std::move(text);
    return err::kOk;
  }

 protected:
  const std::vector<Element>& Elements() const { return elements_; }

 private:
  bool HasInterface(std::uint32_t index) const {
    return listing_ == SnapshotListing::Interfaces && index < elements_.size();
  }

  const std::vector<Element> elements_;
  const SnapshotListing listing_;
};

}  // namespace bexlon::platform::usb
