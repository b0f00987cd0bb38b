// QLP frame reader, tagged-message reply check, block-transfer branch and
// data-reply check.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HexBytes.h"
#include "Utilities/KitError.h"
#include "protocol/configuration/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::protocol::quor_link {
namespace {

using protocol::testing::FromHex;
using protocol::testing::Report;
using protocol::testing::SharedHex;
using protocol::testing::ToHex;

std::shared_ptr<Packet> Received(const std::string& hex, size_t reportSize = 0) {
  return std::make_shared<Packet>(Report(FromHex(hex), reportSize));
}

// The four routing arguments are set together, because a routed request skips the sequence check
// in ParseReply. The request's sequence number is 2, so matching replies carry 02 in byte 3.
std::shared_ptr<Packet> ReadRequest(bool withRouting = false) {
  const uint8_t r = withRouting ? 1 : 0;
  return std::make_shared<Packet>(64, 0, 2, 0, 0x21, 0x05, '?', r, r, r ? 2 : 0, r ? 2 : 0,
                                  std::make_shared<Bytes>(), "speaker_volume", ValueNames{}, false);
}

// The sequence number is 5, which replies must carry in byte 3. The direction is a parameter
// because the reply check compares it with bit 0 of the reply's first section byte.
std::shared_ptr<Packet> BtRequest(uint8_t direction) {
  return std::make_shared<Packet>(64, 0, 5, 0, BlockTransferOpcode::Transfer, 0, direction, true, nullptr,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  SharedHex("01"), "bt_xfer", false, false);
}

// No section bits and a zero length leave just the six header bytes, so zeros parse as a valid
// frame. Validity alone therefore does not show that a device answered; IsEmpty does, and
// ParseReply turns such a report into ErrorVoidReply.
TEST(QlpReader, ZeroFilledReportIsAValidEmptySixByteFrame) {
  Packet p(Report({}, 64));
  EXPECT_TRUE(p.valid);
  EXPECT_EQ(p.frameLength, 6u);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_TRUE(p.messages.empty());
}

TEST(QlpReader, NullOrShortInputGivesAnInvalidEmptyPacket) {
  Packet none(nullptr);
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.frameLength, 0u);
  EXPECT_TRUE(none.IsEmpty());
  // Callers may dereference wire_ even after a null input: it points to a vector then, too.
  ASSERT_NE(none.wire_, nullptr);

  Packet four(SharedHex("CC 00 02 00"));
  EXPECT_FALSE(four.valid);
  EXPECT_EQ(four.frameLength, 0u);
  // Four bytes cannot hold the six-byte minimum, so no cursor is set into them.
  EXPECT_EQ(four.header, nullptr);
}

TEST(QlpReader, TruncatedOrInconsistentFramesAreNotValid) {
  const char* cases[] = {
      "CC 00 02 02 01",                       // header only
      "CC 00 02 02 01 80 80 80 80",           // length field never ends within 4 bytes
      "CC 00 09 02 01 20 01 A0 00 21 05",     // length promises more than arrived
      "CC 00 09 02 01 05 01 A0 05 21 05",     // message promises 5 payload bytes
      "CC 00 09 02 01 06 01 A0 00 21 05 00",  // consumed differs from the length field
      "CC 00 09 02 02 05 80 00 09 01 02",     // block data promises 9 bytes
      "CC 00 09 02 02 04 80 01 00 00",        // presence bit 0 without its field
      "CC 00 09 02 04 03 80 00 00",           // routing section cut short
      "CC 00 09 02 04 04 80 00 00 80",        // routing announces a 1-byte extension
      "CC 00 09 02 08 02 9F 01",              // option announces five extension bytes
      "CC 00 09 02 41 05 01 A0 00 21 05 AA",  // trailer cut short
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    Packet p(SharedHex(hex));
    EXPECT_FALSE(p.valid);
    // Even when the length field promises too much, frameLength stays within the received bytes,
    // so it can be used as a bound on an invalid packet.
    EXPECT_LE(p.frameLength, p.wire_->size());
    // Broken is not the same as empty: an empty reply is worth a retry, an unparsable one is not.
    EXPECT_FALSE(p.IsEmpty());
  }
}

