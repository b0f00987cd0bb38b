/*
 * Serializes file-transfer requests, decodes replies and maps a reply to a success, failure or
 * retry result. The byte constructor turns the special count values into an ordinary payload, so
 * ParseReply can read a device code from the first payload byte. ParseReply runs on the request,
 * whose command and parameter1 choose what the reply must contain; replies with command 0 are
 * settled earlier, from their own parameter1.
 */
#include "protocol/file_transfer/Packet.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "Utilities/logging/Diagnostics.h"

namespace bexlon::protocol::file_transfer {

namespace {

constexpr size_t kHeaderSize = 7;
constexpr uint64_t kVoidReplyDelayMs = 500;

// The reply code that accepts each control request, by its parameter1.
bool AcceptedControlCode(uint16_t parameter1, uint8_t* code) {
  switch (parameter1) {
    case 0x0100:
      *code = 1;
      return true;
    case 0x0200:
      *code = 2;
      return true;
    case 0x0400:
      *code = 6;
      return true;
    case 0x0500:
      *code = 8;
      return true;
    case 0x0700:
      *code = 14;
      return true;
    default:
      return false;
  }
}

}  // namespace

Packet::Packet(uint8_t command, uint16_t parameter1, uint16_t parameter2, uint8_t parameter3,
               SharedBytes payload)
    : protocol::Packet(),
      command(command),
      parameter1(parameter1),
      parameter2(parameter2),
      parameter3(parameter3),
      payload(payload ? std::move(payload) : std::make_shared<Bytes>()) {
  const size_t n = this->payload->size();
  if (n > kMaxPayload) {
    throw utilities::KitError("ErrorPacketSize",
                              "file-transfer payload of " + std::to_string(n) + " bytes exceeds 255 bytes");
  }
  count = static_cast<uint8_t>(n);
  Bytes& w = *wire_;
  w.reserve(kHeaderSize + n);
  w.assign(1, command);
  utilities::AppendBe16(w, parameter1);
  utilities::AppendBe16(w, parameter2);
  w.push_back(parameter3);
  w.push_back(count);
  w.insert(w.end(), this->payload->begin(), this->payload->end());
}

Packet::Packet(SharedBytes bytes) : protocol::Packet(), payload(std::make_shared<Bytes>()) {
  if (!bytes || bytes->size() < kHeaderSize) throw std::out_of_range(kInvalidVectorSubscript);
  const Bytes& b = *bytes;
  command = b[0];
  parameter1 = utilities::GetBe16(b.data() + 1);
  parameter2 = utilities::GetBe16(b.data() + 3);
  parameter3 = b[5];
  const uint8_t c = b[6];
  try {
    // These two values are codes, not lengths, so the code itself becomes the one-byte payload
    // that ParseReply inspects.
    if (c == 0x80 || c == 0x81) {
      payload = std::make_shared<Bytes>(1, c);
      count = 0;
    } else {
      const size_t wanted = (c == 0) ? 1 : c;
      // The size check at the top keeps this subtraction from wrapping. A 7-byte frame with count
      // 0 wants 1 byte and has 0, so the payload stays empty and count stays 0.
      if (b.size() - kHeaderSize >= wanted) {
        payload = std::make_shared<Bytes>(b.begin() + kHeaderSize,
                                          b.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + wanted));
        count = static_cast<uint8_t>(wanted);
      }
    }
  } catch (const std::exception& e) {
    utilities::logging::WriteDiagnostic(std::string("payload from buffer error: ") + e.what() + "\n");
    payload = std::make_shared<Bytes>();
    count = 0;
  }
  wire_ = std::move(bytes);
}

Packet::~Packet() = default;

bool Packet::IsEmpty() const { return command == 0 && parameter1 == 0 && parameter2 == 0 && parameter3 == 0; }

ReplyParseResult Packet::ParseReply(std::shared_ptr<protocol::Packet> reply) const {
  ReplyParseResult result;
  result.code = 1;
  if (!reply || reply->IsEmpty()) {
    result.error = true;
    result.retry = true;
    result.status = 11;
    result.retryDelayMs = kVoidReplyDelayMs;
    return result;
  }
  const auto* r = dynamic_cast<const Packet*>(reply.get());
  if (r == nullptr) {
    result.error = true;
    result.statusName = "ErrorBadParseTarget";
    result.message = "Packet combination fell through.";
    return result;
  }

  // Must precede the payload check: these replies are judged by parameter1 alone and may carry no
  // payload.
  if (r->command == 0) {
    if (r->parameter1 == 0x0100) {
      result.success = true;
      result.status = 0;
    } else {
      result.error = true;
      result.status = 13;
    }
    return result;
  }

  if (!r->payload || r->payload->empty()) {
    result.error = true;
    result.statusName = "ErrorBadParseTarget";
    result.message = kInvalidVectorSubscript;
    return result;
  }
  const uint8_t ch = r->payload->front();

  if (command == 1) {
    uint8_t accepted = 0;
    // A request with parameter1 0x0400 succeeds only when ch is 6; an unlisted parameter1 ends as
    // an error whatever ch holds.
    if (AcceptedControlCode(parameter1, &accepted) && ch == accepted) {
      result.success = true;
      result.status = 200;
      return result;
    }
    result.error = true;
    // The device's byte is passed on as the status; here only 255 and 10 ask for a retry, after 15
    // ms and 200 ms.
    result.status = ch;
    if (ch == 255) {
      result.retry = true;
      result.retryDelayMs = 15;
    } else if (ch == 10) {
      result.retry = true;
      result.retryDelayMs = 200;
    }
    return result;
  }

  if (command == r->command) {
    // The matching command is enough here; the value of ch is not examined.
    if (command == 2 && parameter1 == 0) {
      result.success = true;
      result.status = 200;
      return result;
    }
    if (command == 3) {
      result.success = true;
      result.status = 200;
      // Values other than 0x80 count as progress, 0x81 included; the raw byte goes out in data so
      // the caller can tell them apart.
      result.statusName = (ch == 0x80) ? "Idle" : "In progress";
      result.data.assign(1, ch);
      return result;
    }
  }

  // Also reached by command 2 with a non-zero parameter1, even when the reply's command matches.
  result.error = true;
  result.statusName = "ErrorBadParseTarget";
  result.message = "Packet combination fell through.";
  return result;
}

}  // namespace bexlon::protocol::file_transfer
