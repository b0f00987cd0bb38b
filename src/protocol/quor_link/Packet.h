// The QLP frame: a 5-byte header (0xCC, version, sequence, acknowledged
// sequence, flags), a LEB128 length L of the sections that follow, then the
// sections chosen by the flag bits: tagged messages (bit 0), one block
// transfer (bit 1), routing (bit 2), an option byte (bit 3) and a 2-byte
// trailer after the L bytes (bit 6).
//
// Requests are built by the configuration, block-transfer and audio-stream
// commands; replies by the "quorlink" facades and the mock devices from the
// received bytes. The reader never reads past the received bytes: a
// truncated or inconsistent frame is simply not `valid`.
//
// Cursors point into the packet's own frame and share its ownership, so they
// stay usable as long as the packet (or a copy of the cursor) lives; a null
// cursor means the section is absent. A built frame is kept apart from
// `wire_`, which starts as a copy of it: the facades prefix and pad `wire_` in
// place (and may reallocate it), which neither moves nor shifts the bytes the
// cursors, HeaderByte and the reply checks read. A frame read from received
// bytes shares that vector with `wire_` and `payload_`; nothing writes it.
// Threading: as for every packet, one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Packet.h"

namespace bexlon::protocol::quor_link {

// Operation code of block-transfer header bits 1 and 2.
enum class BlockTransferOpcode : uint16_t {
  Transfer = 0,  // "bt_xfer"
  Init = 1,      // "bt_init"
  Execute = 2,   // "bt_exec"
  Abort = 3,     // "bt_abort"
};

// Frame flag bits (byte 4).
inline constexpr uint8_t kFlagTaggedMessages = 0x01;
inline constexpr uint8_t kFlagBlockTransfer = 0x02;
inline constexpr uint8_t kFlagRouting = 0x04;
inline constexpr uint8_t kFlagOption = 0x08;
inline constexpr uint8_t kFlagTrailer = 0x40;
inline constexpr uint8_t kStartByte = 0xCC;
// Largest payload of one tagged message (12 length bits).
inline constexpr size_t kMaxMessagePayload = 0x0FFF;
// Largest value a 4-byte LEB128 field holds.
inline constexpr uint64_t kMaxLengthField = (uint64_t{1} << 28) - 1;

// Device error codes of an error reply, by code (0 to 16).
const std::map<int, std::string>& QlpErrorCodeNames();

// A pointer into `wire_` that shares the vector's ownership.
using Cursor = std::shared_ptr<uint8_t>;

// The outcome of decoding or encoding one LEB128 field.
struct LengthField {
  uint64_t value = 0;
  uint8_t length = 0;  // bytes the field takes
  bool ok = false;
};

class Packet : public protocol::Packet {
 public:
  // One frame with one tagged message. `frameSize` (the transport's largest
  // write) only reserves room in `wire_`; the frame keeps its own length. Routing is
  // written when all four routing bytes are non-zero. Throws
  // utilities::KitError("ErrorPacketSize") for a payload above 4095 bytes,
  // which the 12-bit message length cannot express.
  Packet(uint32_t frameSize, uint8_t version, uint8_t sequence, uint8_t ackSequence, uint8_t categoryId,
         uint8_t functionId, char op, uint8_t routing0, uint8_t routing1, uint8_t routing2, uint8_t routing3,
         SharedBytes payload, std::string name, ValueNames valueNames, bool reply);

  // As above with op '?' for an empty (or null) payload and '=' otherwise,
  // and without routing. Mock devices answer with it (reply true).
  Packet(uint32_t frameSize, uint8_t version, uint8_t sequence, uint8_t ackSequence, uint8_t categoryId,
         uint8_t functionId, SharedBytes payload, std::string name, ValueNames valueNames, bool reply);

  // One block-transfer frame (flags 0x02). A null field pointer leaves the
  // field out; `data` may be null. Throws utilities::KitError
  // ("ErrorPacketSize") when the data or the frame is too long for a 4-byte
  // LEB128 length.
  Packet(uint32_t frameSize, uint8_t version, uint8_t sequence, uint8_t ackSequence,
         BlockTransferOpcode opcode, uint8_t value, uint8_t direction, bool acknowledge,
         const uint16_t* field0, const uint16_t* field1, const uint16_t* field2, const uint16_t* field3,
         const uint32_t* field4, const uint32_t* field5, const uint16_t* field6, const uint16_t* field7,
         SharedBytes data, std::string name, bool reply, bool negative);

  // Reads a received frame. `wire_` and `payload_` share `bytes`; a null
  // vector gives an empty, invalid packet. Never throws for bad bytes.
  explicit Packet(SharedBytes bytes);

  ~Packet() override;

  ReplyParseResult ParseReply(std::shared_ptr<protocol::Packet> reply) const override;
  // True when the first min(frameLength, 64) bytes are all zero (or none).
  bool IsEmpty() const override;
  // Checks a received block-transfer data frame on its own (audio read
  // stream): success and a copy of the data block in `payload`.
  ReplyParseResult ParseDataReply() const;

  // Frame byte i (0 to 4) of the header, or 0 when there is no header.
  uint8_t HeaderByte(size_t i) const;
  // Payload length n of a tagged message (from its first two bytes).
  static size_t MessageLength(const Cursor& message);

  uint32_t frameLength = 0;  // built: frame bytes; read: bytes consumed
  Cursor header;
  LengthField lengthField;
  Cursor messageCount;
  std::vector<Cursor> messages;
  Cursor btHeader;
  LengthField btLengthField;
  std::array<Cursor, 8> btFields{};
  Cursor btData;
  Cursor routing;
  std::array<Cursor, 8> routingExtensions{};
  Cursor option;
  std::array<Cursor, 5> optionExtensions{};
  Cursor trailer;
  bool valid = false;

 private:
  // The frame the cursors point into; never changed after construction.
  SharedBytes frame_;

  // `wire_` becomes a copy of the built frame with room for `frameSize`.
  void PublishWire(uint32_t frameSize);
  Cursor At(size_t offset) const;
  void Read();
  ReplyParseResult ParseBlockTransferReply(const Packet& reply, ReplyParseResult result) const;
};

}  // namespace bexlon::protocol::quor_link
