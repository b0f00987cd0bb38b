/*
 * Builds, reads and judges QLP frames. The building constructors work out the sizes first,
 * allocate the frame once, fill it front to back while setting cursors, and end by copying it to
 * `wire_`. The receiving constructor hands the bytes to Read, which walks the same layout and sets
 * `valid`. ParseReply runs on the request and compares its own header with the reply's, passing
 * block transfers on to ParseBlockTransferReply, while ParseDataReply judges a received packet
 * without a request. Builder and reader share the width tables and flag bits, so a layout change
 * must be made in both.
 */
#include "protocol/quor_link/Packet.h"

#include <algorithm>
#include <string>
#include <utility>

#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "platform/NoDestructor.h"
#include "protocol/quor_link/Leb128.h"

namespace bexlon::protocol::quor_link {

namespace {

constexpr size_t kHeaderSize = 5;
constexpr size_t kMessageHeaderSize = 4;
constexpr size_t kRoutingSize = 4;
constexpr size_t kEmptyScanLimit = 64;
constexpr uint64_t kVoidReplyDelayMs = 50;

// Widths of the routing extension fields, for bits 7 down to 0 of routing
// byte 3.
constexpr size_t kRoutingExtensionWidths[8] = {1, 2, 12, 8, 4, 4, 4, 4};
// Widths of the eight block-transfer fields, in presence-bit order.
constexpr size_t kBtFieldWidths[8] = {2, 2, 2, 2, 4, 4, 2, 2};

// Results start as failures, so an early return needs no more than a name and a message; the
// success paths overwrite these fields.
ReplyParseResult StartResult() {
  ReplyParseResult result;
  result.code = 3;
  result.success = false;
  result.error = true;
  result.retry = false;
  result.status = 255;
  result.retryDelayMs = 0;
  return result;
}

void Fail(ReplyParseResult& result, const char* statusName, std::string message) {
  result.statusName = statusName;
  result.message = std::move(message);
}

// A block-transfer field of `width` bytes (2 or 4), big-endian.
void PutBtField(uint8_t* out, uint64_t value, size_t width) {
  if (width == 4) {
    utilities::PutBe32(out, static_cast<uint32_t>(value));
  } else {
    utilities::PutBe16(out, static_cast<uint16_t>(value));
  }
}

// Encodes into a scratch buffer just to learn the width, which must be known before the frame is
// allocated: 127 takes 1 byte, 128 takes 2, and 2^28 throws.
size_t EncodedSize(uint64_t value) {
  uint8_t scratch[4] = {};
  const LengthField field = EncodeLeb128(value, scratch, sizeof scratch);
  if (!field.ok) {
    throw utilities::KitError("ErrorPacketSize",
                              "QLP length " + std::to_string(value) + " does not fit 4 LEB128 bytes");
  }
  return field.length;
}

}  // namespace

const std::map<int, std::string>& QlpErrorCodeNames() {
  static const platform::NoDestructor<std::map<int, std::string>> names({
      {0, "OK - Success"},
      {1, "EINVAL - Generic error in input value (usually function returns)"},
      {2, "EUNSPEC - An unspecified error (e.g., state machine) occurred"},
      {3, "ETMCOUNT - Error in Tagged Message Count"},
      {4, "ETAGFLG - Error in Tagged Message Tag Flags"},
      {5, "ENOFIT - Error: tagged messages won't fit in frame"},
      {6, "ENOTOKEN - Error: no token"},
      {7, "ETOKEN - Error: token error"},
      {8, "ECATID - Error: invalid Category ID"},
      {9, "EFUNCID - Error: invalid Function ID"},
      {10, "EOPCODE - error: invalid or problem with opcode"},
      {11, "ERESP - Error in creating/tracking response"},
      {12, "EREADONLY - Error: TM is read only"},
      {13, "EWRITEONLY - Error: TM is write only"},
      {14, "ENOTHANDLED - Error: we decoded TM but didn't handle it"},
      {15, "EOSA - Error: we experienced an issue with the OSA layer"},
      {16, "EPROCESSING - Error: we experienced an error while trying to process opcode"},
  });
  return *names;
}

Packet::Packet(uint32_t frameSize, uint8_t version, uint8_t sequence, uint8_t ackSequence, uint8_t categoryId,
               uint8_t functionId, char op, uint8_t routing0, uint8_t routing1, uint8_t routing2,
               uint8_t routing3, SharedBytes payload, std::string name, ValueNames valueNames, bool reply)
    : protocol::Packet(categoryId, functionId, op, std::move(payload), std::move(name),
                       std::move(valueNames)) {
  // The size comes from `payload_` because the `payload` argument was already moved into the base
  // class.
  const size_t n = payload_ ? payload_->size() : 0;
  // Without this check a size of 4096 would be masked to a length of 0 further down.
  if (n > kMaxMessagePayload) {
    throw utilities::KitError("ErrorPacketSize", "QLP tagged message payload of " + std::to_string(n) +
                                                     " bytes exceeds 4095 bytes");
  }
  const bool withRouting = routing0 != 0 && routing1 != 0 && routing2 != 0 && routing3 != 0;

  // The 10 is the 5-byte header, the message count byte and the 4-byte message header; the width
  // of the length field is added once it is known.
  frameLength = static_cast<uint32_t>(n + 10 + (withRouting ? kRoutingSize : 0));
  // L leaves out the fixed header and the length field itself. With n = 123 and no routing,
  // frameLength is 133, L is 128 and k is 2, so the frame takes 135 bytes.
  const uint64_t l = frameLength - kHeaderSize;
  const size_t k = EncodedSize(l);
  // The zero fill matters because some bytes below are combined with what is already there. The
  // vector must also keep its size from here on, since cursors point into it.
  frame_ = std::make_shared<Bytes>(frameLength + k, 0);
  uint8_t* w = frame_->data();

  w[0] = kStartByte;
  w[1] = version;
  w[2] = sequence;
  w[3] = ackSequence;
  w[4] = withRouting ? (kFlagTaggedMessages | kFlagRouting) : kFlagTaggedMessages;
  lengthField = EncodeLeb128(l, w + kHeaderSize, static_cast<uint8_t>(k));
  frameLength += static_cast<uint32_t>(k);
  header = At(0);

  const size_t countAt = kHeaderSize + k;
  w[countAt] = static_cast<uint8_t>((w[countAt] & 0xC0) | 0x01);
  messageCount = At(countAt);

  const size_t messageAt = countAt + 1;
  // The message length takes the low 12 bits of the first two bytes.
  utilities::PutBe16(w + messageAt, static_cast<uint16_t>(n & 0x0FFF));
  // The flags go in after the length because they share its first byte; n is at most 0x0FFF, so
  // the upper four bits are still clear. With n = 0x123 and op '=', the bytes 01 23 become 11 23.
  uint8_t first = 0;
  if (reply) {
    // Bit 7 is what ParseReply demands of a response; bit 6 stays clear because there it marks an
    // error reply.
    first |= 0xA0;
  } else {
    // The two tests combine to 0x50 for '?', 0x40 for 'O', 0x00 for 'M' and 0x10 for other
    // operations such as '='.
    if (op_ == '?' || op_ == 'O') first |= 0x40;
    if (op_ != 'M' && op_ != 'O') first |= 0x10;
  }
  w[messageAt] |= first;
  w[messageAt + 2] = categoryId_;
  w[messageAt + 3] = functionId_;
  if (n != 0) std::copy(payload_->begin(), payload_->end(), w + messageAt + kMessageHeaderSize);
  messages.push_back(At(messageAt));

  if (withRouting) {
    const size_t routingAt = messageAt + kMessageHeaderSize + n;
    // Three bits of each routing value are kept, two values to a byte: routing2 = 1 and routing3 =
    // 2 give 0x8A.
    w[routingAt] = static_cast<uint8_t>(0x80 | ((routing2 & 7) << 3) | (routing3 & 7));
    w[routingAt + 1] = static_cast<uint8_t>(((routing0 & 7) << 3) | (routing1 & 7));
    w[routingAt + 2] = 0;
    // This byte is the extension map that Read consults, so zero announces no routing extensions.
    w[routingAt + 3] = 0;
    routing = At(routingAt);
  }
  valid = true;
  // This copies the frame, so it has to come after the last write to it.
  PublishWire(frameSize);
}

// `payload` is passed on as a copy because the op argument of the same call also reads it, and the
// order in which arguments are evaluated is not fixed.
Packet::Packet(uint32_t frameSize, uint8_t version, uint8_t sequence, uint8_t ackSequence, uint8_t categoryId,
               uint8_t functionId, SharedBytes payload, std::string name, ValueNames valueNames, bool reply)
    : Packet(frameSize, version, sequence, ackSequence, categoryId, functionId,
             (payload && !payload->empty()) ? '=' : '?', 0, 0, 0, 0, payload, std::move(name),
             std::move(valueNames), reply) {}

Packet::Packet(uint32_t frameSize, uint8_t version, uint8_t sequence, uint8_t ackSequence,
               BlockTransferOpcode opcode, uint8_t value, uint8_t direction, bool acknowledge,
               const uint16_t* field0, const uint16_t* field1, const uint16_t* field2, const uint16_t* field3,
               const uint32_t* field4, const uint32_t* field5, const uint16_t* field6, const uint16_t* field7,
               SharedBytes data, std::string name, bool reply, bool negative)
    : protocol::Packet(0, 0, 0, data, std::move(name), ValueNames{}) {
  const size_t n = data ? data->size() : 0;
  // Values and presence are kept apart so that a pointer to zero still puts a field on the wire,
  // while a null pointer leaves it out.
  const uint64_t fields[8] = {field0 ? *field0 : 0u, field1 ? *field1 : 0u, field2 ? *field2 : 0u,
                              field3 ? *field3 : 0u, field4 ? *field4 : 0u, field5 ? *field5 : 0u,
                              field6 ? *field6 : 0u, field7 ? *field7 : 0u};
  const bool present[8] = {field0 != nullptr, field1 != nullptr, field2 != nullptr, field3 != nullptr,
                           field4 != nullptr, field5 != nullptr, field6 != nullptr, field7 != nullptr};

  const size_t j = EncodedSize(n);
  // The 7 is the 5-byte header plus the 2-byte block header. With n = 100, field0 and field4, the
  // length is 100 + 1 + 7 + 2 + 4 = 114, L is 109 and, with k = 1, the frame takes 115 bytes.
  uint64_t length = n + j + 7;
  for (size_t i = 0; i < 8; ++i) {
    if (present[i]) length += kBtFieldWidths[i];
  }
  const uint64_t l = length - kHeaderSize;
  const size_t k = EncodedSize(l);
  frameLength = static_cast<uint32_t>(length);
  frame_ = std::make_shared<Bytes>(frameLength + k, 0);
  uint8_t* w = frame_->data();

  w[0] = kStartByte;
  w[1] = version;
  w[2] = sequence;
  w[3] = ackSequence;
  w[4] = kFlagBlockTransfer;
  lengthField = EncodeLeb128(l, w + kHeaderSize, static_cast<uint8_t>(k));
  frameLength += static_cast<uint32_t>(k);
  header = At(0);

  size_t at = kHeaderSize + k;
  // Bit 0 holds the direction, bits 1 and 2 the opcode, bits 5 and 6 `value`. An acknowledged
  // Execute request with direction 1 and value 0 gives 0x0D.
  uint8_t first = static_cast<uint8_t>((direction & 1) | ((static_cast<uint8_t>(opcode) & 3) << 1));
  if (reply) {
    // The acknowledge bit differs by side: 0x08 in a request, 0x10 in a reply. In a reply 0x08 is
    // added to mean a refusal, so `negative` has no effect without `acknowledge`.
    first |= 0x80;
    if (acknowledge) first |= 0x10;
    if (acknowledge && negative) first |= 0x08;
  } else if (acknowledge) {
    first |= 0x08;
  }
  first |= static_cast<uint8_t>((value & 3) << 5);
  w[at] = first;
  btHeader = At(at);
  // Skips the presence byte as well, which is still zero and is filled in by the field loop.
  at += 2;

  // The length is written even for n = 0, as a single zero byte.
  btLengthField = EncodeLeb128(n, w + at, static_cast<uint8_t>(j));
  at += j;
  for (size_t i = 0; i < 8; ++i) {
    if (!present[i]) continue;
    PutBtField(w + at, fields[i], kBtFieldWidths[i]);
    btFields[i] = At(at);
    // Addresses the presence byte from the start of the section, since `at` has already moved past
    // it.
    w[kHeaderSize + k + 1] |= static_cast<uint8_t>(1u << i);
    at += kBtFieldWidths[i];
  }
  if (n != 0) {
    std::copy(data->begin(), data->end(), w + at);
    btData = At(at);
  }
  valid = true;
  PublishWire(frameSize);
}

Packet::Packet(SharedBytes bytes) : protocol::Packet() {
  if (bytes) {
    // All three pointers share one vector, so writing through any of them would change the bytes
    // under the cursors.
    wire_ = bytes;
    payload_ = bytes;
    frame_ = std::move(bytes);
  } else {
    // With no bytes given, the frame falls back to the vector set up by the base class, so Read
    // has something to dereference.
    frame_ = wire_;
  }
  Read();
}

Packet::~Packet() = default;

void Packet::PublishWire(uint32_t frameSize) {
  wire_ = std::make_shared<Bytes>();
  // Room for the larger of the two sizes lets `wire_` grow to `frameSize` bytes without a
  // reallocation.
  wire_->reserve(std::max<size_t>(frameSize, frame_->size()));
  wire_->assign(frame_->begin(), frame_->end());
}

// The result shares ownership of the whole vector but points at one byte of it. The offset is not
// checked here, so callers make sure it lies inside the frame.
Cursor Packet::At(size_t offset) const { return Cursor(frame_, frame_->data() + offset); }

uint8_t Packet::HeaderByte(size_t i) const { return (header && i < kHeaderSize) ? header.get()[i] : 0; }

size_t Packet::MessageLength(const Cursor& message) {
  if (!message) return 0;
  // The upper four bits are flags and are masked off: bytes 51 05 give 0x105, or 261.
  return utilities::GetBe16(message.get()) & 0x0FFFu;
}

// Walks the sections in wire order. `consumed` moves forward after the matching size check, which
// keeps `remaining` from wrapping; a cursor is set once its section's fixed part is known to fit.
void Packet::Read() {
  const Bytes& b = *frame_;
  const size_t size = b.size();
  frameLength = 0;
  // Fewer than 5 bytes leave frameLength at 0, which makes IsEmpty report true whatever those
  // bytes hold.
  if (size < kHeaderSize) return;

  size_t consumed = 0;
  auto remaining = [&] { return size - consumed; };
  // Ends the reader early: the frame stays invalid, what was read is kept.
  auto stop = [&] { frameLength = static_cast<uint32_t>(consumed); };

  header = At(0);
  consumed = kHeaderSize;
  if (remaining() == 0) return stop();

  lengthField = DecodeLeb128(b.data() + consumed, static_cast<uint8_t>(std::min<size_t>(remaining(), 4)));
  if (!lengthField.ok) return stop();
  consumed += lengthField.length;
  const uint64_t l = lengthField.value;
  // L has to fit in the received bytes, but bytes beyond it are accepted, as a trailer or padding
  // may follow.
  if (remaining() < l) return stop();

  const uint8_t flags = b[4];
  if (flags & kFlagTaggedMessages) {
    if (remaining() < 1) return stop();
    messageCount = At(consumed);
    const size_t count = b[consumed] & 0x3F;
    consumed += 1;
    // Running out of bytes ends the loop without ending the read. The bounds here are those of the
    // buffer, not of L, so a message that runs past L is caught by the total at the end.
    for (size_t i = 0; i < count && remaining() > 3; ++i) {
      const size_t m = utilities::GetBe16(b.data() + consumed) & 0x0FFFu;
      if (kMessageHeaderSize + m > remaining()) break;
      messages.push_back(At(consumed));
      consumed += kMessageHeaderSize + m;
    }
  }

  if (flags & kFlagBlockTransfer) {
    if (remaining() < 2) return stop();
    btHeader = At(consumed);
    const uint8_t presence = b[consumed + 1];
    consumed += 2;
    // A block header at the very end of the bytes is accepted and leaves btLengthField at its
    // default, with `ok` false.
    if (remaining() > 0) {
      btLengthField =
          DecodeLeb128(b.data() + consumed, static_cast<uint8_t>(std::min<size_t>(remaining(), 4)));
      if (!btLengthField.ok) return stop();
      consumed += btLengthField.length;
      // Fields lie in ascending bit order, as the builder writes them: presence 0x11 means 2 bytes
      // for field 0, then 4 bytes for field 4.
      for (size_t i = 0; i < 8; ++i) {
        if (!(presence & (1u << i))) continue;
        if (remaining() < kBtFieldWidths[i]) return stop();
        btFields[i] = At(consumed);
        consumed += kBtFieldWidths[i];
      }
      const uint64_t d = btLengthField.value;
      if (remaining() < d) return stop();
      if (d != 0) {
        btData = At(consumed);
        consumed += static_cast<size_t>(d);
      }
    }
  }

  if (flags & kFlagRouting) {
    if (remaining() < kRoutingSize) return stop();
    routing = At(consumed);
    const uint8_t map = b[consumed + 3];
    consumed += kRoutingSize;
    for (size_t i = 0; i < 8; ++i) {
      // This map is read from the top bit down, unlike the block-transfer mask. A map of 0x60
      // selects entries 1 and 2, which take 2 + 12 = 14 bytes.
      if (!(map & (0x80u >> i))) continue;
      if (remaining() < kRoutingExtensionWidths[i]) return stop();
      routingExtensions[i] = At(consumed);
      consumed += kRoutingExtensionWidths[i];
    }
  }

  if (flags & kFlagOption) {
    if (remaining() < 1) return stop();
    option = At(consumed);
    const uint8_t value = b[consumed];
    consumed += 1;
    // Bit 7 says that extensions follow; each of the low five bits then stands for one extra byte.
    if (value & 0x80) {
      for (size_t i = 0; i < 5; ++i) {
        if (!(value & (1u << i))) continue;
        if (remaining() < 1) return stop();
        optionExtensions[i] = At(consumed);
        consumed += 1;
      }
    }
  }

  bool withTrailer = false;
  if (flags & kFlagTrailer) {
    if (remaining() < 2) return stop();
    trailer = At(consumed);
    consumed += 2;
    withTrailer = true;
  }

  frameLength = static_cast<uint32_t>(consumed);
  // The sections must use up exactly L bytes, with the trailer counted outside L. For one message
  // with 3 payload bytes this is 5 + 1 + 8 = 14. Padding after the frame is not consumed and does
  // not affect the result.
  valid = consumed == kHeaderSize + lengthField.length + l + (withTrailer ? 2 : 0);
}

bool Packet::IsEmpty() const {
  // Limiting the scan to frameLength keeps padding out of it, and the vector's size keeps it in
  // bounds.
  const size_t m = std::min<size_t>({frameLength, kEmptyScanLimit, frame_ ? frame_->size() : 0});
  if (m == 0) return true;
  return std::all_of(frame_->begin(), frame_->begin() + static_cast<std::ptrdiff_t>(m),
                     [](uint8_t v) { return v == 0; });
}

ReplyParseResult Packet::ParseReply(std::shared_ptr<protocol::Packet> reply) const {
  ReplyParseResult result = StartResult();
  // This test must come before the `valid` check: an all-zero 64-byte report reads as a header
  // plus a zero length, 6 bytes in all, and counts as valid.
  if (!reply || reply->IsEmpty()) {
    Fail(result, "ErrorVoidReply", "The device response timed out or returned a void buffer.");
    result.retry = true;
    result.retryDelayMs = kVoidReplyDelayMs;
    return result;
  }
  const auto* r = dynamic_cast<const Packet*>(reply.get());
  if (r == nullptr || !r->valid) {
    Fail(result, "ErrorParsingQLPReply", "The device response is not a valid QLP packet.");
    return result;
  }

  const uint8_t hostVersion = HeaderByte(1);
  const uint8_t deviceVersion = r->HeaderByte(1);
  if (deviceVersion != hostVersion) {
    Fail(result, "ErrorUnknownVersion",
         "Protocol version mismatch between host (" + std::to_string(hostVersion) + ") and device (" +
             std::to_string(deviceVersion) + ").");
    return result;
  }
  // The device repeats the request's sequence number in its acknowledge byte. Requests sent with
  // routing skip the comparison. A mismatch asks for a retry with no delay, unlike a void reply,
  // which waits 50 ms.
  if (!(HeaderByte(4) & kFlagRouting) && r->HeaderByte(3) != HeaderByte(2)) {
    Fail(result, "ErrorSequenceNumber",
         "Sequence mismatch between host (" + std::to_string(HeaderByte(2)) + ") and device (" +
             std::to_string(r->HeaderByte(3)) + ").");
    result.retry = true;
    return result;
  }
  const uint8_t flags = r->HeaderByte(4);
  // Tagged messages are looked at first, so a reply with both flags is judged by its message
  // alone.
  if (flags & kFlagTaggedMessages) {
    if (r->messages.empty()) {
      Fail(result, "ErrorInvalidTaggedMessage", "Missing tagged message.");
      return result;
    }
    if (r->messages.size() > 1) {
      Fail(result, "ErrorInvalidTaggedMessage", "Multiple tagged messages reply - parsing not implemented!");
      return result;
    }
    const uint8_t* message = r->messages.front().get();
    const size_t n = MessageLength(r->messages.front());
    if (!(message[0] & 0x80)) {
      Fail(result, "ErrorDeviceError", "The device returned an invalid response.");
      return result;
    }
    if (message[0] & 0x40) {
      // The code is the first payload byte, so an empty payload has to be ruled out before reading
      // it.
      if (n == 0) {
        Fail(result, "ErrorDeviceError", "The device returned an error reply without an error code.");
        return result;
      }
      const uint8_t code = message[kMessageHeaderSize];
      // The device's code replaces the default status of 255. Code 6 gives status 6 and a text
      // ending in "6 (ENOTOKEN - Error: no token)."; a code not in the table is reported by number
      // alone.
      result.status = code;
      std::string text = "The device returned the error code: " + std::to_string(code);
      const auto& names = QlpErrorCodeNames();
      const auto found = names.find(code);
      if (found != names.end()) text += " (" + found->second + ")";
      Fail(result, "ErrorDeviceError", text + ".");
      return result;
    }
    result.success = true;
    result.error = false;
    result.status = 200;
    result.statusName = "Success";
    result.data.assign(message + kMessageHeaderSize, message + kMessageHeaderSize + n);
    return result;
  }
  if (flags & kFlagBlockTransfer) return ParseBlockTransferReply(*r, std::move(result));

  Fail(result, "ErrorParsingQLPReply", "Parsing this type of response is not yet implemented.");
  return result;
}

// `result` arrives from ParseReply still set to failure, so the early returns here need not reset
// its flags.
ReplyParseResult Packet::ParseBlockTransferReply(const Packet& reply, ReplyParseResult result) const {
  // The data is copied before the checks, so a refused or mismatched reply still hands its block
  // to the caller.
  if (reply.btData && reply.btLengthField.value != 0) {
    const uint8_t* data = reply.btData.get();
    result.payload = std::make_shared<Bytes>(data, data + reply.btLengthField.value);
  }
  if (!reply.btHeader || !(reply.btHeader.get()[0] & 0x80)) {
    Fail(result, "ErrorQLPInvalidBTReply", "Not a valid block transfer reply.");
    return result;
  }
  const uint8_t replyHeader = reply.btHeader.get()[0];
  if (!btHeader) {
    Fail(result, "ErrorQLPInvalidBTReply", "Block transfer reply to a request without block transfer.");
    return result;
  }
  if ((replyHeader & 0x01) != (btHeader.get()[0] & 0x01)) {
    Fail(result, "ErrorQLPInvalidBTReply", "Block transfer reply direction not matching request direction.");
    return result;
  }
  // Both bits together mean a refusal; 0x10 alone is a plain acknowledgement and passes.
  if ((replyHeader & 0x18) == 0x18) {
    Fail(result, "ErrorQLPBTNAKReply", "Block transfer NAK reply.");
    return result;
  }
  result.success = true;
  result.error = false;
  result.status = 200;
  result.statusName = "Success";
  return result;
}

// Judges this packet itself. With no request to compare against, the version must be 0, the
// sequence numbers are not looked at, and no failure asks for a retry.
ReplyParseResult Packet::ParseDataReply() const {
  ReplyParseResult result = StartResult();
  if (IsEmpty()) {
    Fail(result, "ErrorVoidReply", "The device response timed out or returned a void buffer.");
    return result;
  }
  if (!valid) {
    Fail(result, "ErrorParsingQLPReply", "The device response is not a valid QLP packet.");
    return result;
  }
  const uint8_t version = HeaderByte(1);
  if (version != 0) {
    Fail(result, "ErrorUnknownVersion", "Unknown protocol version (" + std::to_string(version) + ").");
    return result;
  }
  if (!(HeaderByte(4) & kFlagBlockTransfer)) {
    Fail(result, "ErrorQLPInvalidBTPacket", "Invalid block transfer packet.");
    return result;
  }
  if (!btData || btLengthField.value == 0) {
    Fail(result, "ErrorQLPInvalidBTPacket", "Block transfer packet carries no data.");
    return result;
  }
  const uint8_t* data = btData.get();
  // The block is copied, so the payload stays independent of the frame.
  result.payload = std::make_shared<Bytes>(data, data + btLengthField.value);
  result.success = true;
  result.error = false;
  result.status = 200;
  result.statusName = "Success";
  return result;
}

}  // namespace bexlon::protocol::quor_link
