/*
 * Gives tests byte vectors and a request built straight from them, so the bytes to be sent are
 * spelled out in the test itself. The request gives an empty result for any reply.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../network/SimBusFixture.h"
#include "protocol/Packet.h"

namespace bexlon::testing {

// A request whose wire bytes the test chooses.
class RawPacket : public protocol::Packet {
 public:
  explicit RawPacket(std::vector<std::uint8_t> wire) {
    wire_ = std::make_shared<protocol::Bytes>(std::move(wire));
  }
  protocol::ReplyParseResult ParseReply(std::shared_ptr<protocol::Packet>) const override { return {}; }
};

// "6A 00 01" -> bytes.
inline std::vector<std::uint8_t> Hex(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::uint8_t> bytes;
  // Read as unsigned because a uint8_t would be extracted as a single character. The first token
  // that is not hex ends the loop, and only the low byte is kept, so "1FF" gives FF.
  unsigned value = 0;
  while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

inline std::vector<std::uint8_t> Sequence(std::size_t n, std::uint8_t first = 1) {
  std::vector<std::uint8_t> bytes(n);
  // The cast wraps past 255: Sequence(300) holds 255 at index 254 and 0 at index 255.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

inline std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace bexlon::testing