// Each frame ends exactly at the buffer's end, which catches a reader that demands one byte too
// many. In the last row the length 15 hex is 21: 5 bytes of tagged message, 6 of block transfer, 7
// of routing with three extension bytes and 3 of option. The trailer AB CD comes on top and is not
// counted.
TEST(QlpReader, FramesWhoseLastSectionEndsTheBufferAreValid) {
  const char* cases[] = {
      "CC 00 02 00 05 09 01 50 00 21 05 92 09 00 00",     // routing last
      "CC 00 02 00 05 0A 01 50 00 21 05 92 09 00 80 07",  // routing + 1-byte extension
      "CC 00 09 02 08 03 83 01 02",                       // option + 2 extension bytes
      "CC 00 09 02 41 05 01 A0 00 21 05 AB CD",           // trailer after L
      "CC 00 09 02 01 01 00",                             // count byte only
      "CC 00 09 02 03 09 01 A0 00 21 05 80 00 01 77",     // tagged + block transfer
      "CC 00 09 02 4F 15 01 A0 00 21 05 80 01 01 00 12 77 92 09 00 C0 01 02 03 83 01 02 AB CD",
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    Packet p(SharedHex(hex));
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.frameLength, p.wire_->size());
  }
  Packet trailer(SharedHex("CC 00 09 02 41 05 01 A0 00 21 05 AB CD"));
  ASSERT_NE(trailer.trailer, nullptr);
  EXPECT_EQ(trailer.trailer.get()[0], 0xAB);
  Packet option(SharedHex("CC 00 09 02 08 03 83 01 02"));
  // 83 announces two extension bytes, so the first two slots point at 01 and 02 and the next one
  // stays null.
  EXPECT_NE(option.optionExtensions[0], nullptr);
  EXPECT_NE(option.optionExtensions[1], nullptr);
  EXPECT_EQ(option.optionExtensions[2], nullptr);
}

TEST(QlpReader, CursorsShareTheReceivedVector) {
  auto bytes = SharedHex("CC 00 09 02 01 07 01 A0 02 21 05 12 34");
  // The cursor is declared outside the inner block so that it outlives the packet it came from.
  std::shared_ptr<uint8_t> message;
  {
    Packet p(bytes);
    EXPECT_EQ(p.wire_, bytes);
    // For a received frame payload_ is the whole frame, not the message's payload bytes.
    EXPECT_EQ(p.payload_, bytes);
    message = p.messages.at(0);
  }
  bytes.reset();
  // Index 4 is the first payload byte, after op, length, category and function. The cursor shares
  // ownership of the whole vector, so it stays usable once the packet and bytes are gone.
  EXPECT_EQ(message.get()[4], 0x12);  // still owned through the cursor
}

TEST(QlpBuilder, OversizedPayloadIsRefused) {
  // One byte above the limit must throw from the constructor, since the message length has only
  // twelve bits and a larger value would be cut to a wrong but plausible one.
  auto payload = std::make_shared<Bytes>(kMaxMessagePayload + 1, 0);
  try {
    Packet p(64, 0, 2, 0, 1, 2, payload, "x", ValueNames{}, false);
    FAIL() << "built a frame whose message length wraps";
  } catch (const utilities::KitError& e) {
    EXPECT_EQ(e.statusName(), "ErrorPacketSize");
  }
  // The limit itself is still accepted, and reading the length back from the built message shows
  // that no bit was lost.
  auto largest = std::make_shared<Bytes>(kMaxMessagePayload, 0x11);
  Packet p(64, 0, 2, 0, 1, 2, largest, "x", ValueNames{}, false);
  EXPECT_EQ(Packet::MessageLength(p.messages.at(0)), kMaxMessagePayload);
}

struct CheckCase {
  const char* name;
  const char* reply;  // padded to a 64-byte report
  const char* statusName;
  const char* message;
  bool retry;
  uint64_t delay;
  uint8_t status;
};

