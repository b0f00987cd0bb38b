// Packet base and result record, file-transfer, firmware-load,
// firmware-version and camera packets.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "HexBytes.h"
#include "Utilities/KitError.h"
#include "protocol/camera/Packets.h"
#include "protocol/file_transfer/Packet.h"
#include "protocol/firmware_load/Packets.h"
#include "protocol/firmware_version/Packet.h"

namespace bexlon::protocol {
namespace {

using testing::FromHex;
using testing::Report;
using testing::SharedHex;
using testing::ToHex;

// Gives the base class a ParseReply that returns a default result, and inherits its constructors,
// so that base state can be tested without a real protocol.
class PlainPacket : public Packet {
 public:
  using Packet::Packet;
  ReplyParseResult ParseReply(std::shared_ptr<Packet>) const override { return {}; }
};

TEST(PacketBase, CategoryAndFunctionConstructorLeavesEverythingEmpty) {
  PlainPacket p(0x12, 0x34);
  EXPECT_EQ(p.categoryId_, 0x12);
  EXPECT_EQ(p.functionId_, 0x34);
  // Both pointers are set although nothing was supplied, so code may dereference them without a
  // null check.
  ASSERT_NE(p.wire_, nullptr);
  ASSERT_NE(p.payload_, nullptr);
  EXPECT_TRUE(p.wire_->empty());
  EXPECT_TRUE(p.payload_->empty());
  EXPECT_TRUE(p.name_.empty());
  EXPECT_EQ(p.op_, 0);
  EXPECT_FALSE(p.framed_);
  // IsEmpty does not look at the length of wire_: a packet without bytes still counts as not empty
  // here.
  EXPECT_FALSE(p.IsEmpty());
}

TEST(ReplyParseResultRecord, DefaultIsAFailureWithoutRetry) {
  ReplyParseResult r;
  EXPECT_EQ(r.code, 0u);
  EXPECT_FALSE(r.success);
  // Success and error are both false by default, which is a third state meaning that no check has
  // decided yet. Code that tests only error would take such a record for a good one.
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.retry);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.retryDelayMs, 0u);
  EXPECT_TRUE(r.statusName.empty());
  EXPECT_EQ(r.payload, nullptr);
}

TEST(ReplyParseResultRecord, MovingEmptiesTextsAndDataButKeepsNumbersAndFlags) {
  ReplyParseResult source;
  source.code = 3;
  source.success = true;
  source.retry = true;
  source.status = 200;
  source.retryDelayMs = 50;
  source.statusName = "Success";
  // The text is long because short strings often live inside the string object and are moved by
  // another route; statusName covers the short case.
  source.message = "some sentence that is long enough to live on the heap";
  source.data = {1, 2};
  source.payload = std::make_shared<Bytes>(Bytes{3});

  ReplyParseResult moved(std::move(source));
  EXPECT_EQ(moved.statusName, "Success");
  EXPECT_EQ(moved.data.size(), 2u);
  // The standard leaves a moved-from string or vector in an unspecified state, so this emptiness
  // is a promise of the record itself. Numbers and flags are just copied, so the source still says
  // success after the move.
  EXPECT_TRUE(source.statusName.empty());
  EXPECT_TRUE(source.message.empty());
  EXPECT_TRUE(source.data.empty());
  EXPECT_EQ(source.payload, nullptr);
  EXPECT_TRUE(source.success);
  EXPECT_TRUE(source.retry);
  EXPECT_EQ(source.status, 200);
  EXPECT_EQ(source.retryDelayMs, 50u);
  ReplyParseResult assigned;
  // Move assignment has to keep the same promise as move construction, and it is tested separately
  // because it is a separate operation.
  assigned = std::move(moved);
  EXPECT_EQ(assigned.statusName, "Success");
  EXPECT_TRUE(moved.statusName.empty());
  EXPECT_EQ(moved.code, 3u);
}

// ---- file transfer ----

