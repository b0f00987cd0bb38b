/*
 * Tests the HID and bulk facades against a simulated bus. Each test plugs a device, finds its
 * channel through the container id, selects protocols and then compares the bytes the bus
 * recorded, or the reply built from bytes queued on the bus. Writes cover the report byte, zero
 * prefix, padding and repeated sending; reads cover the reply class, the dropped first byte and
 * faulty transfers. The fixture's id_ names the device plugged last, so queued replies, faults and
 * recorded writes must be addressed after the facade is made.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "FacadeTestSupport.h"
#include "Utilities/KitError.h"
#include "Utilities/logging/TraceAgent.h"
#include "network/transport/BulkChannel.h"
#include "network/transport/HidChannel.h"
#include "protocol/channel/Hid.h"
#include "protocol/channel/UsbBulk.h"
#include "protocol/configuration/Packet.h"
#include "protocol/file_transfer/Packet.h"
#include "protocol/firmware_load/Packets.h"
#include "protocol/firmware_version/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {
namespace {

using protocol::channel::Hid;
using protocol::channel::UsbBulk;
namespace transport = network::transport;

// Builds facades on freshly plugged devices. A new container for each one keeps the channel lookup
// from finding a device plugged earlier in the same test.
class UsbFacadeTest : public SimBusTest {
 protected:
  // A device with one HID collection on `usagePage`; its facade with the
  // given protocols selected in order.
  std::shared_ptr<Hid> HidFacade(std::uint16_t productId, std::uint16_t usagePage,
                                 const std::vector<std::string>& protocols, sim::Responder responder = {}) {
    const auto container = NewContainer();
    // Plugging replaces id_, so after a second facade is made the bus helpers that use id_ speak
    // of the newer device.
    id_ = bus().Plug(Spec(container, productId, {{usagePage, 1, {}}}), std::move(responder));
    auto channel =
        std::dynamic_pointer_cast<transport::HidChannel>(transport::GetHidChannelList(container).at(0));
    auto facade = std::make_shared<Hid>(channel);
    // The order of selection counts: "config" before "fw-load" on product 1 leaves a zero prefix
    // that the later protocol still sends.
    for (const auto& p : protocols) facade->SetProtocol(p);
    return facade;
  }
  std::shared_ptr<UsbBulk> BulkFacade(std::uint16_t productId, const std::string& protocol,
                                      std::uint16_t packetSize = 512) {
    const auto container = NewContainer();
    auto spec = Spec(container, productId, {});
    // The packet size belongs to the simulated pipe, not to the facade; one test lowers it to 64
    // to make a padded loopback frame too large.
    spec.bulk = sim::BulkSpec::Simple(packetSize);
    id_ = bus().Plug(spec);
    auto channel =
        std::dynamic_pointer_cast<transport::BulkChannel>(transport::GetBulkChannelList(container).at(0));
    auto facade = std::make_shared<UsbBulk>(channel);
    facade->SetProtocol(protocol);
    return facade;
  }
  // Needs at least one recorded write, since back() on an empty vector is undefined; callers
  // assert that Write succeeded first.
  std::vector<std::uint8_t> LastWritten() const { return bus().Written(id_).back().data; }

  sim::Bus::DeviceId id_ = 0;
};

// One row of the write table: the device and protocols to set up, the payload handed in, and the
// start of the report expected at the device.
struct HidWriteCase {
  const char* name;
  std::uint16_t productId;
  std::uint16_t usagePage;
  std::vector<std::string> protocols;
  std::vector<std::uint8_t> frame;
  std::vector<std::uint8_t> expectedHead;  // then zeros up to 64
};

class HidWriteTest : public UsbFacadeTest, public ::testing::WithParamInterface<HidWriteCase> {};

// The packet object is reused on purpose. Framing changes its wire bytes in place, so a second
// Write that ignored framed_ would send a second report byte.
TEST_P(HidWriteTest, ReachesTheDeviceAsTheExactReportBothTimes) {
  const HidWriteCase& c = GetParam();
  auto facade = HidFacade(c.productId, c.usagePage, c.protocols);
  auto packet = std::make_shared<RawPacket>(c.frame);

  ASSERT_TRUE(facade->Write(packet));
  EXPECT_TRUE(packet->framed_);
  const auto expected = Padded(c.expectedHead, 64);
  EXPECT_EQ(LastWritten(), expected);

  // The same packet written again goes out unchanged: framed once.
  ASSERT_TRUE(facade->Write(packet));
  EXPECT_EQ(LastWritten(), expected);
  // Two writes must give exactly two reports, so a frame is neither split nor sent again.
  EXPECT_EQ(bus().Written(id_).size(), 2u);
}

// With one report byte this payload makes 11 bytes and is followed by 53 zeros; with the zero
// prefix as well it makes 12 and 52.
const std::vector<std::uint8_t> kTen = Sequence(10);

// The rows differ in what comes before the payload: a report byte and 00 on product 1, a report
// byte alone on product 2, and nothing for "quorlink". The last row is the upper bound, as 1 + 63
// bytes fill the 64-byte report exactly. The row names become test names, so they may hold only
// letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Frames, HidWriteTest,
    ::testing::Values(
        HidWriteCase{
            "ConfigProduct1HasZeroPrefix", 0x0001, kConfigPage, {"config"}, kTen, Concat(Hex("6A 00"), kTen)},
        HidWriteCase{"ConfigProduct2", 0x0002, kConfigPage, {"config"}, kTen, Concat(Hex("6A"), kTen)},
        HidWriteCase{"FwLoadAfterConfigKeepsZeroPrefix",
                     0x0001,
                     0xFFA0,
                     {"config", "fw-load"},
                     kTen,
                     Concat(Hex("66 00"), kTen)},
        HidWriteCase{"FwVersion", 0x0002, 0xFFA0, {"fw-version"}, kTen, Concat(Hex("67"), kTen)},
        HidWriteCase{"FileTransfer", 0x0002, 0xFFA0, {"file-transfer"}, kTen, Concat(Hex("6C"), kTen)},
        HidWriteCase{"QuorlinkHasNoReportByte",
                     0x0002,
                     kQlpPage,
                     {"quorlink"},
                     Hex("CC 00 02 00 01 05 01 50 00 21 05"),
                     Hex("CC 00 02 00 01 05 01 50 00 21 05")},
        HidWriteCase{"FullReportGetsNoPadding",
                     0x0002,
                     kConfigPage,
                     {"config"},
                     Sequence(63),
                     Concat(Hex("6A"), Sequence(63))}),
    [](const ::testing::TestParamInfo<HidWriteCase>& info) { return std::string(info.param.name); });

// The trace may show the report byte and the seven bytes after it, but not the AB payload. The
// search uses lowercase "ab" because the dump prints hex in lowercase, as the expected "6c" shows.
TEST_F(UsbFacadeTest, FileTransferTracesKeepThePayloadOut) {
  auto& agent = utilities::logging::g_traceAgent;
  // The agent is a global object, so the settings made here outlast the facade; the text is dumped
  // before Initialize is called again with 0.
  agent.Initialize(16, false);
  auto facade = HidFacade(0x0002, 0xFFA0, {"file-transfer"});
  ASSERT_TRUE(
      facade->Write(std::make_shared<RawPacket>(Concat(Hex("01 02 03 04 05 06 07"), Hex("AB AB AB AB")))));
  std::ostringstream out;
  agent.Dump(out, 16);
  agent.Initialize(0, false);
  const std::string text = out.str();
  EXPECT_NE(text.find("Cmd:"), std::string::npos) << text;
  EXPECT_NE(text.find("6c 01 02 03 04 05 06 07"), std::string::npos) << text;
  // Only the packet line: the device path above it holds a random container id.
  const std::string packetLine = text.substr(text.find("Cmd:"));
  EXPECT_EQ(packetLine.find("ab"), std::string::npos) << text;
  // The device still receives the whole frame.
  EXPECT_EQ(LastWritten(), Padded(Concat(Hex("6C 01 02 03 04 05 06 07"), Hex("AB AB AB AB")), 64));
}

// The report byte turns 64 payload bytes into 65, one more than a report holds, so 63 is the most
// that fits here. A null packet is refused the same way, and neither attempt may leave a partial
// report on the bus.
TEST_F(UsbFacadeTest, HidFrameLongerThanOneReportIsRefused) {
  auto facade = HidFacade(0x0002, kConfigPage, {"config"});
  EXPECT_FALSE(facade->Write(std::make_shared<RawPacket>(Sequence(64))));
  EXPECT_FALSE(facade->Write(nullptr));
  EXPECT_TRUE(bus().Written(id_).empty());
}

TEST_F(UsbFacadeTest, ConfigReplyReachesThePacketWithoutItsReportByte) {
  // The device answers every configuration report with a fixed frame.
  const auto body = Sequence(63, 0x20);
  // The frame is 6A plus 63 body bytes, a full report, and the reply must hold just the 63. The
  // lambda refers to body, which therefore has to outlive the exchange.
  auto facade = HidFacade(0x0002, kConfigPage, {"config"}, [&](const sim::Transfer&) {
    return std::vector<std::vector<std::uint8_t>>{Concat(Hex("6A"), body)};
  });
  ASSERT_TRUE(facade->Write(std::make_shared<RawPacket>(kTen)));
  auto reply = std::dynamic_pointer_cast<protocol::configuration::Packet>(facade->Read());
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->wire_);
  EXPECT_EQ(*reply->wire_, body);
}

// The responder acts as the device: it parses the report it receives, answers with a matching
// reply, and the original request then judges that reply.
TEST_F(UsbFacadeTest, ConfigurationExchangeRoundTripsOnBothProductIds) {
  for (std::uint16_t productId : {std::uint16_t{0x0001}, std::uint16_t{0x0002}}) {
    SCOPED_TRACE(productId);
    // A device that answers a configuration read with the value 0x2A.
    auto responder = [productId](const sim::Transfer& t) {
      // Product 1 sends 6A 00 before the frame, so parsing starts at index 2; product 2 sends only
      // 6A, so it starts at index 1. A wrong offset would shift every header field.
      const std::size_t skip = productId == 0x0001 ? 2 : 1;  // report byte, zero prefix
      auto request = protocol::configuration::Packet(std::make_shared<protocol::Bytes>(
          t.data.begin() + static_cast<std::ptrdiff_t>(skip), t.data.end()));
      // Version, sequence, category and function are copied from the parsed request, so ParseReply
      // can match the answer to what was sent.
      protocol::configuration::Packet reply(request.version, request.sequence, request.destination,
                                            request.source, request.categoryId_, request.functionId_, '=',
                                            std::make_shared<protocol::Bytes>(1, 0x2A), "", {});
      // The reply carries only the report byte, also for product 1: the zero prefix belongs to
      // requests.
      return std::vector<std::vector<std::uint8_t>>{Concat(Hex("6A"), *reply.wire_)};
    };
    auto facade = HidFacade(productId, kConfigPage, {"config"}, responder);
    auto request = std::make_shared<protocol::configuration::Packet>(
        1, 7, 1, 2, 0x10, 0x20, std::make_shared<protocol::Bytes>(), "probe", protocol::ValueNames{});
    // The write has to come first, because the responder makes the reply from the report it
    // receives.
    ASSERT_TRUE(facade->Write(request));
    const auto result = request->ParseReply(facade->Read());
    EXPECT_TRUE(result.success) << result.statusName << ": " << result.message;
    EXPECT_EQ(result.data, std::vector<std::uint8_t>{0x2A});
  }
}

// The reply code is the byte after the report id: a report "68 01 ..." is
// the code 1 that accepts an erase, not the report id that no check accepts.
TEST_F(UsbFacadeTest, FirmwareLoadReplyCodeFollowsTheReportId) {
  // Of the 64 queued bytes the facade drops 68, which leaves 63 that start with 01, and code is
  // read from that first byte.
  auto facade = HidFacade(0x0002, 0xFFA0, {"fw-load"});
  bus().QueueReply(id_, false, 0, Padded(Hex("68 01 02"), 64));
  auto reply = std::dynamic_pointer_cast<protocol::firmware_load::ReplyPacket>(facade->Read());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->wire_, Padded(Hex("01 02"), 63));
  EXPECT_EQ(reply->code, 0x01);
}

enum class ReplyClass { Configuration, FirmwareLoad, FirmwareVersion, FileTransfer, QuorLink };

// Tests the dynamic type of the reply, so a null packet gives false for each kind. The double
// negation is needed because shared_ptr converts to bool only explicitly.
bool IsOfClass(const std::shared_ptr<protocol::Packet>& packet, ReplyClass kind) {
  switch (kind) {
    case ReplyClass::Configuration:
      return !!std::dynamic_pointer_cast<protocol::configuration::Packet>(packet);
    case ReplyClass::FirmwareLoad:
      return !!std::dynamic_pointer_cast<protocol::firmware_load::ReplyPacket>(packet);
    case ReplyClass::FirmwareVersion:
      return !!std::dynamic_pointer_cast<protocol::firmware_version::Packet>(packet);
    case ReplyClass::FileTransfer:
      return !!std::dynamic_pointer_cast<protocol::file_transfer::Packet>(packet);
    case ReplyClass::QuorLink:
      return !!std::dynamic_pointer_cast<protocol::quor_link::Packet>(packet);
  }
  return false;
}

// The bytes the reply packet was built from (the firmware-version packet
// keeps them apart from its wire vector).
std::vector<std::uint8_t> GivenBytes(const std::shared_ptr<protocol::Packet>& packet) {
  // The firmware-version case has to be tried first, since its received bytes are not in wire_. A
  // null vector counts as empty in both branches.
  if (auto version = std::dynamic_pointer_cast<protocol::firmware_version::Packet>(packet)) {
    return version->bytes ? *version->bytes : std::vector<std::uint8_t>{};
  }
  return packet->wire_ ? *packet->wire_ : std::vector<std::uint8_t>{};
}

// One row drives both transports. The two drop flags are separate because "fw-load" loses its
// first byte over HID and keeps it over bulk.
struct ReadCase {
  const char* protocol;
  std::uint16_t usagePage;  // HID collection of the row
  std::uint8_t reportId;    // the report the HID facade must ask for
  ReplyClass kind;
  bool hidDropsFirstByte;
  bool bulkDropsFirstByte;
};

// The reply class, the report asked for and the bytes handed to the reply,
// per protocol, on both USB facades (the bulk facade has no report ids and
// does not speak "quorlink").
TEST_F(UsbFacadeTest, ReadBuildsTheProtocolsReplyFromTheRightBytes) {
  const std::vector<ReadCase> cases = {
      {"config", kConfigPage, 0x6A, ReplyClass::Configuration, true, true},
      {"fw-load", 0xFFA0, 0x68, ReplyClass::FirmwareLoad, true, false},
      {"fw-version", 0xFFA0, 0x67, ReplyClass::FirmwareVersion, false, false},
      {"file-transfer", 0xFFA0, 0x6C, ReplyClass::FileTransfer, true, true},
      {"quorlink", kQlpPage, 0xCC, ReplyClass::QuorLink, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    // Bytes 4 and 6 after the report byte are zero, so that neither the
    // configuration nor the file-transfer header promises more bytes.
    const auto body = Hex("11 22 33 44 00 66 00 88 99 AA");
    // The report starts with the row's report id. HID gets it padded to 64 bytes, so a dropped
    // first byte leaves 63.
    const auto report = Padded(Concat({c.reportId}, body), 64);
    // Each row plugs its own device, and the reply is queued after that so that it goes to the new
    // id_.
    auto hid = HidFacade(0x0002, c.usagePage, {c.protocol});
    bus().QueueReply(id_, false, 0, report);
    auto reply = hid->Read();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(IsOfClass(reply, c.kind));
    EXPECT_EQ(GivenBytes(reply),
              c.hidDropsFirstByte ? std::vector<std::uint8_t>(report.begin() + 1, report.end()) : report);

    if (c.kind == ReplyClass::QuorLink) continue;
    // The bulk transfer is queued without padding: 11 bytes, which become 10 for "config" and
    // "file-transfer" and stay 11 for the other two.
    const auto transfer = Concat({c.reportId}, body);
    auto bulk = BulkFacade(0x0002, c.protocol);
    bus().QueueReply(id_, true, 0, transfer);
    reply = bulk->Read();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(IsOfClass(reply, c.kind));
    EXPECT_EQ(GivenBytes(reply), c.bulkDropsFirstByte ? body : transfer);
  }
}

// None of these reads may end as a success. The request only judges replies and is never written,
// so one object serves all cases.
TEST_F(UsbFacadeTest, BadHidRepliesEndAsEmptyOrFailedReplies) {
  auto request = std::make_shared<protocol::configuration::Packet>(
      1, 5, 1, 2, 3, 4, std::make_shared<protocol::Bytes>(), "probe", protocol::ValueNames{});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> queued;
    sim::FaultPlan faults;
  };
  sim::FaultPlan shortReply;
  shortReply.shortReply = 3;
  sim::FaultPlan corrupt;
  corrupt.corruptReply = true;
  // The 6A frames carry the request's version 1, sequence 5 and the values 3 and 4, with 1 and 2
  // exchanged, so they look like its answer; what makes them fail is the fault set on the bus. The
  // first row fails by its report id and the last by having no data.
  const std::vector<Case> cases = {
      {"reply for another report id", Padded(Hex("67 01 02 03 04 05 06 07"), 64), {}},
      {"report shorter than expected", Padded(Hex("6A 01 05 02 01 03 04 00"), 64), shortReply},
      {"corrupt reply", Padded(Hex("6A 01 05 02 01 03 04 00"), 64), corrupt},
      {"nothing queued", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto facade = HidFacade(0x0002, kConfigPage, {"config"});
    // Faults belong to one device, so they are set after it is plugged and before the read that
    // should meet them.
    bus().SetFaults(id_, c.faults);
    if (!c.queued.empty()) bus().QueueReply(id_, false, 0, c.queued);
    std::shared_ptr<protocol::Packet> reply;
    try {
      reply = facade->Read();
    } catch (const std::out_of_range&) {
      // The reply constructor's own failure for a frame whose length
      // byte promises more than arrived; it reaches the command.
      EXPECT_STREQ(c.name, "corrupt reply");
      continue;
    }
    ASSERT_TRUE(reply);
    const auto result = request->ParseReply(reply);
    EXPECT_FALSE(result.success);
    // rfind with position 0 can match only at the start, so a result of 0 means that the status
    // name begins with "Error".
    EXPECT_EQ(result.statusName.rfind("Error", 0), 0u) << result.statusName;
  }
}

// An unsupported protocol must fail with an exception, not with an empty reply that could pass for
// a device that stayed silent.
TEST_F(UsbFacadeTest, ReadWithAnUnspokenProtocolGivesTheTypedFailure) {
  auto headset = HidFacade(0x0002, kConfigPage, {});
  headset->SetProtocol("headset");
  try {
    headset->Read();
    FAIL() << "no failure";
  } catch (const utilities::KitError& e) {
    EXPECT_EQ(e.statusName(), "ErrorTransport");
  }
  // From here id_ names the bulk device, so the transfer count below is about that one.
  auto bulk = BulkFacade(0x0002, "quorlink");
  EXPECT_THROW(bulk->Read(), utilities::KitError);
  EXPECT_EQ(bus().Stats(id_).cancelledTransfers, 0u);  // nothing was read
}

TEST_F(UsbFacadeTest, QueryRangeAnswersFalseAndLeavesTheRange) {
  auto hid = HidFacade(0x0002, kConfigPage, {"config"});
  auto bulk = BulkFacade(0x0002, "loopback");
  // Three distinct values show whether a refused query touched any of the slots.
  std::int64_t range[3] = {7, 8, 9};
  EXPECT_FALSE(hid->QueryRange(1, range, true, 0));
  EXPECT_FALSE(bulk->QueryRange(1, range, false, 0));
  EXPECT_EQ(range[0], 7);
  EXPECT_EQ(range[1], 8);
  EXPECT_EQ(range[2], 9);
}

// The sizes cover padding with 492 and 212 zeros and the exact fit with none. The second write
// must not lengthen the packet.
TEST_F(UsbFacadeTest, LoopbackFramesArePaddedTo512WithoutReportByteAndSentIdenticallyTwice) {
  for (std::size_t size : {std::size_t{20}, std::size_t{300}, std::size_t{512}}) {
    SCOPED_TRACE(size);
    auto facade = BulkFacade(0x0002, "loopback");
    auto packet = std::make_shared<RawPacket>(Sequence(size));
    ASSERT_TRUE(facade->Write(packet));
    const auto expected = Padded(Sequence(size), 512);
    EXPECT_EQ(LastWritten(), expected);
    ASSERT_TRUE(facade->Write(packet));
    EXPECT_EQ(LastWritten(), expected);
  }
}

// 513 bytes exceed the 512-byte loopback frame. The 20-byte payload would fit the 64-byte pipe by
// itself, but not once it is padded to 512.
TEST_F(UsbFacadeTest, BulkRefusesFramesThatDoNotFit) {
  auto loopback = BulkFacade(0x0002, "loopback");
  EXPECT_FALSE(loopback->Write(std::make_shared<RawPacket>(Sequence(513))));
  auto small = BulkFacade(0x0002, "loopback", 64);  // pipe packet below 512
  EXPECT_FALSE(small->Write(std::make_shared<RawPacket>(Sequence(20))));
  EXPECT_TRUE(bus().Written(id_).empty());
}

// The frame is 6A 00 plus ten bytes, padded to 64 and not to the 512 used for "loopback". Writing
// the packet again must not repeat the two leading bytes.
TEST_F(UsbFacadeTest, BulkConfigFramesCarryReportByteAndZeroPrefixOnProduct1) {
  auto facade = BulkFacade(0x0001, "config");
  auto packet = std::make_shared<RawPacket>(kTen);
  ASSERT_TRUE(facade->Write(packet));
  EXPECT_EQ(LastWritten(), Padded(Concat(Hex("6A 00"), kTen), 64));
  ASSERT_TRUE(facade->Write(packet));
  EXPECT_EQ(LastWritten(), Padded(Concat(Hex("6A 00"), kTen), 64));
}

// Over bulk no byte is dropped, so the code is the very first byte received, 05, and wire_ keeps
// all three.
TEST_F(UsbFacadeTest, LoopbackReplyIsAFirmwareLoadReply) {
  auto facade = BulkFacade(0x0002, "loopback");
  bus().QueueReply(id_, true, 0, Hex("05 01 02"));
  auto reply = std::dynamic_pointer_cast<protocol::firmware_load::ReplyPacket>(facade->Read());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 0x05);
  EXPECT_EQ(*reply->wire_, Hex("05 01 02"));
}

// A transfer that brings no bytes is not turned into a reply: the reply
// packets refuse the empty frame, and that failure reaches the exchange (a
// "loopback" or "fw-load" read that would mean "retry" as reply code 0).
TEST_F(UsbFacadeTest, PipeThatReturnsNothingFailsTheRead) {
  sim::FaultPlan nothing;
  nothing.shortReply = 0;  // the transfer completes with no bytes
  for (const char* protocol : {"config", "loopback", "fw-load", "file-transfer"}) {
    SCOPED_TRACE(protocol);
    auto facade = BulkFacade(0x0002, protocol);
    bus().SetFaults(id_, nothing);
    // A reply is queued so that the transfer completes; the fault then cuts it to zero bytes,
    // which is a different case from a device with nothing to send.
    bus().QueueReply(id_, true, 0, Hex("6A 01 02"));
    try {
      facade->Read();
      ADD_FAILURE() << "an empty transfer became a reply";
    } catch (const std::out_of_range& e) {
      // Comparing the message ties the exception to the packet's own bounds check, not to some
      // other out_of_range.
      EXPECT_STREQ(e.what(), protocol::kInvalidVectorSubscript);
    }
  }
  // A firmware-version reply holds whatever came: here nothing.
  auto version = BulkFacade(0x0002, "fw-version");
  // Same fault as above, but this reply class accepts an empty frame: bytes must be present and
  // empty, not null.
  bus().SetFaults(id_, nothing);
  bus().QueueReply(id_, true, 0, Hex("67 01 02"));
  auto reply = std::dynamic_pointer_cast<protocol::firmware_version::Packet>(version->Read());
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->bytes);
  EXPECT_TRUE(reply->bytes->empty());
}

}  // namespace
}  // namespace bexlon::testing
