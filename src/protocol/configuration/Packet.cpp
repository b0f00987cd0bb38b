/*
 * Builds configuration frames, reads received ones back into fields, and judges whether a reply
 * answers a request. A request is serialized into wire_ by its constructor, while a reply is
 * wrapped by the byte constructor, which checks sizes but not CRCs. The request's ParseReply then
 * compares the reply with its own fields and recomputes both CRCs over the reply's wire_. Its
 * checks run in a fixed order, and the first failure decides the status name and whether a retry
 * is allowed.
 */
#include "protocol/configuration/Packet.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "Utilities/ByteOrder.h"
#include "Utilities/Crc.h"
#include "Utilities/KitError.h"

namespace bexlon::protocol::configuration {

namespace {

constexpr size_t kHeaderSize = 5;
constexpr size_t kBodyOffset = 7;

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

}  // namespace

bool IsVerifiedWrite(const std::string& name) {
  if (name == "real_time_clock") return false;
  if (name.find("room_dimensions_internal") != std::string::npos) return false;
  // Both parts are needed: "bar_info" is exempt, while "bar_level" and "room_info" are still
  // verified.
  if (name.find("_info") != std::string::npos &&
      (name.find("bar_") != std::string::npos || name.find("pod_") != std::string::npos)) {
    return false;
  }
  return true;
}

Packet::Packet(uint8_t version, uint8_t sequence, uint8_t source, uint8_t destination, uint8_t categoryId,
               uint8_t functionId, char op, SharedBytes payload, std::string name, ValueNames valueNames)
    : protocol::Packet(categoryId, functionId, op, std::move(payload), std::move(name),
                       std::move(valueNames)),
      version(version),
      sequence(sequence),
      source(source),
      destination(destination) {
  // Reads the member because the payload argument has already been moved into the base.
  const size_t n = payload_ ? payload_->size() : 0;
  if (n > kMaxPayload) {
    throw utilities::KitError("ErrorPacketSize",
                              "configuration payload of " + std::to_string(n) + " bytes exceeds 250 bytes");
  }
  // Counts category, function, op, payload and the 2 CRC bytes: a payload of 250 gives 255, the
  // largest value a byte holds.
  length = static_cast<uint8_t>(n + 5);

  Bytes& w = *wire_;
  w.reserve(n + 12);
  w = {version, sequence, source, destination, length};
  headerCrc = utilities::Crc16(w.data(), kHeaderSize);
  utilities::AppendBe16(w, headerCrc);
  w.push_back(categoryId_);
  w.push_back(functionId_);
  w.push_back(static_cast<uint8_t>(op_));
  if (n != 0) w.insert(w.end(), payload_->begin(), payload_->end());
  // Covers category, function, op and payload, which are n + 3 bytes: with n = 2 these are offsets
  // 7 to 11, and the CRC lands at 12 and 13.
  bodyCrc = utilities::Crc16(w.data() + kBodyOffset, n + 3);
  utilities::AppendBe16(w, bodyCrc);
}

// The payload is copied, not moved, into the delegated call, since the op is chosen from it in the
// same argument list and the evaluation order there is unspecified.
Packet::Packet(uint8_t version, uint8_t sequence, uint8_t source, uint8_t destination, uint8_t categoryId,
               uint8_t functionId, SharedBytes payload, std::string name, ValueNames valueNames)
    : Packet(version, sequence, source, destination, categoryId, functionId,
             (payload && !payload->empty()) ? '=' : '?', payload, std::move(name), std::move(valueNames)) {}

Packet::Packet(SharedBytes bytes) : protocol::Packet() {
  if (!bytes || bytes->size() < 7) throw std::out_of_range(kInvalidVectorSubscript);
  const Bytes& b = *bytes;
  version = b[0];
  sequence = b[1];
  source = b[2];
  destination = b[3];
  length = b[4];
  headerCrc = utilities::GetBe16(b.data() + 5);
  // Below 4 there is no room for category, function and CRC, so the body fields keep their
  // defaults.
  if (length >= 4) {
    // A length of 6 needs 13 bytes: one payload byte at offset 10 and the CRC at 11 and 12.
    if (b.size() < static_cast<size_t>(length) + 7) throw std::out_of_range(kInvalidVectorSubscript);
    categoryId_ = b[7];
    functionId_ = b[8];
    if (length >= 5) {
      op_ = static_cast<char>(b[9]);
      payload_ = std::make_shared<Bytes>(b.begin() + 10, b.begin() + length + 5);
    }
    bodyCrc = utilities::GetBe16(b.data() + length + 5);
  }
  // Keeps the received bytes because ParseReply recomputes the CRCs from them.
  wire_ = std::move(bytes);
}

Packet::~Packet() = default;

bool Packet::IsEmpty() const {
  return version == 0 && sequence == 0 && source == 0 && destination == 0 && categoryId_ == 0 &&
         functionId_ == 0 && op_ == 0;
}

ReplyParseResult Packet::ParseReply(std::shared_ptr<protocol::Packet> reply) const {
  ReplyParseResult result;
  result.code = 0;
  result.success = false;
  result.error = true;
  result.retry = true;
  // Ends the check; `keepRetry` says whether the caller may read again.
  auto fail = [&result](const char* statusName, std::string message, bool keepRetry) {
    result.statusName = statusName;
    result.message = std::move(message);
    if (!keepRetry) result.retry = false;
    return result;
  };

  const auto* r = dynamic_cast<const Packet*>(reply.get());
  // Tested before the type check, so a zero-filled reply of another packet type also counts as
  // void; the cast above accepts a null pointer.
  if (!reply || reply->IsEmpty()) {
    return fail("ErrorVoidReply", "The device returned a zero-filled buffer.", true);
  }
  if (r == nullptr) {
    return fail("ErrorUnrecognizedGetSetIdentifier", "The device reply is not a configuration packet.",
                false);
  }
  if (r->version != version) {
    return fail("ErrorUnknownVersion",
                "Protocol version mismatch between host (" + std::to_string(version) + " and device (" +
                    std::to_string(r->version) + ").",
                false);
  }
  // Codes from 0x80 up are tested before the sequence comparison, so a request's own sequence must
  // stay below 0x80 or its echo would be read as an error.
  if (r->sequence == 0x80) {
    return fail("ErrorNAK", "The device did not recognize the request destination.", false);
  }
  if (r->sequence == 0x81) {
    return fail("ErrorCrcData", "The device determined our payload to be corrupt.", false);
  }
  if (r->sequence >= 0x82) {
    return fail("ErrorDeviceError", "The device returned an unknown error code." + Hex(r->sequence), false);
  }
  if (r->sequence != sequence) {
    return fail("ErrorSequenceNumber",
                "The sequence number returned by device (" + Hex(r->sequence) +
                    "did not match the host sequence number (" + Hex(sequence) + ").",
                true);
  }
  if (r->source != destination) {
    return fail("ErrorSrcDestMismatch",
                "The source returned from device (" + Hex(r->source) +
                    "did not match the host destination (" + Hex(destination) + ").",
                true);
  }
  const Bytes& rw = *r->wire_;
  // Runs after the field comparisons, so a sequence byte corrupted to another value below 0x80 is
  // reported as a retryable ErrorSequenceNumber, not as a header CRC failure.
  if (rw.size() < kHeaderSize || utilities::Crc16(rw.data(), kHeaderSize) != r->headerCrc) {
    return fail("ErrorCrcHeader", "The device returned a header we deem to be corrupt.", false);
  }
  if (r->length >= 1 && r->length <= 3) {
    return fail("ErrorInvalidLength", "The device returned an invalid data length.", false);
  }
  if (r->categoryId_ != categoryId_) {
    return fail("ErrorUnknownCategoryId",
                "The device does not support this CategoryId " + std::to_string(categoryId_), true);
  }
  if (r->functionId_ != functionId_) {
    return fail("ErrorUnknownSupportedFunction",
                "The device does not support this FunctionId " + std::to_string(functionId_), true);
  }
  if (r->op_ == 0) {
    return fail("ErrorUnrecognizedCategoryOrFunction",
                "The device did not recognize the requested category/function.", false);
  }
  if (r->op_ != '=') {
    return fail("ErrorUnrecognizedGetSetIdentifier", "The device returned an invalid get/set identifier.",
                false);
  }
  const bool replyPayloadEmpty = !r->payload_ || r->payload_->empty();
  // A read may be answered with no data, but a write needs some payload back, even for names
  // exempt from the echo comparison below.
  if (op_ == '=' && replyPayloadEmpty) {
    return fail("ErrorUnrecognizedCategoryOrFunction",
                "The device did not recognize the requested category/function.", false);
  }
  if (r->length != 0) {
    const size_t end = kHeaderSize + r->length;
    // end is the offset of the body CRC, so length - 2 bytes are hashed, the same span the
    // building constructor covers.
    if (rw.size() < end || utilities::Crc16(rw.data() + kBodyOffset, end - kBodyOffset) != r->bodyCrc) {
      return fail("ErrorCrcData", "The device returned payload data we deem to be corrupt.", false);
    }
  }
  if (op_ == '=' && IsVerifiedWrite(name_)) {
    const Bytes empty;
    const Bytes& sent = payload_ ? *payload_ : empty;
    const Bytes& echoed = r->payload_ ? *r->payload_ : empty;
    if (sent != echoed) {
      return fail("ErrorOutOfRange", "The payload value is out of device allowable range.", false);
    }
  }

  result.success = true;
  result.error = false;
  result.retry = false;
  result.statusName = "Success";
  result.message.clear();
  if (r->payload_) result.data = *r->payload_;
  return result;
}

}  // namespace bexlon::protocol::configuration