TEST(FileTransferFromBytes, CountsBeyondTheBytesLeaveThePayloadEmpty) {
  struct Case {
    const char* bytes;
    uint8_t count;
    const char* payload;
  } cases[] = {
      {"01 00 00 00 00 00 02 AA BB CC", 2, "AA BB"},  // trailing bytes ignored
      {"01 00 00 00 00 00 00 AA", 1, "AA"},           // count 0 still carries one byte
      {"01 00 00 00 00 00 00", 0, ""},                // ... unless it did not arrive
      {"01 00 00 00 00 00 05 AA BB", 0, ""},          // count beyond the bytes
      {"01 00 00 00 00 00 81", 0, "81"},              // transfer state
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    file_transfer::Packet p(SharedHex(c.bytes));
    EXPECT_EQ(p.count, c.count);
    EXPECT_EQ(ToHex(*p.payload), c.payload);
  }
  // Byte 6, the count, is always read, so seven bytes are the minimum and six throw. Null input
  // ends in the same exception, which leaves callers one case to handle.
  EXPECT_THROW(file_transfer::Packet(SharedHex("01 00 00 00 00 00")), std::out_of_range);
  EXPECT_THROW(file_transfer::Packet(nullptr), std::out_of_range);
}

TEST(FileTransferBuilder, PayloadAboveTheCountByteIsRefused) {
  // The count is a single byte: 255 fits, while 256 would be sent as 0. The constructor throws
  // instead of sending a frame whose count does not match its payload.
  file_transfer::Packet largest(0, 0, 3, 1, std::make_shared<Bytes>(255, 1));
  EXPECT_EQ(largest.count, 255);
  EXPECT_THROW(file_transfer::Packet(0, 0, 3, 1, std::make_shared<Bytes>(256, 1)), utilities::KitError);
}

// For control replies the accepted code depends on the request's parameter1: 0500 wants 08, 0100
// wants 01, 0400 wants 06. Another code becomes the status, and 0A and FF also ask for a retry
// after 200 and 15 ms. Replies with command 0 are judged by their own parameter1 instead, where
// 0100 is success with status 0 and 0200 is refusal with status 13.
TEST(FileTransferReplyCheck, EveryRuleGivesItsStatus) {
  struct Case {
    const char* name;
    uint8_t command;
    uint16_t parameter1;
    const char* reply;  // received bytes after the report byte; "" = zero report
    bool success;
    uint8_t status;
    bool retry;
    uint64_t delay;
    const char* statusName;
    const char* message;
    const char* data;
  } cases[] = {
      {"zero report", 1, 0x0500, "", false, 11, true, 500, "", "", ""},
      {"close accepted", 1, 0x0500, "01 00 00 00 07 00 01 08", true, 200, false, 0, "", "", ""},
      {"close busy", 1, 0x0500, "01 00 00 00 07 00 01 0A", false, 10, true, 200, "", "", ""},
      {"close retry", 1, 0x0500, "01 00 00 00 07 00 01 FF", false, 255, true, 15, "", "", ""},
      {"close refused", 1, 0x0500, "01 00 00 00 07 00 01 03", false, 3, false, 0, "", "", ""},
      {"open write", 1, 0x0100, "01 00 00 00 07 00 01 01", true, 200, false, 0, "", "", ""},
      {"open read", 1, 0x0200, "01 00 00 00 07 00 01 02", true, 200, false, 0, "", "", ""},
      {"write done", 1, 0x0400, "01 00 00 00 07 00 01 06", true, 200, false, 0, "", "", ""},
      {"delete", 1, 0x0700, "01 00 00 00 07 00 01 0E", true, 200, false, 0, "", "", ""},
      {"cancel has no accepted code", 1, 0x0800, "01 00 00 00 00 00 01 01", false, 1, false, 0, "", "", ""},
      {"data frame accepted", 3, 0, "00 01 00 00 00 00 01 00", true, 0, false, 0, "", "", ""},
      {"data frame refused", 1, 0x0100, "00 02 00 00 00 00 01 00", false, 13, false, 0, "", "", ""},
      {"idle", 3, 0, "03 00 00 00 00 00 80", true, 200, false, 0, "Idle", "", "80"},
      {"in progress", 3, 0, "03 00 00 00 00 00 81", true, 200, false, 0, "In progress", "", "81"},
      {"status", 2, 0, "02 00 00 00 00 00 01 00", true, 200, false, 0, "", "", ""},
      {"status with parameter", 2, 1, "02 00 00 00 00 00 01 00", false, 0, false, 0, "ErrorBadParseTarget",
       "Packet combination fell through.", ""},
      {"control reply to a data request", 0, 0, "01 00 00 00 00 00 01 01", false, 0, false, 0,
       "ErrorBadParseTarget", "Packet combination fell through.", ""},
      {"payload missing", 1, 0x0100, "01 00 00 00 00 00 60 01", false, 0, false, 0, "ErrorBadParseTarget",
       "invalid vector subscript", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_transfer::Packet request(c.command, c.parameter1, 7, 0, nullptr);
    // Padding matters to the last row: a count of 60 hex is 96, but only 63 - 7 = 56 bytes follow
    // the header. The payload stays empty, and reading its first byte ends in an error result
    // instead of an exception out of ParseReply.
    auto reply = std::make_shared<file_transfer::Packet>(Report(FromHex(c.reply), 63));
    const auto result = request.ParseReply(reply);
    EXPECT_EQ(result.code, 1u);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.error, !c.success);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.retry, c.retry);
    EXPECT_EQ(result.retryDelayMs, c.delay);
    EXPECT_EQ(result.statusName, c.statusName);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(ToHex(result.data), c.data);
  }
  // A null reply is treated like a report of zeros: status 11 and a retry.
  const auto none = file_transfer::Packet(1, 0x0500, 7, 0, nullptr).ParseReply(nullptr);
  EXPECT_EQ(none.status, 11);
  EXPECT_TRUE(none.retry);
}

