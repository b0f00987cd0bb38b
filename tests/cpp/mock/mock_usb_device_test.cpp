// A simulated USB bar answered by the mock logic: the same property read
// answers the same through the mock facade directly and through HID
// reports, packets and CRCs on the simulated bus.
#include <gtest/gtest.h>

#include <cstdio>

#include "MockFacadeSupport.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "mock/MockRandom.h"
#include "mock/sim/MockUsbDevice.h"
#include "network/transport/HidChannel.h"
#include "platform/Guid.h"
#include "protocol/channel/Hid.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
namespace usbsim = platform::usb::sim;
using mock::sim::MockUsbDevice;

constexpr std::uint16_t kVendor = 0x5C93;

class MockUsbDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg::SetSleeper([](std::chrono::milliseconds) {});
  }
  void TearDown() override {
    cfg::SetSleeper({});
    device_.reset();
    usbsim::Bus::Instance().UnplugAll();
  }

  // Plugs a bar of `product` answering from `document`; returns its HID
  // facades keyed by protocol.
  void Plug(std::uint16_t productId, const json& document, const device::firmware::Firmware& firmware) {
    platform::Guid container;
    ASSERT_TRUE(platform::CreateGuid(container));
    device_ = MockUsbDevice::Plug(MockUsbDevice::BarSpec(kVendor, productId, L"MOCK0001", container),
                                  std::make_shared<InMemoryMockState>(document), firmware);
    for (const auto& channel : network::transport::GetHidChannelList(container)) {
      auto hid = std::dynamic_pointer_cast<network::transport::HidChannel>(channel);
      ASSERT_TRUE(hid);
      auto facade = std::make_shared<protocol::channel::Hid>(hid);
      if (hid->UsagePage() == MockUsbDevice::kConfigPage) {
        facade->SetProtocol("config");
        config_ = facade;
      } else if (hid->UsagePage() == MockUsbDevice::kQuorlinkPage) {
        facade->SetProtocol("quorlink");
        quorlink_ = facade;
      }
    }
    ASSERT_TRUE(config_ && quorlink_);
  }

  static std::shared_ptr<cmd::Response> Invoke(cfg::Agent& agent, const std::string& name,
                                               const std::vector<int>& values = {}) {
    std::shared_ptr<cmd::Response> response;
    agent.Invoke(name, values, [&](std::shared_ptr<cmd::Response> r) { response = std::move(r); });
    return response;
  }

  std::shared_ptr<MockUsbDevice> device_;
  std::shared_ptr<protocol::channel::Hid> config_;
  std::shared_ptr<protocol::channel::Hid> quorlink_;
};

// What a caller sees of a response.
std::string Summary(const cmd::Response& r) {
  if (r.statusCode != 200) return "failed";
  return std::to_string(static_cast<int>(r.payloadKind)) + " [" + ToHex(r.payload) + "] " + r.stringValue +
         " " + std::to_string(r.numberValue);
}

// The time a "real_time_clock" reply holds, "YYYY-MM-DD hh:mm:ss" (its bytes
// are a little-endian year, then month, day, hour, minute and second), so
// that two readings compare in time order as texts.
std::string ClockText(const std::vector<std::uint8_t>& p) {
  if (p.size() != 7) return "not a clock reading [" + ToHex(p) + "]";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p[0] | p[1] << 8, p[2], p[3], p[4], p[5],
                p[6]);
  return text;
}

struct Road {
  const char* type;
  const char* build;
  std::int32_t product, buildType;
  std::string protocol;
  std::uint16_t productId;
  int compared, succeeded;  // names compared and read successfully, at least
};

