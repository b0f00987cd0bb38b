// The 181-byte description of one mock device, kept as the server sent it.
//
// A plain value; not synchronised.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/WireFormat.h"

namespace bexlon::utilities::socket_library {

struct MockDeviceRecord {
  static constexpr std::size_t kSize = wire::kDeviceRecordSize;
  static constexpr std::size_t kProductTypeOffset = 17;
  static constexpr std::size_t kProductTypeField = 128;
  static constexpr std::size_t kVendorIdOffset = 145;
  static constexpr std::size_t kProductIdOffset = 147;

  std::array<std::uint8_t, kSize> bytes{};

  // Bytes 0..15.
  wire::Guid DeviceId() const { return wire::GetGuid(bytes.data()); }
  // The text from byte 17 up to its first zero byte, at most 128 bytes
  // ("generic-uvc" for a generic camera).
  std::string ProductType() const {
    const auto* begin = bytes.data() + kProductTypeOffset;
    std::size_t length = 0;
    while (length < kProductTypeField && begin[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(begin), length);
  }
  // 16-bit little-endian values at bytes 145 and 147.
  std::uint16_t VendorId() const { return GetLe16(bytes.data() + kVendorIdOffset); }
  std::uint16_t ProductId() const { return GetLe16(bytes.data() + kProductIdOffset); }
};

}  // namespace bexlon::utilities::socket_library