// ---- firmware load and version ----

TEST(FirmwareLoadFromBytes, TooFewBytesThrow) {
  const struct {
    const char* bytes;
    bool withPayload;
  } cases[] = {
      {"01 02 00 00 05", false},
      {"01 02 00 00 05 00", true},
      {"02 00 00 00 00 00 04 AA BB CC", true},  // count beyond the bytes
  };
  // The first row lacks the sixth command byte. The second has the six but no count byte, which is
  // needed once a payload is expected. The third announces four payload bytes and brings three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    try {
      firmware_load::CommandPacket p(SharedHex(c.bytes), c.withPayload);
      // FAIL leaves the whole test function, so the rows after an accepted one are not run.
      FAIL() << "accepted";
    } catch (const std::out_of_range& e) {
      // The text is compared as well as the type, so changing the wording of the exception is a
      // visible change.
      EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
  }
  EXPECT_THROW(firmware_load::ReplyPacket(SharedHex("")), std::out_of_range);
  EXPECT_THROW(firmware_load::ReplyPacket(nullptr), std::out_of_range);
}

TEST(FirmwareLoadReread, ReadsTheRewrittenBytesAsTheConstructorDoes) {
  auto wire = SharedHex("02 00 00 00 00 00 03 AA BB CC");
  // The packet keeps the vector it is given, so writing through packet.wire_ changes the caller's
  // bytes as well. The parsed members go stale until Reread is called.
  firmware_load::CommandPacket packet(wire, true);
  // Set by hand so that the loop can show Reread clearing it: new bytes have not been framed.
  packet.framed_ = true;
  // Holding the first payload makes an in-place overwrite visible. Reread must leave a vector that
  // others still share alone and give the packet another one.
  const SharedBytes firstPayload = packet.payload;  // a holder of the first payload
  // The rows follow one another on the same packet, so leftovers would show: a payload of two
  // bytes is followed by a count of 0, then by a command without payload, where payload must
  // become null again.
  const struct {
    const char* bytes;
    bool withPayload;
  } cases[] = {
      {"02 01 02 03 04 05 02 DD EE", true},
      {"00 00 00 07 00 00 00", true},
      {"01 02 00 00 05 00", false},
      {"02 00 00 00 00 00 01 11", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    *packet.wire_ = FromHex(c.bytes);
    packet.Reread(c.withPayload);
    // A new packet from the same bytes supplies the expected values, which ties Reread to the
    // constructor without a second list of numbers.
    const firmware_load::CommandPacket fresh(SharedHex(c.bytes), c.withPayload);
    EXPECT_EQ(packet.wire_, wire);  // the same frame vector, rewritten
    EXPECT_FALSE(packet.framed_);
    EXPECT_EQ(packet.command, fresh.command);
    EXPECT_EQ(packet.parameter1, fresh.parameter1);
    EXPECT_EQ(packet.parameter2, fresh.parameter2);
    EXPECT_EQ(packet.parameter3, fresh.parameter3);
    EXPECT_EQ(packet.count, fresh.count);
    // Null and empty payloads are different results, so this is compared first; it also guards the
    // dereference below.
    ASSERT_EQ(packet.payload == nullptr, fresh.payload == nullptr);
    if (fresh.payload) {
      EXPECT_EQ(*packet.payload, *fresh.payload);
    }
  }
  EXPECT_EQ(ToHex(*firstPayload), "AA BB CC");

  *packet.wire_ = FromHex("02 00 00 00 00 00 04 AA");  // count beyond the bytes
  // Four bytes are announced and one is there, so Reread applies the same bounds check as the
  // constructor.
  EXPECT_THROW(packet.Reread(true), std::out_of_range);
}

// Success and retry are independent here. Code 0 fails and asks for a retry, but code 2 on
// parameter1 0000 is a success that also wants one after 100 ms, because that command accepts 1.
// For 0200 both 3 and 4 are accepted and the wait is 1000 ms. For 0300 and 0400 the codes tested
// end without a retry. A caller must therefore look at retry even when success is true.
TEST(FirmwareLoadReplyCheck, AcceptanceTableDecidesRetry) {
  struct Case {
    uint16_t parameter1;
    uint8_t code;
    bool success;
    bool retry;
    uint64_t delay;
  } cases[] = {
      {0x0000, 0, false, true, 100}, {0x0000, 1, true, false, 0},   {0x0000, 2, true, true, 100},
      {0x0100, 2, true, false, 0},   {0x0100, 1, true, true, 100},  {0x0200, 3, true, false, 0},
      {0x0200, 4, true, false, 0},   {0x0200, 2, true, true, 1000}, {0x0500, 1, true, false, 0},
      {0x0500, 9, true, true, 100},  {0x0300, 7, true, false, 0},   {0x0400, 0xFF, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::ToHex({static_cast<uint8_t>(c.parameter1 >> 8), c.code}));
    // parameter1 is split high byte first, so 0200 becomes 02 00 after the command byte. Six bytes
    // are the full command, which is why the packet is built without a payload.
    auto bytes = std::make_shared<Bytes>(Bytes{1, static_cast<uint8_t>(c.parameter1 >> 8),
                                               static_cast<uint8_t>(c.parameter1 & 0xFF), 0, 0, 0});
    firmware_load::CommandPacket request(bytes, false);
    auto reply = std::make_shared<firmware_load::ReplyPacket>(Report({c.code}, 64));
    const auto result = request.ParseReply(reply);
    EXPECT_EQ(result.code, 2u);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.error, !c.success);
    // The status does not repeat the device's code: it is 200 or 0, and the code shows only
    // through success and retry.
    EXPECT_EQ(result.status, c.success ? 200 : 0);
    EXPECT_EQ(result.retry, c.retry);
    EXPECT_EQ(result.retryDelayMs, c.delay);
    EXPECT_TRUE(result.statusName.empty());
  }
}