TEST_F(MockUsbDeviceTest, ReadsAnswerTheSameDirectlyAndOverTheBus) {
  namespace PT = device::ProductType;
  namespace BT = device::firmware::BuildType;
  const std::vector<Road> roads = {
      {"krn160", "release", PT::KRN160, BT::Release, "config", 0x0002, 27, 27},
      {"krn160", "release", PT::KRN160, BT::Release, "config", 0x0001, 27, 27},
      {"krn160", "release", PT::KRN160, BT::Release, "quorlink", 0x0002, 27, 27},
      // A configuration reply without a value is refused; a QLP one is not.
      {"ZEP_SystemHub", "manufacturing", PT::ZEPSystemHub, BT::Manufacturing, "config", 0x0002, 16, 10},
      {"ZEP_SystemHub", "manufacturing", PT::ZEPSystemHub, BT::Manufacturing, "quorlink", 0x0002, 16, 16},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(std::string(road.type) + " " + road.protocol + " on product " +
                 std::to_string(road.productId));
    auto firmware = std::make_shared<device::firmware::Firmware>();
    firmware->productType = road.product;
    firmware->buildType = road.buildType;
    firmware->major = 2;
    json document = DefaultDocument(road.type, road.build);
    document["state"]["speakerVolume"] = "42";
    document["state"]["microphoneGain"] = 7;
    document["state"]["locationInformation"] = {{"x", 1000}, {"power", -1}};
    Plug(road.productId, document, *firmware);
    const bool qlp = road.protocol == "quorlink";

    // The same report size and channel kind as the HID road.
    auto direct = std::make_shared<InMemoryMock>(std::make_shared<InMemoryMockState>(document),
                                                 std::make_shared<protocol::channel::MemoryChannel>(0, 64));
    direct->SetProtocol(road.protocol);
    direct->SetSupportedCommands(device_->Identifiers().Descriptors());
    cfg::Agent directAgent(firmware->productType);
    directAgent.SetFirmware(firmware);
    directAgent.AddChannel(qlp ? "mock-qlp" : "mock", direct);
    cfg::Agent usbAgent(firmware->productType);
    usbAgent.SetFirmware(firmware);
    usbAgent.AddChannel(qlp ? "hid-qlp" : "hid", qlp ? quorlink_ : config_);

    int compared = 0, succeeded = 0;
    for (const auto& descriptor : device_->Identifiers().Descriptors()) {
      if (!descriptor.readable || device_->Identifiers().Ambiguous().count(descriptor.name)) continue;
      SCOPED_TRACE(descriptor.name);
      mock::SeedMockRandomEngineForTesting(7);
      const auto viaMock = Invoke(directAgent, descriptor.name);
      mock::SeedMockRandomEngineForTesting(7);
      const auto viaBus = Invoke(usbAgent, descriptor.name);
      ASSERT_TRUE(viaMock && viaBus);
      // A reply too long for one 64-byte report cannot travel over HID.
      if (viaMock->payload.size() > (qlp ? 53u : 51u)) continue;
      if (descriptor.name == "real_time_clock" && viaMock->statusCode == 200) {
        // Each read takes the wall clock anew, which may have turned a
        // second (or more, on a busy machine) since the read before: the
        // time over the bus lies between a direct read before it and one
        // after it, and the rest of its answer is the direct one's.
        const auto after = Invoke(directAgent, descriptor.name);
        ASSERT_TRUE(after);
        EXPECT_EQ(viaMock->stringValue, ClockText(viaMock->payload));
        EXPECT_LE(ClockText(viaMock->payload), ClockText(viaBus->payload));
        EXPECT_LE(ClockText(viaBus->payload), ClockText(after->payload));
        cmd::Response expected = *viaMock;
        expected.payload = viaBus->payload;
        expected.stringValue = ClockText(viaBus->payload);
        EXPECT_EQ(Summary(expected), Summary(*viaBus));
      } else {
        EXPECT_EQ(Summary(*viaMock), Summary(*viaBus));
      }
      ++compared;
      if (viaMock->statusCode == 200) ++succeeded;
    }
    EXPECT_GE(compared, road.compared);
    EXPECT_GE(succeeded, road.succeeded);
    device_.reset();
    usbsim::Bus::Instance().UnplugAll();
  }
}

TEST_F(MockUsbDeviceTest, WritesOverTheBusReachTheDocument) {
  device::firmware::Firmware firmware;
  firmware.productType = device::ProductType::KRN160;
  firmware.major = 1;
  firmware.minor = 3;
  Plug(0x0002, DefaultDocument("krn160"), firmware);
  auto shared = std::make_shared<device::firmware::Firmware>(firmware);
  cfg::Agent agent(firmware.productType);
  agent.SetFirmware(shared);
  agent.AddChannel("hid", config_);
  const auto written = Invoke(agent, "microphone_gain", {9});
  ASSERT_TRUE(written);
  EXPECT_EQ(written->statusCode, 200) << written->statusName;
  EXPECT_EQ(device_->State()->Document()["state"]["microphoneGain"], "9");
  EXPECT_EQ(Invoke(agent, "microphone_gain")->numberValue, 9);
}

// Frames the device cannot take get the replies a device gives them.
TEST_F(MockUsbDeviceTest, CorruptAndUnknownFramesAreRefusedOnTheWire) {
  device::firmware::Firmware firmware;
  firmware.productType = device::ProductType::KRN160;
  firmware.major = 2;
  Plug(0x0002, DefaultDocument("krn160"), firmware);

  auto request = std::make_shared<protocol::configuration::Packet>(1, 3, 1, 0x08, 0x7E, 0x7E, nullptr,
                                                                   "no_such", protocol::ValueNames{});
  ASSERT_TRUE(config_->Write(request));
  auto result = request->ParseReply(config_->Read());
  EXPECT_EQ(result.statusName, "ErrorUnrecognizedCategoryOrFunction");

  // Damage the body CRC of a real request.
  auto damaged = std::make_shared<protocol::configuration::Packet>(1, 4, 1, 0x08, 0x7E, 0x7E, nullptr,
                                                                   "no_such", protocol::ValueNames{});
  damaged->wire_->back() ^= 0xFF;
  ASSERT_TRUE(config_->Write(damaged));
  result = damaged->ParseReply(config_->Read());
  EXPECT_EQ(result.statusName, "ErrorCrcData");

  auto qlp = std::make_shared<protocol::quor_link::Packet>(64, 0, 5, 0, 0x7E, 0x7E, nullptr, "no_such",
                                                           protocol::ValueNames{}, false);
  ASSERT_TRUE(quorlink_->Write(qlp));
  result = qlp->ParseReply(quorlink_->Read());
  EXPECT_EQ(result.statusName, "ErrorDeviceError");
  EXPECT_EQ(result.status, 8);
}

}  // namespace
}  // namespace bexlon::testing
