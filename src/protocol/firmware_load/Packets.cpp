/*
 * Turns raw bytes into firmware-load request and reply objects and judges one against the other. A
 * CommandPacket fills its fields from the wire bytes through Reread, both at construction and when
 * the same packet is reused. ParseReply then runs on the request, because the meaning of a reply
 * code depends on the request's parameter1.
 */
#include "protocol/firmware_load/Packets.h"

#include <stdexcept>
#include <utility>

#include "Utilities/ByteOrder.h"

namespace bexlon::protocol::firmware_load {

namespace {

constexpr size_t kHeaderSize = 6;
constexpr uint64_t kRetryDelayMs = 100;
constexpr uint64_t kCopyRetryDelayMs = 1000;

}  // namespace

CommandPacket::CommandPacket(SharedBytes bytes, bool withPayload) : protocol::Packet(std::move(bytes)) {
  Reread(withPayload);
}

void CommandPacket::Reread(bool withPayload) {
  framed_ = false;
  // With a payload the count byte at index 6 is read too, so 7 bytes are needed; this also keeps
  // the size subtraction below from wrapping.
  const size_t needed = withPayload ? kHeaderSize + 1 : kHeaderSize;
  if (!wire_ || wire_->size() < needed) throw std::out_of_range(kInvalidVectorSubscript);
  const Bytes& b = *wire_;
  command = b[0];
  parameter1 = utilities::GetBe16(b.data() + 1);
  parameter2 = utilities::GetBe16(b.data() + 3);
  parameter3 = b[5];
  count = 0;
  if (!withPayload) {
    payload.reset();
    return;
  }
  count = b[6];
  // A 10-byte packet leaves 3 bytes after the count, so a count of 4 throws, with the scalar
  // fields already overwritten and `payload` still the old one.
  if (b.size() - (kHeaderSize + 1) < count) throw std::out_of_range(kInvalidVectorSubscript);
  const auto first = b.begin() + kHeaderSize + 1;
  if (payload && payload.use_count() == 1) {
    payload->assign(first, first + count);
  } else {
    payload = std::make_shared<Bytes>(first, first + count);
  }
}

CommandPacket::~CommandPacket() = default;

ReplyParseResult CommandPacket::ParseReply(std::shared_ptr<protocol::Packet> reply) const {
  ReplyParseResult result;
  result.code = 2;
  const auto* r = dynamic_cast<const ReplyPacket*>(reply.get());
  if (r == nullptr) {
    // No reply packet at all: nothing came through the channel.
    result.error = true;
    result.message = "No firmware-load reply: probably a channel failure.";
    return result;
  }
  const uint8_t c = r->code;
  if (c == 0) {
    result.error = true;
    result.retry = true;
    result.retryDelayMs = kRetryDelayMs;
    return result;
  }
  // From here the exchange counts as a success, even when the code is not the expected one:
  // parameter1 0x0100 answered with code 1 gives status 200 plus a retry after 100 ms.
  result.success = true;
  result.status = 200;
  bool accepted = true;
  uint64_t delay = kRetryDelayMs;
  switch (parameter1) {
    case 0x0000:
      accepted = c == 1;
      break;
    case 0x0100:
      accepted = c == 2;
      break;
    case 0x0200:
      accepted = c == 3 || c == 4;
      delay = kCopyRetryDelayMs;
      break;
    case 0x0500:
      accepted = c == 1;
      break;
    default:
      break;
  }
  if (!accepted) {
    result.retry = true;
    result.retryDelayMs = delay;
  }
  return result;
}

ReplyPacket::ReplyPacket(SharedBytes bytes) : protocol::Packet(std::move(bytes)) {
  if (!wire_ || wire_->empty()) throw std::out_of_range(kInvalidVectorSubscript);
  code = wire_->front();
}

ReplyPacket::~ReplyPacket() = default;

ReplyParseResult ReplyPacket::ParseReply(std::shared_ptr<protocol::Packet>) const {
  ReplyParseResult result;
  result.error = true;
  result.statusName = "ErrorBadParseTarget";
  result.message = "Reply packets do not receive replies.";
  return result;
}

}  // namespace bexlon::protocol::firmware_load
