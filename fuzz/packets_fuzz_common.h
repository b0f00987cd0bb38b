// Shared helpers of the packet fuzz targets: copy the input into an exactly
// sized vector (so any read past it is a heap overflow) and touch every byte
// a parsed QLP packet's cursors claim, so that a cursor beyond the received
// bytes shows up under AddressSanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "protocol/quor_link/Packet.h"

namespace bexlon::fuzz {

inline std::shared_ptr<std::vector<uint8_t>> ExactCopy(const uint8_t* data, size_t size) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  bytes->reserve(size);
  if (size != 0) bytes->assign(data, data + size);
  return bytes;
}

// Sums the bytes behind `cursor` so that the reads cannot be optimised away.
inline unsigned Touch(const protocol::quor_link::Cursor& cursor, size_t width) {
  unsigned sum = 0;
  if (!cursor) return sum;
  for (size_t i = 0; i < width; ++i) sum += cursor.get()[i];
  return sum;
}

inline unsigned TouchAll(const protocol::quor_link::Packet& p) {
  static constexpr size_t kRoutingWidths[8] = {1, 2, 12, 8, 4, 4, 4, 4};
  static constexpr size_t kBtWidths[8] = {2, 2, 2, 2, 4, 4, 2, 2};
  unsigned sum = Touch(p.header, 5) + Touch(p.messageCount, 1) + Touch(p.btHeader, 2) + Touch(p.routing, 4) +
                 Touch(p.option, 1) + Touch(p.trailer, 2);
  for (const auto& message : p.messages) {
    sum += Touch(message, 4 + protocol::quor_link::Packet::MessageLength(message));
  }
  for (size_t i = 0; i < 8; ++i) sum += Touch(p.btFields[i], kBtWidths[i]);
  for (size_t i = 0; i < 8; ++i) sum += Touch(p.routingExtensions[i], kRoutingWidths[i]);
  for (const auto& extension : p.optionExtensions) sum += Touch(extension, 1);
  if (p.btData) sum += Touch(p.btData, static_cast<size_t>(p.btLengthField.value));
  return sum;
}

}  // namespace bexlon::fuzz
