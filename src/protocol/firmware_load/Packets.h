// Packets of the firmware-load protocol ("fw-load" over HID, "loopback" over
// WinUSB bulk). The firmware delivery composes each request's bytes itself
// and wraps them in a CommandPacket, which is written unchanged (the facade
// adds its report prefix and padding); the facades wrap every received report
// in a ReplyPacket, which carries only its first byte, the reply code.
// One thread at a time, like every packet.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/Packet.h"

namespace bexlon::protocol::firmware_load {

class CommandPacket : public protocol::Packet {
 public:
  // `wire_` shares `bytes`. Reads command, parameter1 and parameter2
  // (big-endian) and parameter3; with `withPayload`, byte 6 is the count
  // and `payload` the count bytes after it. Throws std::out_of_range
  // ("invalid vector subscript") when the bytes are fewer than 6 (7 with
  // payload) or fewer than the count promises.
  CommandPacket(SharedBytes bytes, bool withPayload);
  ~CommandPacket() override;

  // Reads the fields again from `wire_` after its holder rewrote it with the
  // unframed bytes of the next request, as the constructor reads them (same
  // checks and throws), and clears `framed_`: one packet then carries many
  // requests in turn without allocating. `payload` keeps its vector when this
  // packet is its only holder; otherwise it gets a new one, so a holder of
  // the previous payload keeps those bytes.
  void Reread(bool withPayload);

  // Judges a ReplyPacket by its code and this request's parameter1.
  ReplyParseResult ParseReply(std::shared_ptr<protocol::Packet> reply) const override;

  uint8_t command = 0;
  uint16_t parameter1 = 0;
  uint16_t parameter2 = 0;
  uint8_t parameter3 = 0;
  uint8_t count = 0;
  SharedBytes payload;  // null without payload
};

class ReplyPacket : public protocol::Packet {
 public:
  // `wire_` shares `bytes`; `code` = byte 0. Throws std::out_of_range
  // ("invalid vector subscript") for a null or empty vector.
  explicit ReplyPacket(SharedBytes bytes);
  ~ReplyPacket() override;

  // A reply is never a request: always "ErrorBadParseTarget".
  ReplyParseResult ParseReply(std::shared_ptr<protocol::Packet> reply) const override;

  uint8_t code = 0;
};

}  // namespace bexlon::protocol::firmware_load