// Each row breaks one rule of a reply that would otherwise be accepted, so the status names the
// rule that fired. Only a void reply and a wrong sequence number ask for a retry, and only the
// void one with a delay. In the invalid row the length 3F is 63, and 6 + 63 exceeds the 64-byte
// report.
TEST(QlpReplyCheck, EveryRuleGivesItsStatusMessageAndRetry) {
  const CheckCase cases[] = {
      {"void", "", "ErrorVoidReply", "The device response timed out or returned a void buffer.", true, 50,
       255},
      {"invalid", "CC 00 09 02 01 3F 01 A0 00 21 05", "ErrorParsingQLPReply",
       "The device response is not a valid QLP packet.", false, 0, 255},
      {"version", "CC 01 09 02 01 05 01 A0 00 21 05", "ErrorUnknownVersion",
       "Protocol version mismatch between host (0) and device (1).", false, 0, 255},
      {"sequence", "CC 00 09 03 01 05 01 A0 00 21 05", "ErrorSequenceNumber",
       "Sequence mismatch between host (2) and device (3).", true, 0, 255},
      {"no message", "CC 00 09 02 01 01 00", "ErrorInvalidTaggedMessage", "Missing tagged message.", false, 0,
       255},
      {"two messages", "CC 00 09 02 01 09 02 A0 00 21 05 A0 00 21 06", "ErrorInvalidTaggedMessage",
       "Multiple tagged messages reply - parsing not implemented!", false, 0, 255},
      {"not a reply", "CC 00 09 02 01 05 01 50 00 21 05", "ErrorDeviceError",
       "The device returned an invalid response.", false, 0, 255},
      {"known error code", "CC 00 09 02 01 06 01 C0 01 21 05 08", "ErrorDeviceError",
       "The device returned the error code: 8 (ECATID - Error: invalid Category ID).", false, 0, 8},
      {"unknown error code", "CC 00 09 02 01 06 01 C0 01 21 05 28", "ErrorDeviceError",
       "The device returned the error code: 40.", false, 0, 40},
      {"error without code", "CC 00 09 02 01 05 01 C0 00 21 05", "ErrorDeviceError",
       "The device returned an error reply without an error code.", false, 0, 255},
      {"no section", "CC 00 09 02 00 00 FF", "ErrorParsingQLPReply",
       "Parsing this type of response is not yet implemented.", false, 0, 255},
      {"block reply to a tagged request", "CC 00 09 02 02 03 80 00 00", "ErrorQLPInvalidBTReply",
       "Block transfer reply to a request without block transfer.", false, 0, 255},
  };
  // One request serves the whole table, as ParseReply is called on a const packet and leaves no
  // state behind for the next row.
  const auto request = ReadRequest();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = request->ParseReply(Received(c.reply, 64));
    EXPECT_EQ(result.code, 3u);
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.error);
    EXPECT_EQ(result.statusName, c.statusName);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.retry, c.retry);
    EXPECT_EQ(result.retryDelayMs, c.delay);
    // 255 stands for a failure without a device code. With an error reply the code itself is the
    // status: 28 hex gives 40 even though it has no name, and then the message shows the number
    // alone.
    EXPECT_EQ(result.status, c.status);
  }
}

TEST(QlpReplyCheck, NullOrForeignRepliesFailWithoutThrowing) {
  const auto request = ReadRequest();
  auto result = request->ParseReply(nullptr);
  EXPECT_EQ(result.statusName, "ErrorVoidReply");
  EXPECT_TRUE(result.retry);
  EXPECT_EQ(result.retryDelayMs, 50u);

  // A reply of another packet family is a valid Packet, so the check has to test the type before
  // it reads QLP members. It reports a parsing error, and no retry, since asking again would not
  // change the type.
  auto config = std::make_shared<configuration::Packet>(1, 1, 1, 1, 1, 1, nullptr, "", ValueNames{});
  result = request->ParseReply(config);
  EXPECT_EQ(result.statusName, "ErrorParsingQLPReply");
  EXPECT_FALSE(result.retry);
}

TEST(QlpReplyCheck, SequenceIsNotCheckedForRoutedRequests) {
  // The reply answers sequence 7 while both requests were sent with 2. The plain request rejects
  // it and the routed one accepts the same packet.
  const auto reply = Received("CC 00 09 07 01 07 01 A0 02 21 05 12 34", 64);
  EXPECT_EQ(ReadRequest(false)->ParseReply(reply).statusName, "ErrorSequenceNumber");
  const auto result = ReadRequest(true)->ParseReply(reply);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(ToHex(result.data), "12 34");
  // Tagged replies return their bytes in data and leave payload null; block transfers do the
  // opposite.
  EXPECT_EQ(result.payload, nullptr);
}

