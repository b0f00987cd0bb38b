// Configuration commands N-Z end to end over the simulated USB bus: the
// configuration agent, the real HID channel and facade, the configuration
// packets with their CRCs (a KRN160) and QLP frames (a ZEP hub), answered by
// simulated devices that keep one value per property and check what they
// receive.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "../network/SimBusFixture.h"
#include "ConfigTestSupport.h"
#include "device/configuration/Agent.h"
#include "network/transport/HidChannel.h"
#include "protocol/channel/Hid.h"
#include "protocol/configuration/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
namespace transport = network::transport;
using config_support::Bytes;
using config_support::Crc16;
using config_support::FromHex;

// Simulated devices on a fake USB bus answer real configuration commands here, so a command's
// arguments, packet bytes, reply decoding and response are checked in one pass. Plug puts a device
// on the bus and binds an agent to its HID channel; Run then invokes a command by name, and the
// frame it sends reaches SimulatedProperties::Answer. That decodes the frame, reads or stores a
// value under its category and function, and builds the reply that the agent turns into a
// Response. Values must be stored before the command that reads them, and Plug must come before
// Run.
constexpr std::uint8_t kConfigReport = 0x6A;
constexpr std::size_t kReportSize = 64;

// A device's side of the configuration protocol: one value per (category,
// function); reads answer it, writes store it and are echoed. Frames that
// are not whole, or whose CRCs do not hold, get no answer.
class SimulatedProperties {
 public:
  // The flag picks the frame format for the device's whole life and has to match the usage page
  // given to Plug, or requests would be decoded as the wrong protocol.
  explicit SimulatedProperties(bool quorlink) : quorlink_(quorlink) {}

  // Seeds a value as raw payload bytes, replacing an earlier one under the same key.
  void Store(std::uint8_t category, std::uint8_t function, Bytes value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[{category, function}] = std::move(value);
  }

  std::vector<Bytes> Answer(const sim::Transfer& transfer) {
    Bytes frame = quorlink_ ? AnswerQlp(transfer.data) : AnswerConfig(transfer.data);
    if (frame.empty()) return {};
    // Short frames are zero-padded to the 64-byte report; max keeps a longer one from being cut.
    frame.resize(std::max(frame.size(), kReportSize), 0);
    return {frame};
  }

  int Answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }

 private:
  // Both protocols end up here, so a write is stored first and then looked up like a read, which
  // produces the echo. A property without a value answers a single zero byte. Only requests that
  // passed decoding are counted in answered_.
  Bytes Exchange(std::uint8_t category, std::uint8_t function, bool write, const Bytes& payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++answered_;
    if (write) values_[{category, function}] = payload;
    const auto found = values_.find({category, function});
    return found != values_.end() ? found->second : Bytes{0};
  }

  // Byte 0 is the report id, so the frame proper starts one byte later. In it, bytes 0 to 4 are
  // the header, 5 and 6 the header CRC, and the body starts at 7.
  Bytes AnswerConfig(const Bytes& data) {
    if (data.size() < 2 || data[0] != kConfigReport) return {};
    const Bytes frame(data.begin() + 1, data.end());
    std::shared_ptr<protocol::configuration::Packet> request;
    try {
      request = std::make_shared<protocol::configuration::Packet>(std::make_shared<Bytes>(frame));
    } catch (const std::exception&) {
      return {};
    }
    // The body (category, function, op, payload) ends where its CRC begins.
    const std::size_t end = 5 + std::size_t{request->length};
    // The size test has to stand before the body CRC, since it proves that the body and its two
    // CRC bytes lie inside the frame. With end at 10, at least 12 bytes are needed.
    if (Crc16(frame, 0, 5) != request->headerCrc || frame.size() < end + 2 ||
        Crc16(frame, 7, end) != request->bodyCrc) {
      return {};
    }
    const Bytes payload = request->payload_ ? *request->payload_ : Bytes{};
    const Bytes value = Exchange(request->categoryId_, request->functionId_, request->op_ == '=', payload);
    // The reply keeps the request's version and sequence but swaps destination and source. Its op
    // is '=' for reads and writes alike.
    protocol::configuration::Packet reply(request->version, request->sequence, request->destination,
                                          request->source, request->categoryId_, request->functionId_, '=',
                                          std::make_shared<Bytes>(value), "", {});
    Bytes report{kConfigReport};
    report.insert(report.end(), reply.wire_->begin(), reply.wire_->end());
    return report;
  }

  // Unlike the configuration format, the data is parsed whole, with no report id removed. Only a
  // valid frame with exactly one message is answered.
  Bytes AnswerQlp(const Bytes& data) {
    protocol::quor_link::Packet request(std::make_shared<Bytes>(data));
    if (!request.valid || request.messages.size() != 1) return {};
    const std::uint8_t* message = request.messages[0].get();
    const std::size_t n = protocol::quor_link::Packet::MessageLength(request.messages[0]);
    // Bit 0x40 of the first message byte marks a read; without it the payload, which starts after
    // four message bytes, is stored.
    const bool read = (message[0] & 0x40) != 0;
    const Bytes payload(message + 4, message + 4 + n);
    const Bytes value = Exchange(message[2], message[3], !read, payload);
    protocol::quor_link::Packet reply(kReportSize, request.HeaderByte(1), 0, request.HeaderByte(2),
                                      message[2], message[3], std::make_shared<Bytes>(value), "", {}, true);
    return *reply.wire_;
  }

  const bool quorlink_;
  // Guards values_ and answered_, so the bus side and the test may use them from different
  // threads.
  std::mutex mutex_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> values_;
  int answered_ = 0;
};

