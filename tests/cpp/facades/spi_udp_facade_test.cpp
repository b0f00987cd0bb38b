/*
 * Checks how the SPI and UDP facades frame requests and build replies when no device answers. Each
 * SPI transfer here fails, so the tests look at the packet's wire bytes after Write and at the
 * reply that Read makes from zeros. The UDP tests show framing without padding and an empty reply
 * when no datagram comes. A protocol has to be selected before Write or Read, because it decides
 * the report byte, the reply class and whether Read can work.
 */
#include <gtest/gtest.h>

#include "FacadeTestSupport.h"
#include "Utilities/KitError.h"
#include "protocol/channel/Spi.h"
#include "protocol/channel/UdpSockChannelFacade.h"
#include "protocol/configuration/Packet.h"
#include "protocol/file_transfer/Packet.h"
#include "protocol/firmware_load/Packets.h"
#include "protocol/firmware_version/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {
namespace {

using protocol::channel::SPI;
using protocol::channel::UDPSockChannelFacade;

std::shared_ptr<SPI> SpiFacade(const std::string& protocol) {
  auto facade = std::make_shared<SPI>(std::make_shared<network::transport::SPIChannel>());
  facade->SetProtocol(protocol);
  return facade;
}

// Write returns false, yet the packet stays framed: 6A plus 10 bytes make 11, then 53 zeros fill
// up to 64. The second Write must find framed_ set and add no second 6A.
TEST(SpiFacadeTest, ConfigFrameIsPrefixedOncePaddedAndTheStubTransferFails) {
  auto facade = SpiFacade("config");
  auto packet = std::make_shared<RawPacket>(Sequence(10));
  EXPECT_FALSE(facade->Write(packet));
  EXPECT_TRUE(packet->framed_);
  const auto expected = Padded(Concat(Hex("6A"), Sequence(10)), 64);
  EXPECT_EQ(*packet->wire_, expected);
  EXPECT_FALSE(facade->Write(packet));
  EXPECT_EQ(*packet->wire_, expected);
}

// The failed transfer gives 64 zeros and "config" drops the first, which leaves 63.
TEST(SpiFacadeTest, FailedTransferReadsAsAnEmptyConfigurationReply) {
  auto reply = std::dynamic_pointer_cast<protocol::configuration::Packet>(SpiFacade("config")->Read());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply->wire_, protocol::Bytes(63, 0));
  EXPECT_TRUE(reply->IsEmpty());
}

