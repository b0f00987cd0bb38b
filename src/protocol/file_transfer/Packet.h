// The file-transfer frame of the "file-transfer" HID protocol: command,
// parameter1 and parameter2 (big-endian), parameter3, count, then `count`
// payload bytes. The payload lives in the packet's own `payload` field; the
// base's `payload_` stays empty.
//
// Requests come from the file commands and the file agent's write loop;
// replies from the "file-transfer" facades. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/Packet.h"

namespace bexlon::protocol::file_transfer {

// Largest payload whose length fits the count byte.
inline constexpr size_t kMaxPayload = 255;

class Packet : public protocol::Packet {
 public:
  // `wire_` = the 7 header bytes followed by the payload (null = empty).
  // Throws utilities::KitError("ErrorPacketSize") for a payload above 255
  // bytes, whose count byte would wrap.
  Packet(uint8_t command, uint16_t parameter1, uint16_t parameter2, uint8_t parameter3, SharedBytes payload);
  // Reads a received frame; `wire_` shares `bytes`. Throws std::out_of_range
  // ("invalid vector subscript") for fewer than 7 bytes. A count of 0x80 or
  // 0x81 is itself the payload; a count of 0 carries one byte. A count that
  // promises more bytes than arrived leaves the payload empty (the reply
  // check then fails with "ErrorBadParseTarget"); nothing past the vector is
  // read.
  explicit Packet(SharedBytes bytes);
  ~Packet() override;

  // True when command and the three parameters are all 0.
  bool IsEmpty() const override;
  ReplyParseResult ParseReply(std::shared_ptr<protocol::Packet> reply) const override;

  uint8_t command = 0;
  uint16_t parameter1 = 0;
  uint16_t parameter2 = 0;  // the file number
  uint8_t parameter3 = 0;
  uint8_t count = 0;
  SharedBytes payload;
};

}  // namespace bexlon::protocol::file_transfer
