// The configuration frame: a 5-byte header (version, sequence, source,
// destination, length) with its CRC-16, then the body (category, function,
// op, payload) with its CRC-16. Both CRCs are CRC-16/MODBUS, high byte first.
//
// Requests are built by the configuration commands (and replies by the mock
// devices); the "config" facades build reply packets from received reports.
// Threading: one thread at a time, like every packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/Packet.h"

namespace bexlon::protocol::configuration {

// Largest payload whose length byte (payload + 5) still fits in 8 bits.
inline constexpr size_t kMaxPayload = 250;

class Packet : public protocol::Packet {
 public:
  // Builds header, header CRC, body and body CRC into `wire_`. Throws
  // utilities::KitError("ErrorPacketSize") for a payload above 250 bytes,
  // whose length byte would wrap.
  Packet(uint8_t version, uint8_t sequence, uint8_t source, uint8_t destination, uint8_t categoryId,
         uint8_t functionId, char op, SharedBytes payload, std::string name, ValueNames valueNames);
  // As above with op '?' for an empty (or null) payload and '=' otherwise.
  Packet(uint8_t version, uint8_t sequence, uint8_t source, uint8_t destination, uint8_t categoryId,
         uint8_t functionId, SharedBytes payload, std::string name, ValueNames valueNames);
  // Reads a received frame from its first byte; bytes after the body CRC are
  // ignored. `wire_` shares `bytes`. Throws std::out_of_range ("invalid
  // vector subscript") for fewer than 7 bytes, or fewer than length + 7 when
  // the length byte is 4 or more; no byte beyond the vector is read.
  explicit Packet(SharedBytes bytes);
  ~Packet() override;

  // True when version, sequence, source, destination, category, function and
  // op are all 0 (a zero-filled report).
  bool IsEmpty() const override;
  ReplyParseResult ParseReply(std::shared_ptr<protocol::Packet> reply) const override;

  uint8_t version = 0;
  uint8_t sequence = 0;  // in a reply, 0x80 and above report a device error
  uint8_t source = 0;
  uint8_t destination = 0;
  uint8_t length = 0;  // frame bytes after the header CRC
  uint16_t headerCrc = 0;
  uint16_t bodyCrc = 0;
};

// Whether a write of `name` must be echoed back unchanged by the device.
bool IsVerifiedWrite(const std::string& name);

}  // namespace bexlon::protocol::configuration
