// Requests built byte for byte and replies parsed to their fields, for every
// packet family that travels as bytes. Frames are hex strings so that a
// failing row shows which bytes differ.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HexBytes.h"
#include "protocol/configuration/Packet.h"
#include "protocol/file_transfer/Packet.h"
#include "protocol/firmware_load/Packets.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::protocol {
namespace {

using testing::FromHex;
using testing::SharedHex;
using testing::ToHex;

SharedBytes Payload(const std::string& hex) { return SharedHex(hex); }

// build is a callable rather than a finished packet, so the constructors run inside the test body
// and a throw is reported as a test failure, not during static initialisation. The shared base
// pointer lets four packet families sit in one table.
struct BuildCase {
  const char* name;
  std::function<std::shared_ptr<Packet>()> build;
  const char* wire;
};

// Optional block-transfer fields are passed by address, and a null pointer means the field is
// absent. The two widths differ on purpose: two bytes for field 0, four for field 4.
const uint16_t kField0 = 0x12;
const uint32_t kField4 = 0x102;

// In the QLP rows byte 4 has one bit per section and byte 5 counts the section bytes after it. The
// plain read request has 01, then length 05 for the count byte 01 and one message: 50 for '?', 00
// payload bytes, then 21 and 05. The 2 in byte 2 is the request's sequence number, which a reply
// echoes in byte 3.
const BuildCase kBuildCases[] = {
    {"QlpReadRequest",
     [] {
       return std::make_shared<quor_link::Packet>(64, 0, 2, 0, 0x21, 0x05, '?', 0, 0, 0, 0, Payload(""),
                                                  "speaker_volume", ValueNames{}, false);
     },
     "CC 00 02 00 01 05 01 50 00 21 05"},
    {"QlpReadRequestWithRouting",
     [] {
       // Non-zero routing arguments set bit 2 of byte 4, so 01 becomes 05, and put four bytes
       // after the message. The length covers them too and grows from 05 to 09.
       return std::make_shared<quor_link::Packet>(64, 0, 2, 0, 0x21, 0x05, '?', 1, 1, 2, 2, Payload(""),
                                                  "poe_status_0", ValueNames{}, false);
     },
     "CC 00 02 00 05 09 01 50 00 21 05 92 09 00 00"},
    {"QlpRoutingNeedsAllFourBytes",
     [] {
       // With the first two routing arguments zero, the 2s alone add nothing: flag bit, length and
       // bytes equal those of the plain read request.
       return std::make_shared<quor_link::Packet>(64, 0, 2, 0, 0x21, 0x05, '?', 0, 0, 2, 2, Payload(""), "x",
                                                  ValueNames{}, false);
     },
     "CC 00 02 00 01 05 01 50 00 21 05"},
    {"QlpWriteRequest",
     [] {
       // This overload takes no op, and the message starts with 10. The length is 1 count byte + 4
       // message header bytes + 2 payload bytes = 07.
       return std::make_shared<quor_link::Packet>(64, 0, 3, 0, 0x21, 0x05, Payload("AA BB"), "x",
                                                  ValueNames{}, false);
     },
     "CC 00 03 00 01 07 01 10 02 21 05 AA BB"},
    {"QlpOpO",
     [] {
       return std::make_shared<quor_link::Packet>(64, 0, 2, 0, 0x01, 0x02, 'O', 0, 0, 0, 0, Payload(""), "x",
                                                  ValueNames{}, false);
     },
     "CC 00 02 00 01 05 01 40 00 01 02"},
    {"QlpOpM",
     [] {
       return std::make_shared<quor_link::Packet>(64, 0, 2, 0, 0x01, 0x02, 'M', 0, 0, 0, 0, Payload("07"),
                                                  "x", ValueNames{}, false);
     },
     "CC 00 02 00 01 06 01 00 01 01 02 07"},
    {"QlpMockReply",
     [] {
       // The final true makes the message a reply, so it starts with A0 where the write request
       // has 10. Here 9 is the sender's own sequence number and 2 the one it answers.
       return std::make_shared<quor_link::Packet>(64, 0, 9, 2, 0x21, 0x05, Payload("01 02 03"), "x",
                                                  ValueNames{}, true);
     },
     "CC 00 09 02 01 08 01 A0 03 21 05 01 02 03"},
    {"QlpBlockTransferInitWithData",
     [] {
       // Bit 1 of byte 4 selects the block-transfer section. Its three header bytes are 0B, a
       // presence byte that is 00 because the eight field pointers are null, and the data length
       // 03; with AA BB CC that makes 06.
       return std::make_shared<quor_link::Packet>(
           64, 0, 5, 0, quor_link::BlockTransferOpcode::Init, 0, 1, true, nullptr, nullptr, nullptr, nullptr,
           nullptr, nullptr, nullptr, nullptr, Payload("AA BB CC"), "bt_init", false, false);
     },
     "CC 00 05 00 02 06 0B 00 03 AA BB CC"},
    {"QlpBlockTransferFields0And4",
     [] {
       // Fields 0 and 4 set presence bits 01 and 10, hence 11. Their values follow the data length
       // byte, high byte first, so the section takes 3 + 2 + 4 = 09 bytes. The null payload counts
       // as no data.
       return std::make_shared<quor_link::Packet>(
           64, 0, 1, 0, quor_link::BlockTransferOpcode::Transfer, 0, 0, false, &kField0, nullptr, nullptr,
           nullptr, &kField4, nullptr, nullptr, nullptr, nullptr, "bt_xfer", false, false);
     },
     "CC 00 01 00 02 09 00 11 00 00 12 00 00 01 02"},
    {"QlpBlockTransferNakReply",
     [] {
       return std::make_shared<quor_link::Packet>(64, 0, 7, 1, quor_link::BlockTransferOpcode::Transfer, 3, 0,
                                                  true, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, "", true, true);
     },
     "CC 00 07 01 02 03 F8 00 00"},
    {"ConfigReadRequest",
     [] {
       // This call passes no op and no payload bytes and gets '?' (3F). Length 05 counts 10 20 3F
       // and the body checksum D5 29, but not the header checksum B7 90 before them.
       return std::make_shared<configuration::Packet>(1, 0x7F, 1, 2, 0x10, 0x20, Payload(""),
                                                      "speaker_volume", ValueNames{});
     },
     "01 7F 01 02 05 B7 90 10 20 3F D5 29"},
    {"FileTransferControlRequest",
     [] { return std::make_shared<file_transfer::Packet>(1, 0x0500, 7, 0, Payload("")); },
     "01 05 00 00 07 00 00"},
    {"FileTransferDataBlock",
     [] { return std::make_shared<file_transfer::Packet>(0, 0, 3, 1, Payload("AA BB")); },
     "00 00 00 00 03 01 02 AA BB"},
    {"FirmwareLoadCommandKeepsItsBytes",
     [] {
       // This packet wraps finished bytes, so wire_ must come back unchanged. The true says that a
       // count byte and payload follow the six command bytes.
       return std::make_shared<firmware_load::CommandPacket>(SharedHex("02 00 00 00 00 00 03 AA BB CC"),
                                                             true);
     },
     "02 00 00 00 00 00 03 AA BB CC"},
};

TEST(GoldenFrames, RequestsAreBuiltByteForByte) {
  for (const auto& c : kBuildCases) {
    SCOPED_TRACE(c.name);
    const auto packet = c.build();
    EXPECT_EQ(ToHex(*packet->wire_), c.wire);
    EXPECT_FALSE(packet->framed_);
  }
}

TEST(GoldenFrames, BuiltQlpFramesReadBackAsValidWithTheirLength) {
  for (const auto& c : kBuildCases) {
    // The cast gives null for the other families, so the shared table can be reused and only its
    // QLP rows are read back.
    const auto built = std::dynamic_pointer_cast<quor_link::Packet>(c.build());
    if (!built) continue;
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(built->valid);
    EXPECT_EQ(built->frameLength, built->wire_->size());
    // The reader gets the expected bytes, not the builder's output, so an error shared by both
    // sides cannot hide here.
    quor_link::Packet read(SharedHex(c.wire));
    EXPECT_TRUE(read.valid);
    EXPECT_EQ(read.frameLength, built->frameLength);
    EXPECT_EQ(read.messages.size(), built->messages.size());
    // The two packets point into different vectors, so only the presence of a section can be
    // compared, not the cursors themselves.
    EXPECT_EQ(static_cast<bool>(read.routing), static_cast<bool>(built->routing));
    EXPECT_EQ(static_cast<bool>(read.btData), static_cast<bool>(built->btData));
  }
}

TEST(GoldenFrames, QlpLargePayloadUsesTwelveLengthBitsAndATwoByteLengthField) {
  // 300 is 12C hex: the high digit shares the message's first byte (11) and 2C fills the second.
  // The section length is 1 + 4 + 300 = 305, which needs two bytes of seven bits each, low part
  // first: B1 02 is 49 + 2 * 128.
  auto payload = std::make_shared<Bytes>(300, 0x5A);
  quor_link::Packet p(64, 0, 2, 0, 0x21, 0x05, payload, "x", ValueNames{}, false);
  const Bytes& w = *p.wire_;
  ASSERT_EQ(w.size(), 300u + 10 + 2);
  EXPECT_EQ(ToHex(Bytes(w.begin(), w.begin() + 12)), "CC 00 02 00 01 B1 02 01 11 2C 21 05");
  EXPECT_EQ(p.lengthField.length, 2);
  EXPECT_EQ(p.frameLength, w.size());
  EXPECT_GE(w.capacity(), 64u);
}

TEST(GoldenFrames, QlpReadRequestCarriesItsFieldsInCursors) {
  quor_link::Packet p(64, 0, 2, 0, 0x21, 0x05, '?', 0, 0, 0, 0, nullptr, "x", ValueNames{}, false);
  EXPECT_EQ(p.frameLength, 11u);
  ASSERT_EQ(p.messages.size(), 1u);
  // A message cursor starts at the op byte, so index 2 is the category, after op and payload
  // length.
  EXPECT_EQ(p.messages[0].get()[2], 0x21);
  EXPECT_EQ(*p.messageCount, 0x01);
  EXPECT_EQ(p.op_, '?');
}

TEST(GoldenFrames, ConfigReplyParsesToItsFields) {
  // A reply to the golden read request: device 2 answers host 1 with two bytes.
  configuration::Packet built(1, 0x7F, 2, 1, 0x10, 0x20, '=', Payload("00 2A"), "", ValueNames{});
  // The padding to 63 bytes makes the parser find the body checksum through the length byte and
  // not from the end of the vector.
  auto report = testing::Report(*built.wire_, 63);
  configuration::Packet reply(report);
  EXPECT_EQ(reply.version, 1);
  EXPECT_EQ(reply.sequence, 0x7F);
  EXPECT_EQ(reply.source, 2);
  EXPECT_EQ(reply.destination, 1);
  // Three bytes for category, function and op, two payload bytes and two checksum bytes.
  EXPECT_EQ(reply.length, 7);
  EXPECT_EQ(reply.headerCrc, built.headerCrc);
  EXPECT_EQ(reply.bodyCrc, built.bodyCrc);
  EXPECT_EQ(reply.categoryId_, 0x10);
  EXPECT_EQ(reply.functionId_, 0x20);
  EXPECT_EQ(reply.op_, '=');
  EXPECT_EQ(ToHex(*reply.payload_), "00 2A");
  EXPECT_EQ(reply.wire_, report);  // shared, not copied

  configuration::Packet request(1, 0x7F, 1, 2, 0x10, 0x20, Payload(""), "speaker_volume", ValueNames{});
  const auto result = request.ParseReply(std::make_shared<configuration::Packet>(report));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.statusName, "Success");
  EXPECT_EQ(ToHex(result.data), "00 2A");
}