TEST(FirmwareLoadReplyCheck, MissingReplyAndReplyAsRequestFail) {
  firmware_load::CommandPacket request(SharedHex("01 00 00 00 00 00"), false);
  const auto none = request.ParseReply(nullptr);
  EXPECT_FALSE(none.success);
  EXPECT_TRUE(none.error);
  // A missing reply asks for no retry here, unlike in the file-transfer and QLP checks.
  EXPECT_FALSE(none.retry);
  EXPECT_NE(none.message.find("channel"), std::string::npos);

  auto reply = std::make_shared<firmware_load::ReplyPacket>(SharedHex("02"));
  EXPECT_FALSE(reply->IsEmpty());
  // A reply packet inherits ParseReply but cannot act as a request. It answers with an error
  // result rather than an exception.
  const auto asRequest = reply->ParseReply(reply);
  EXPECT_TRUE(asRequest.error);
  EXPECT_FALSE(asRequest.success);
  EXPECT_EQ(asRequest.statusName, "ErrorBadParseTarget");
  EXPECT_EQ(asRequest.message, "Reply packets do not receive replies.");
}

TEST(FirmwareVersion, ReplyBytesBecomeTheData) {
  auto request = std::make_shared<firmware_version::Packet>(std::make_shared<Bytes>());
  EXPECT_TRUE(request->wire_->empty());
  EXPECT_FALSE(request->IsEmpty());
  Bytes report(64);
  // Each byte holds its own index, so a shifted, shortened or reordered copy would differ from the
  // report.
  for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<uint8_t>(i);
  auto reply = std::make_shared<firmware_version::Packet>(std::make_shared<Bytes>(report));
  const auto result = request->ParseReply(reply);
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(result.error);
  // The whole report becomes the data, with no header removed and no status byte read.
  EXPECT_EQ(result.data, report);

  const auto none = request->ParseReply(nullptr);
  EXPECT_FALSE(none.success);
  // A missing reply leaves the default record, with neither success nor error set, so callers of
  // this packet must test success.
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.statusName.empty());
}