// Every failed SPI transfer reads as 64 zero bytes; the SPI facade drops the
// first byte for every protocol but "fw-load" (unlike the HID facade, also
// for "fw-version" and "quorlink").
TEST(SpiFacadeTest, ReplyClassAndFirstByteDropFollowTheProtocol) {
  struct Case {
    const char* protocol;
    bool (*isClass)(const std::shared_ptr<protocol::Packet>&);
    std::size_t bytes;
  };
  // Each row pairs a protocol with its reply class and the byte count after the drop: 64 for
  // "fw-load", 63 for the others.
  const std::vector<Case> cases = {
      {"config",
       [](const auto& p) { return !!std::dynamic_pointer_cast<protocol::configuration::Packet>(p); }, 63},
      {"fw-load",
       [](const auto& p) { return !!std::dynamic_pointer_cast<protocol::firmware_load::ReplyPacket>(p); },
       64},
      {"file-transfer",
       [](const auto& p) { return !!std::dynamic_pointer_cast<protocol::file_transfer::Packet>(p); }, 63},
      {"fw-version",
       [](const auto& p) { return !!std::dynamic_pointer_cast<protocol::firmware_version::Packet>(p); }, 63},
      {"quorlink", [](const auto& p) { return !!std::dynamic_pointer_cast<protocol::quor_link::Packet>(p); },
       63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    auto reply = SpiFacade(c.protocol)->Read();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(c.isClass(reply));
    // The firmware-version packet keeps the received bytes apart.
    auto version = std::dynamic_pointer_cast<protocol::firmware_version::Packet>(reply);
    // For a firmware-version reply the count is checked on its own bytes member, for the rest on
    // wire_.
    const protocol::SharedBytes given = version ? version->bytes : reply->wire_;
    ASSERT_TRUE(given);
    EXPECT_EQ(*given, protocol::Bytes(c.bytes, 0));
  }
}

TEST(SpiFacadeTest, QuorlinkRequestCarriesWhateverReportByteTheFacadeHolds) {
  auto facade = SpiFacade("fw-version");
  // Order matters here: the code set by "fw-version" is still held when "quorlink" is selected, so
  // the frame starts with 67 and its CC moves to the second byte.
  facade->SetProtocol("quorlink");  // no code of its own: 0x6767 stays
  EXPECT_EQ(facade->ReportCode(), 0x6767);
  auto packet = std::make_shared<RawPacket>(Hex("CC 00 02"));
  facade->Write(packet);
  EXPECT_EQ(*packet->wire_, Padded(Hex("67 CC 00 02"), 64));
}

TEST(SpiFacadeTest, SelectorsAndQueryRangeFailOnTheStubTransport) {
  auto facade = SpiFacade("file-transfer");
  EXPECT_EQ(facade->ReportCode(), 0x6C6C);
  EXPECT_FALSE(facade->SendProtocolSelector());
  EXPECT_FALSE(facade->SendFirmwareLoadSelector());
  // Non-zero start values make it visible if a failed query writes to the first element.
  std::int64_t range[3] = {1, 2, 3};
  EXPECT_FALSE(facade->QueryRange(0, range, true, 0));
  EXPECT_EQ(range[0], 1);
}

// A "quorlink" frame of 11 bytes stays 11 bytes long. A "config" frame grows from 10 to 11 by its
// 6A and gets no zero padding, unlike over SPI; writing it twice still adds one 6A.
TEST(UdpFacadeTest, QuorlinkFramesTravelUnchangedOthersBehindTheirReportByte) {
  auto channel = std::make_shared<network::transport::UDPSocketChannel>("127.0.0.1", "9");
  auto facade = std::make_shared<UDPSockChannelFacade>(channel);

  facade->SetProtocol("quorlink");
  EXPECT_TRUE(facade->IsQuorlink());
  auto qlp = std::make_shared<RawPacket>(Hex("CC 00 02 00 01 05 01 50 00 21 05"));
  facade->Write(qlp);
  EXPECT_TRUE(qlp->framed_);
  EXPECT_EQ(*qlp->wire_, Hex("CC 00 02 00 01 05 01 50 00 21 05"));

  facade->SetProtocol("config");
  EXPECT_FALSE(facade->IsQuorlink());
  auto config = std::make_shared<RawPacket>(Sequence(10));
  facade->Write(config);
  facade->Write(config);
  EXPECT_EQ(*config->wire_, Concat(Hex("6A"), Sequence(10)));
}

TEST(UdpFacadeTest, NoDatagramWithinTheBoundReadsAsAnEmptyReply) {
  auto facade = std::make_shared<UDPSockChannelFacade>(
      std::make_shared<network::transport::UDPSocketChannel>("127.0.0.1", "9"));
  facade->SetProtocol("config");
  auto reply = facade->Read();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->IsEmpty());
}

// SetProtocol accepts a name the facade can't read replies for; the failure comes from Read, as a
// KitError with the same status name on both transports.
TEST(SpiUdpFacadeTest, UnspokenProtocolGivesTheTypedFailure) {
  auto spi = SpiFacade("headset");
  auto udp = std::make_shared<UDPSockChannelFacade>(
      std::make_shared<network::transport::UDPSocketChannel>("127.0.0.1", "9"));
  udp->SetProtocol("loopback");
  // The casts give both list elements one type, which the range-for needs to deduce the braced
  // list.
  for (protocol::channel::Facade* facade : {static_cast<protocol::channel::Facade*>(spi.get()),
                                            static_cast<protocol::channel::Facade*>(udp.get())}) {
    try {
      facade->Read();
      ADD_FAILURE() << "no failure";
    } catch (const utilities::KitError& e) {
      EXPECT_EQ(e.statusName(), "ErrorTransport");
    }
  }
}

}  // namespace
}  // namespace bexlon::testing