TEST(GoldenFrames, QlpRepliesParseToTheirStatus) {
  struct Case {
    const char* reply;
    bool success;
    const char* statusName;
    uint8_t status;
    const char* data;
  } cases[] = {
      {"CC 00 09 02 01 07 01 A0 02 21 05 12 34", true, "Success", 200, "12 34"},
      {"CC 00 09 02 01 06 01 C0 01 21 05 08", false, "ErrorDeviceError", 8, ""},
      {"CC 00 09 02 01 05 01 A0 00 21 05", true, "Success", 200, ""},
  };
  quor_link::Packet request(64, 0, 2, 0, 0x21, 0x05, '?', 0, 0, 0, 0, Payload(""), "x", ValueNames{}, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto result =
        request.ParseReply(std::make_shared<quor_link::Packet>(testing::Report(FromHex(c.reply), 64)));
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.error, !c.success);
    EXPECT_EQ(result.code, 3u);
    EXPECT_EQ(result.statusName, c.statusName);
    // Status is 200 on success, but on a device error it is the code from the reply's payload, 8
    // here, and data stays empty.
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(ToHex(result.data), c.data);
  }
}

TEST(GoldenFrames, FileTransferRepliesParseToTheirFields) {
  file_transfer::Packet reply(SharedHex("01 00 00 00 07 00 01 08"));
  EXPECT_EQ(reply.command, 1);
  EXPECT_EQ(reply.parameter1, 0x0000);
  EXPECT_EQ(reply.parameter2, 0x0007);
  EXPECT_EQ(reply.parameter3, 0);
  EXPECT_EQ(reply.count, 1);
  EXPECT_EQ(ToHex(*reply.payload), "08");
  // The received bytes go into payload; the base class member payload_ stays empty, so the two
  // must not be mixed up.
  EXPECT_TRUE(reply.payload_->empty());

  // A last byte with its top bit set is a transfer state, not a count: it becomes the payload and
  // count stays 0.
  file_transfer::Packet state(SharedHex("03 00 00 00 00 00 80"));
  EXPECT_EQ(state.count, 0);
  EXPECT_EQ(ToHex(*state.payload), "80");
}

TEST(GoldenFrames, FirmwareLoadCommandParsesItsFields) {
  // Without the payload flag six bytes are enough: count is 0 and payload is null, not an empty
  // vector.
  firmware_load::CommandPacket plain(SharedHex("01 02 00 00 05 00"), false);
  EXPECT_EQ(plain.command, 1);
  EXPECT_EQ(plain.parameter1, 0x0200);
  EXPECT_EQ(plain.parameter2, 5);
  EXPECT_EQ(plain.parameter3, 0);
  EXPECT_EQ(plain.count, 0);
  EXPECT_EQ(plain.payload, nullptr);

  auto bytes = SharedHex("02 00 00 00 00 00 03 AA BB CC");
  firmware_load::CommandPacket withData(bytes, true);
  EXPECT_EQ(withData.count, 3);
  EXPECT_EQ(ToHex(*withData.payload), "AA BB CC");
  EXPECT_EQ(withData.wire_, bytes);
}

}  // namespace
}  // namespace bexlon::protocol