// ---- camera ----

TEST(CameraPacket, ParseReplyHandsOutTheStoredResult) {
  uint8_t serial[64] = {};
  camera::Packet request(24, 1, 3, '?', serial, "zoom_value", ValueNames{{1, "on"}}, nullptr);
  EXPECT_EQ(request.controlId_, 3);
  // The packet holds the caller's address and not a copy of the bytes, so the array must live as
  // long as the packet uses it.
  EXPECT_EQ(request.buffer_, serial);
  EXPECT_FALSE(request.IsEmpty());

  const auto none = request.ParseReply(nullptr);
  EXPECT_FALSE(none.success);
  EXPECT_TRUE(none.error);
  EXPECT_FALSE(none.retry);
  EXPECT_TRUE(none.statusName.empty());
  EXPECT_TRUE(none.data.empty());

  // The reply is a copy of the request that gets its result through SetReply. No bytes are parsed
  // for a camera packet: ParseReply just hands out the record stored in the reply.
  auto reply = std::make_shared<camera::Packet>(request);
  ReplyParseResult stored;
  stored.success = true;
  stored.status = 200;
  stored.retryDelayMs = 9;
  stored.statusName = "Success";
  stored.data = {7, 8};
  reply->SetReply(stored);
  // Another request gets the same answer: only the reply's record counts.
  camera::Packet other(1, 2, 0, '=', nullptr, "pan_value", ValueNames{}, nullptr);
  const auto result = other.ParseReply(reply);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.retryDelayMs, 9u);
  EXPECT_EQ(result.data, (Bytes{7, 8}));
  // The record is held by value in each packet, so filling the copy leaves the original alone. The
  // reply data behaves differently, as the next test shows.
  EXPECT_FALSE(request.reply_.success);  // the source's record is untouched
}

TEST(CameraPacket, CopySharesReplyData) {
  auto source = std::make_shared<camera::Packet>(24, 1, 3, '?', nullptr, "x", ValueNames{}, nullptr);
  auto copy = std::make_shared<camera::Packet>(*source);
  // replyData_ is a shared pointer and copying the packet copies only the pointer. A byte added
  // through one copy appears in the other, which lets a result reach the original but also means
  // that copies are not independent.
  copy->replyData_->push_back(5);
  ASSERT_EQ(source->replyData_->size(), 1u);
  EXPECT_EQ(source->replyData_->front(), 5);
  EXPECT_EQ(copy->wire_, source->wire_);
  EXPECT_EQ(copy->name_, "x");
}

TEST(CameraFirmwarePacket, CategoryAndFunctionOnly) {
  camera::FirmwarePacket p(0, 3);
  // Without a buffer argument the pointer is null, so code that uses it has to check first.
  EXPECT_EQ(p.buffer_, nullptr);
  EXPECT_TRUE(p.replyData_->empty());
  EXPECT_TRUE(p.wire_->empty());
  EXPECT_EQ(p.functionId_, 3);
  EXPECT_FALSE(p.IsEmpty());
  uint8_t info[165] = {};
  camera::FirmwarePacket withBuffer(0, 32, info);
  EXPECT_EQ(withBuffer.buffer_, info);
  // A default-constructed packet is a placeholder, yet it does not count as empty; IsEmpty cannot
  // be used to recognise one.
  camera::FirmwarePacket placeholder;
  EXPECT_FALSE(placeholder.IsEmpty());
  // A firmware packet's stored result is handed out like a camera packet's.
  auto reply = std::make_shared<camera::FirmwarePacket>();
  ReplyParseResult r;
  r.retry = true;
  reply->SetReply(r);
  // Retry is the only flag set in the stored record, so seeing it here shows that the result came
  // from the reply and not from a default.
  EXPECT_TRUE(p.ParseReply(reply).retry);
}

}  // namespace
}  // namespace bexlon::protocol
