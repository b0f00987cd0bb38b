// A QLP request keeps judging its reply correctly after a facade has framed
// it: the facades prefix and pad the request's wire bytes in place, which
// must neither move nor shift the frame the request reads its header from.
// The requests are built without reserve (frame size 0), so any framing
// step reallocates the wire vector.
#include <gtest/gtest.h>

#include "FacadeTestSupport.h"
#include "network/transport/HidChannel.h"
#include "network/transport/SpiChannel.h"
#include "protocol/channel/Hid.h"
#include "protocol/channel/Spi.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {
namespace {

namespace transport = network::transport;
using protocol::Bytes;
using protocol::quor_link::Packet;

constexpr std::uint8_t kSequence = 9;

std::shared_ptr<Packet> RequestWithoutReserve() {
  return std::make_shared<Packet>(0, 0, kSequence, 0, 0x21, 0x05, std::make_shared<Bytes>(), "probe",
                                  protocol::ValueNames{}, false);
}

// The device's answer to the request, as the facade would read it.
std::shared_ptr<Packet> DeviceReply() {
  const Packet built(64, 0, 1, kSequence, 0x21, 0x05, std::make_shared<Bytes>(1, 0x2A), "", {}, true);
  return std::make_shared<Packet>(std::make_shared<Bytes>(*built.wire_));
}

class QlpFramingTest : public SimBusTest {
 protected:
  std::shared_ptr<protocol::channel::Hid> HidFacade(std::uint16_t productId,
                                                    const std::vector<std::string>& protocols) {
    const auto container = NewContainer();
    id_ = bus().Plug(Spec(container, productId, {{kQlpPage, 1, {}}}));
    auto channel =
        std::dynamic_pointer_cast<transport::HidChannel>(transport::GetHidChannelList(container).at(0));
    auto facade = std::make_shared<protocol::channel::Hid>(channel);
    for (const auto& p : protocols) facade->SetProtocol(p);
    return facade;
  }

  sim::Bus::DeviceId id_ = 0;
};

TEST_F(QlpFramingTest, RequestJudgesItsReplyAfterEveryFacadesFraming) {
  const Bytes frame = *RequestWithoutReserve()->wire_;
  const struct {
    const char* name;
    std::function<std::shared_ptr<protocol::channel::Facade>()> make;
    bool sent;           // the transport accepts the frame
    Bytes expectedHead;  // what reaches a HID device, before its zero padding
  } cases[] = {
      {"HID quorlink pads the frame to a report", [&] { return HidFacade(0x0002, {"quorlink"}); }, true,
       frame},
      {"HID zero prefix shifts the frame",
       [&] {
         return HidFacade(0x0001, {"config", "quorlink"});
       },
       true, Concat(Hex("00"), frame)},
      {"SPI report byte shifts the frame",
       [] {
         auto spi = std::make_shared<protocol::channel::SPI>(std::make_shared<transport::SPIChannel>());
         spi->SetProtocol("quorlink");
         return spi;
       },
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = RequestWithoutReserve();
    auto facade = c.make();
    // Twice: a second write must not disturb the frame either.
    for (int write = 0; write < 2; ++write) EXPECT_EQ(facade->Write(request), c.sent);
    if (c.sent) {
      EXPECT_EQ(bus().Written(id_).back().data, Padded(c.expectedHead, 64));
    }

    EXPECT_EQ(request->HeaderByte(0), 0xCC);
    EXPECT_EQ(request->HeaderByte(2), kSequence);
    ASSERT_EQ(request->messages.size(), 1u);
    EXPECT_EQ(request->messages[0].get()[2], 0x21);
    const auto result = request->ParseReply(DeviceReply());
    EXPECT_TRUE(result.success) << result.statusName << ": " << result.message;
    EXPECT_EQ(result.data, Bytes{0x2A});
  }
}

}  // namespace
}  // namespace bexlon::testing