TEST(QlpBlockTransferCheck, EveryRuleGivesItsStatusAndHandsOverTheData) {
  struct Case {
    uint8_t requestDirection;
    const char* reply;
    bool success;
    const char* statusName;
    const char* message;
    const char* payload;  // nullptr: no payload
  } cases[] = {
      {1, "CC 00 09 05 02 05 81 00 02 AA BB", true, "Success", "", "AA BB"},
      {0, "CC 00 09 05 02 03 90 00 00", true, "Success", "", nullptr},
      {1, "CC 00 09 05 02 04 01 00 01 AA", false, "ErrorQLPInvalidBTReply",
       "Not a valid block transfer reply.", "AA"},
      {1, "CC 00 09 05 02 05 80 00 02 AA BB", false, "ErrorQLPInvalidBTReply",
       "Block transfer reply direction not matching request direction.", "AA BB"},
      {0, "CC 00 09 05 02 03 98 00 00", false, "ErrorQLPBTNAKReply", "Block transfer NAK reply.", nullptr},
  };
  // Bit 7 of the first section byte marks a reply and bit 0 is its direction, so 81 matches a
  // request with direction 1, 80 does not, and 01 is no reply at all. 90 passes while 98, with bit
  // 3 added, is a NAK. Data that arrived is handed over even when the check fails, so a non-null
  // payload does not mean success.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto result = BtRequest(c.requestDirection)->ParseReply(Received(c.reply, 64));
    EXPECT_EQ(result.code, 3u);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.error, !c.success);
    EXPECT_EQ(result.status, c.success ? 200 : 255);
    EXPECT_EQ(result.statusName, c.statusName);
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.retry);
    EXPECT_TRUE(result.data.empty());
    if (c.payload == nullptr) {
      EXPECT_EQ(result.payload, nullptr);
    } else {
      ASSERT_NE(result.payload, nullptr);
      EXPECT_EQ(ToHex(*result.payload), c.payload);
    }
  }
}

TEST(QlpDataReply, EveryRuleGivesItsStatus) {
  struct Case {
    const char* frame;
    size_t reportSize;
    const char* statusName;
    const char* message;
    const char* payload;
  } cases[] = {
      {"", 64, "ErrorVoidReply", "The device response timed out or returned a void buffer.", nullptr},
      {"CC 00 01 00 02 30 80", 64, "ErrorParsingQLPReply", "The device response is not a valid QLP packet.",
       nullptr},
      {"CC 02 01 00 02 05 80 00 02 AA BB", 64, "ErrorUnknownVersion", "Unknown protocol version (2).",
       nullptr},
      {"CC 00 01 00 01 05 01 A0 00 21 05", 64, "ErrorQLPInvalidBTPacket", "Invalid block transfer packet.",
       nullptr},
      {"CC 00 01 00 02 03 80 00 00", 64, "ErrorQLPInvalidBTPacket", "Block transfer packet carries no data.",
       nullptr},
      {"CC 00 01 00 02 05 80 00 02 AA BB", 64, "Success", "", "AA BB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    // The received packet checks itself: there is no request, so neither a sequence number nor a
    // direction is compared. In the second row 30 hex promises 48 bytes, which fit into the
    // report, but the section uses only 3 and the frame is invalid.
    const auto result = Received(c.frame, c.reportSize)->ParseDataReply();
    EXPECT_EQ(result.code, 3u);
    EXPECT_EQ(result.statusName, c.statusName);
    EXPECT_EQ(result.message, c.message);
    // Unlike ParseReply, this check asks for no retry even for a void report.
    EXPECT_FALSE(result.retry);
    EXPECT_EQ(result.success, c.payload != nullptr);
    EXPECT_EQ(result.status, c.payload != nullptr ? 200 : 255);
    if (c.payload) {
      ASSERT_NE(result.payload, nullptr);
      EXPECT_EQ(ToHex(*result.payload), c.payload);
    }
  }
}

TEST(QlpErrorCodes, TableHoldsCodesZeroToSixteen) {
  const char* const expected[] = {
      "OK - Success",
      "EINVAL - Generic error in input value (usually function returns)",
      "EUNSPEC - An unspecified error (e.g., state machine) occurred",
      "ETMCOUNT - Error in Tagged Message Count",
      "ETAGFLG - Error in Tagged Message Tag Flags",
      "ENOFIT - Error: tagged messages won't fit in frame",
      "ENOTOKEN - Error: no token",
      "ETOKEN - Error: token error",
      "ECATID - Error: invalid Category ID",
      "EFUNCID - Error: invalid Function ID",
      "EOPCODE - error: invalid or problem with opcode",
      "ERESP - Error in creating/tracking response",
      "EREADONLY - Error: TM is read only",
      "EWRITEONLY - Error: TM is write only",
      "ENOTHANDLED - Error: we decoded TM but didn't handle it",
      "EOSA - Error: we experienced an issue with the OSA layer",
      "EPROCESSING - Error: we experienced an error while trying to process opcode",
  };
  const auto& names = QlpErrorCodeNames();
  EXPECT_EQ(names.size(), 17u);
  for (int code = 0; code < 17; ++code) {
    SCOPED_TRACE(code);
    ASSERT_EQ(names.count(code), 1u);
    EXPECT_EQ(names.at(code), expected[code]);
  }
  // The names end at 16. Higher codes must be absent so that the reply check falls back to the
  // bare number.
  EXPECT_EQ(names.count(17), 0u);
}

}  // namespace
}  // namespace bexlon::protocol::quor_link
