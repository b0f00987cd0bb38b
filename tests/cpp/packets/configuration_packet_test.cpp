// Configuration frame: received-bytes constructor, the reply check rules with
// their retry flags, write verification and the payload-size limit.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "HexBytes.h"
#include "Utilities/Crc.h"
#include "Utilities/KitError.h"
#include "protocol/configuration/Packet.h"

namespace bexlon::protocol::configuration {
namespace {

using protocol::testing::Report;
using protocol::testing::SharedHex;
using protocol::testing::ToHex;

constexpr uint8_t kSequence = 0x10;
constexpr uint8_t kHost = 1;
constexpr uint8_t kDevice = 2;
// The expected messages print these two in decimal: category 0x30 as 48 and function 0x40 as 64.
constexpr uint8_t kCategory = 0x30;
constexpr uint8_t kFunction = 0x40;

// A request from host to device. An empty payload makes it a read with the operation '?', any
// other payload a write with '='.
std::shared_ptr<Packet> Request(const std::string& name, const std::string& payloadHex) {
  return std::make_shared<Packet>(1, kSequence, kHost, kDevice, kCategory, kFunction, SharedHex(payloadHex),
                                  name, ValueNames{});
}

// A reply as the device sends it (device 2 to host 1), padded to a 63-byte
// report.
Bytes ReplyBytes(const std::string& payloadHex) {
  // Source and destination are swapped against Request, and '=' is passed explicitly so that a
  // reply with an empty payload carries it too.
  Packet built(1, kSequence, kDevice, kHost, kCategory, kFunction, '=', SharedHex(payloadHex), "",
               ValueNames{});
  return *built.wire_;
}

std::shared_ptr<Packet> Reply(const std::string& payloadHex) {
  return std::make_shared<Packet>(Report(ReplyBytes(payloadHex), 63));
}

// How a check case damages the reply before it is received.
enum class Edit { kNone, kSet, kSetAndFixHeaderCrc, kFlip, kZeroReport };

// One row of the table: the request, the payload of the reply, the damage done to that reply, and
// the outcome expected from ParseReply. `offset` and `value` are unused for kNone and kZeroReport.
struct CheckCase {
  const char* name;
  const char* requestName;
  const char* requestPayload;
  const char* replyPayload;
  Edit edit;
  size_t offset;
  uint8_t value;
  const char* statusName;
  const char* message;
  bool retry;
};

// Builds an intact reply and damages its bytes before they are padded and parsed, so the damage
// passes through the received-bytes constructor like real input.
std::shared_ptr<Packet> DamagedReply(const CheckCase& c) {
  if (c.edit == Edit::kZeroReport) return std::make_shared<Packet>(Report({}, 63));
  Bytes b = ReplyBytes(c.replyPayload);
  if (c.edit == Edit::kFlip) b[c.offset] ^= c.value;
  if (c.edit == Edit::kSet || c.edit == Edit::kSetAndFixHeaderCrc) b[c.offset] = c.value;
  if (c.edit == Edit::kSetAndFixHeaderCrc) {
    // Keep the header CRC right so that the rules after it are reached.
    const uint16_t crc = utilities::Crc16(b.data(), 5);
    b[5] = static_cast<uint8_t>(crc >> 8);
    b[6] = static_cast<uint8_t>(crc & 0xFF);
  }
  return std::make_shared<Packet>(Report(b, 63));
}

// Offsets into the reply: 0 version, 1 sequence number or device error code, 2 source, 4 length, 5
// and 6 header CRC, 7 category, 8 function, 9 operation, 10 the payload. The rows that put 0x81 or
// 0x83 at offset 1 leave the header CRC stale and still get their own status, so these codes are
// judged before that CRC.
TEST(ConfigReplyCheck, EveryRuleGivesItsStatusMessageAndRetry) {
  constexpr Edit kSet = Edit::kSet;
  constexpr Edit kFix = Edit::kSetAndFixHeaderCrc;
  constexpr Edit kFlip = Edit::kFlip;
  const char* kName = "speaker_volume";
  // A changed length decides how much of the body is read: with 0 the category stays 0 and does
  // not match 48, with 4 category and function are read but the operation stays 0, and 2 is
  // refused outright.
  const CheckCase cases[] = {
      {"zero-filled report", kName, "", "", Edit::kZeroReport, 0, 0, "ErrorVoidReply",
       "The device returned a zero-filled buffer.", true},
      {"version", kName, "", "2A", kFix, 0, 2, "ErrorUnknownVersion",
       "Protocol version mismatch between host (1 and device (2).", false},
      {"nak", kName, "", "2A", kFix, 1, 0x80, "ErrorNAK",
       "The device did not recognize the request destination.", false},
      {"device crc", kName, "", "2A", kSet, 1, 0x81, "ErrorCrcData",
       "The device determined our payload to be corrupt.", false},
      {"device error", kName, "", "2A", kSet, 1, 0x83, "ErrorDeviceError",
       "The device returned an unknown error code.83", false},
      {"sequence", kName, "", "2A", kFix, 1, 0x1F, "ErrorSequenceNumber",
       "The sequence number returned by device (1fdid not match the host sequence number (10).", true},
      {"source", kName, "", "2A", kFix, 2, 0x0B, "ErrorSrcDestMismatch",
       "The source returned from device (bdid not match the host destination (2).", true},
      {"header crc", kName, "", "2A", kFlip, 6, 0x01, "ErrorCrcHeader",
       "The device returned a header we deem to be corrupt.", false},
      {"length 2", kName, "", "2A", kFix, 4, 2, "ErrorInvalidLength",
       "The device returned an invalid data length.", false},
      {"category", kName, "", "2A", kSet, 7, 0x31, "ErrorUnknownCategoryId",
       "The device does not support this CategoryId 48", true},
      {"length 0 reads category 0", kName, "", "2A", kFix, 4, 0, "ErrorUnknownCategoryId",
       "The device does not support this CategoryId 48", true},
      {"function", kName, "", "2A", kSet, 8, 0x41, "ErrorUnknownSupportedFunction",
       "The device does not support this FunctionId 64", true},
      {"op 0", kName, "", "2A", kSet, 9, 0, "ErrorUnrecognizedCategoryOrFunction",
       "The device did not recognize the requested category/function.", false},
      {"length 4 has no op", kName, "", "2A", kFix, 4, 4, "ErrorUnrecognizedCategoryOrFunction",
       "The device did not recognize the requested category/function.", false},
      {"op read", kName, "", "2A", kSet, 9, '?', "ErrorUnrecognizedGetSetIdentifier",
       "The device returned an invalid get/set identifier.", false},
      {"write answered without payload", kName, "05", "", Edit::kNone, 0, 0,
       "ErrorUnrecognizedCategoryOrFunction", "The device did not recognize the requested category/function.",
       false},
      {"body crc", kName, "", "2A", kFlip, 10, 0xFF, "ErrorCrcData",
       "The device returned payload data we deem to be corrupt.", false},
      {"write echo differs", kName, "05", "06", Edit::kNone, 0, 0, "ErrorOutOfRange",
       "The payload value is out of device allowable range.", false},
      {"write echo longer", kName, "05", "05 00", Edit::kNone, 0, 0, "ErrorOutOfRange",
       "The payload value is out of device allowable range.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = Request(c.requestName, c.requestPayload)->ParseReply(DamagedReply(c));
    // The code is 0 for failures as well, so a caller has to go by `success`, `error` or the
    // status name.
    EXPECT_EQ(result.code, 0u);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.statusName, c.statusName);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.retry, c.retry);
    // The payload of a refused reply is withheld, even where the frame carried 2A.
    EXPECT_TRUE(result.data.empty());
  }
}

// A read accepts the payload as it comes, and a write to speaker_volume must be echoed exactly.
// The other four names are accepted although the reply differs from what was written, such as 01
// answered with 02.
TEST(ConfigReplyCheck, AcceptedRepliesHandOverThePayload) {
  struct Case {
    const char* requestName;
    const char* requestPayload;
    const char* replyPayload;
  } cases[] = {
      {"speaker_volume", "", "2A"},
      {"speaker_volume", "05", "05"},
      {"real_time_clock", "E8 07 01 02 03 04 05", "E8 07 01 02 03 04 06"},
      {"room_dimensions_internal", "01", "02"},
      {"calibrated_bar_info", "01", "02"},
      {"component_pod_1_info", "01", "02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requestName);
    const auto result = Request(c.requestName, c.requestPayload)->ParseReply(Reply(c.replyPayload));
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(result.retry);
    EXPECT_EQ(result.statusName, "Success");
    EXPECT_EQ(result.message, "");
    // ToHex writes upper-case pairs with single blanks, so the payloads in the table must have
    // that form.
    EXPECT_EQ(ToHex(result.data), c.replyPayload);
  }
  // A longer name that merely begins with real_time_clock is still verified, so that exception
  // does not apply to every name with this prefix.
  EXPECT_TRUE(IsVerifiedWrite("real_time_clock_x"));
  EXPECT_TRUE(IsVerifiedWrite("bar_address"));
}

// A missing reply is treated like a zero-filled report: same status, and worth another try.
TEST(ConfigReplyCheck, NullReplyIsVoidAndRetried) {
  const auto result = Request("speaker_volume", "")->ParseReply(nullptr);
  EXPECT_EQ(result.statusName, "ErrorVoidReply");
  EXPECT_TRUE(result.retry);
}

// Seven header bytes always have to be there, and a length of 4 or more requires that many bytes
// after them: 4 needs 11 in all, 5 needs 12 and 255 needs 262.
TEST(ConfigFromBytes, ShortVectorsThrowOutOfRangeWithoutReadingPastThem) {
  const char* cases[] = {
      "",
      "01 7F 01 02 05 B7",                    // 6 bytes
      "01 7F 01 02 05 B7 90 10 20 3F D5",     // length 5 needs 12 bytes
      "01 7F 01 02 FF B7 90 10 20 3F D5 29",  // length 255 promises 262 bytes
      "01 7F 01 02 04 B7 90 10 20 3F",        // length 4 needs 11 bytes
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    try {
      Packet p(SharedHex(hex));
      // Reached when the constructor throws nothing; without it an accepted short vector would
      // pass unnoticed.
      FAIL() << "accepted a short vector";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
  }
  EXPECT_THROW(Packet p(nullptr), std::out_of_range);
}

// A length below 4 leaves the body fields at 0 and the payload empty but not null. The constructor
// takes the header CRC as it stands, high byte first; judging it is left to ParseReply.
TEST(ConfigFromBytes, ShortLengthsReadOnlyTheHeader) {
  Packet p(SharedHex("01 02 03 04 03 AA BB"));
  EXPECT_EQ(p.length, 3);
  EXPECT_EQ(p.headerCrc, 0xAABB);
  EXPECT_EQ(p.categoryId_, 0);
  EXPECT_EQ(p.op_, 0);
  EXPECT_EQ(p.bodyCrc, 0);
  ASSERT_NE(p.payload_, nullptr);
  EXPECT_TRUE(p.payload_->empty());
  // IsEmpty is about a zero-filled report, not about an empty payload: this frame has no payload
  // and is not empty.
  EXPECT_FALSE(p.IsEmpty());
  EXPECT_TRUE(Packet(Report({}, 63)).IsEmpty());
}

// The length byte is the payload size plus 5, so 250 bytes give 255, the largest value it can
// hold. The whole frame is the payload size plus 12.
TEST(ConfigBuilder, PayloadLengthByteNeverWraps) {
  for (size_t n : {0, 1, 250}) {
    Packet p(1, 0, 1, 2, 3, 4, std::make_shared<Bytes>(n, 0x11), "x", ValueNames{});
    EXPECT_EQ(p.length, static_cast<uint8_t>(n + 5));
    EXPECT_EQ(p.wire_->size(), n + 12);
    EXPECT_EQ(p.op_, n == 0 ? '?' : '=');
    // The frame reads back and is accepted as a reply to itself.
    auto back = std::make_shared<Packet>(std::make_shared<Bytes>(*p.wire_));
    EXPECT_EQ(back->payload_->size(), n);
    EXPECT_EQ(back->bodyCrc, p.bodyCrc);
  }
  // Cut to one byte, these lengths would become 0, 4 and 5 and look like those of short frames, so
  // the constructor must throw instead of building the frame.
  for (size_t n : {251, 255, 256}) {
    SCOPED_TRACE(n);
    try {
      Packet p(1, 0, 1, 2, 3, 4, std::make_shared<Bytes>(n, 0x11), "x", ValueNames{});
      FAIL() << "built a frame with a wrapped length byte";
    } catch (const utilities::KitError& e) {
      EXPECT_EQ(e.statusName(), "ErrorPacketSize");
    }
  }
}

}  // namespace
}  // namespace bexlon::protocol::configuration