class ConfigNzOverUsb : public SimBusTest {
 protected:
  // Plugs a device with one HID collection answered by `properties` and
  // binds an agent for `firmware` to its facade.
  void Plug(std::uint16_t productId, std::uint16_t usagePage,
            const std::shared_ptr<SimulatedProperties>& properties,
            std::shared_ptr<device::firmware::Firmware> firmware) {
    const auto container = NewContainer();
    // The handler holds its own shared_ptr, so the properties live as long as the bus keeps it.
    bus().Plug(Spec(container, productId, {{usagePage, 1, {}}}),
               [properties](const sim::Transfer& t) { return properties->Answer(t); });
    auto channel =
        std::dynamic_pointer_cast<transport::HidChannel>(transport::GetHidChannelList(container).at(0));
    // ASSERT_TRUE returns from the enclosing function, which therefore has to return void.
    ASSERT_TRUE(channel);
    auto facade = std::make_shared<protocol::channel::Hid>(channel);
    const bool quorlink = usagePage == kQlpPage;
    facade->SetProtocol(quorlink ? "quorlink" : "config");
    agent_ = std::make_unique<cfg::Agent>(firmware->productType);
    agent_->SetFirmware(firmware);
    agent_->AddChannel(quorlink ? "hid-qlp" : "hid", facade);
  }

  std::shared_ptr<cmd::Response> Run(const std::string& name, const std::vector<int>& values = {}) {
    std::shared_ptr<cmd::Response> response;
    agent_->Invoke(name, values, [&response](std::shared_ptr<cmd::Response> r) { response = std::move(r); });
    EXPECT_TRUE(response) << name;
    if (response) {
      EXPECT_EQ(response->statusCode, 200)
          << name << ": " << response->statusName << " " << response->details;
    }
    return response ? response : cmd::MakeResponse("ErrorTransport");
  }

  std::unique_ptr<cfg::Agent> agent_;
};

TEST_F(ConfigNzOverUsb, PropertiesOfASimulatedKrn160) {
  auto bar = std::make_shared<SimulatedProperties>(false);
  bar->Store(0x08, 0x20, {0x21});  // speaker_volume
  // Nine big-endian 32-bit integers and one byte: FFFFF830 is -2000, 000008CA is 2250, and
  // FFFFFF38, the eighth, is -200. The negative ones prove that the sign survives decoding.
  bar->Store(0x08, 0x17,
             FromHex("FFFFF830 000008CA 00000000 00000FA0 000002EE 00000820 00000064 FFFFFF38 "
                     "000003E8 03"));  // room_dimensions_internal
  Plug(0x0003, kConfigPage, bar, config_support::Firmware(device::ProductType::KRN160, 0, 2, 0, 0));

  EXPECT_EQ(Run("speaker_volume")->numberValue, 0x21);

  const auto room = Run("room_dimensions_internal");
  EXPECT_EQ(room->payloadKind, cmd::PayloadKind::RoomDimensions);
  const auto& d = room->roomDimensions;
  EXPECT_EQ(std::make_tuple(d.x_limit_left, d.x_limit_right, d.y_limit_far, d.bar1_y, d.bar1_z,
                            d.bar1_to_bar0_orientation),
            std::make_tuple(-2000, 2250, 4000, -200, 1000, std::uint8_t{3}));

  // A negative gain goes out in two's complement and reads back as written.
  Run("zone_exclusion_min_gain", {-12});
  EXPECT_EQ(Run("zone_exclusion_min_gain")->numberValue, -12);
  // Two reads, then a write and its read-back: four exchanges, so a retry would show up as a
  // higher count.
  EXPECT_EQ(bar->Answered(), 4);
}

TEST_F(ConfigNzOverUsb, PropertiesOfASimulatedZepHub) {
  auto hub = std::make_shared<SimulatedProperties>(true);
  // The spaces are deliberate: the response is expected without them.
  const std::string serial = "BAR0 SN 0000042";
  hub->Store(0x09, 0x01, Bytes(serial.begin(), serial.end()));  // ZEP_AudioBar_0
  const std::string identity = "HUB-0123456789AB";
  // Two leading bytes precede the identity, which the expected text shows after a label.
  Bytes discover{0x01, 0x01};
  discover.insert(discover.end(), identity.begin(), identity.end());
  hub->Store(0x00, 0x08, discover);  // qlp_discover
  Plug(0x0004, kQlpPage, hub, config_support::Firmware(device::ProductType::ZEPSystemHub, 0, 1, 0, 0));

  const auto slot = Run("ZEP_AudioBar_0");
  EXPECT_EQ(slot->payloadKind, cmd::PayloadKind::String);
  EXPECT_EQ(slot->stringValue, "BAR0SN0000042");
  EXPECT_EQ(Run("ZEP_MicPod_1")->stringValue, "") << "an empty slot answers one zero byte";
  EXPECT_EQ(Run("qlp_discover")->stringValue, "ZEP_SystemHub-Release: HUB-0123456789AB");

  // Single-digit month and day show that the text is padded to two digits.
  Run("real_time_clock", {2024, 3, 5, 13, 45, 59});
  EXPECT_EQ(Run("real_time_clock")->stringValue, "2024-03-05 13:45:59");
  // Three reads, the clock write and its read-back.
  EXPECT_EQ(hub->Answered(), 5);
}

}  // namespace
}  // namespace bexlon::testing
