// The mock channel facade: requests applied to the document, replies of
// every protocol, the state brackets and the firmware-load simulation.
#include <gtest/gtest.h>

#include "MockConnectionSupport.h"
#include "MockFacadeSupport.h"
#include "MockFileSupport.h"
#include "Utilities/KitError.h"
#include "Utilities/logging/Diagnostics.h"
#include "device/camera/CameraCommands.h"
#include "protocol/camera/Packets.h"
#include "protocol/file_transfer/Packet.h"
#include "protocol/firmware_load/Packets.h"
#include "protocol/firmware_version/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {
namespace {

using protocol::ValueNames;
using protocol::channel::GetMockUsbSpeed;
using protocol::channel::Mock;
using protocol::channel::MockAutoClose;
namespace packets = protocol;

// Collects diagnostic lines for the life of the fixture.
class MockFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = utilities::logging::SetDiagnosticSink([this](std::string_view text) { lines_ += text; });
  }
  void TearDown() override { utilities::logging::SetDiagnosticSink(previous_); }
  std::string lines_;

 private:
  utilities::logging::DiagnosticSink previous_;
};

std::shared_ptr<packets::quor_link::Packet> QlpRequest(const std::string& name, std::uint8_t sequence,
                                                       const Bytes& payload = {}) {
  return std::make_shared<packets::quor_link::Packet>(
      64, 0, sequence, 0, 0x10, 0x20, std::make_shared<Bytes>(payload), name, ValueNames{}, false);
}

std::shared_ptr<packets::firmware_load::CommandPacket> LoadCommand(std::uint16_t word) {
  Bytes frame{0x01, static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word), 0, 0, 0, 0};
  return std::make_shared<packets::firmware_load::CommandPacket>(std::make_shared<Bytes>(frame), false);
}

Bytes ReplyPayload(const std::shared_ptr<packets::Packet>& reply) {
  return reply && reply->payload_ ? *reply->payload_ : Bytes{};
}

// ----------------------------------------------------------------- replies

TEST_F(MockFacadeTest, StateThatCannotOpenAnswersFourteenOnesThatNoCheckAccepts) {
  for (const char* protocol : {"config", "quorlink", "fw-load", "fw-version"}) {
    SCOPED_TRACE(protocol);
    auto mock = MakeMock(json{{"type", "krn160"}}, protocol);
    mock->failOpen = true;
    auto request = ConfigRequest("speaker_volume");
    // A property request needs the state; the firmware protocols take the
    // request without it.
    const bool property = std::string(protocol) == "config" || std::string(protocol) == "quorlink";
    EXPECT_EQ(mock->Write(request), !property);
    const auto reply = mock->Read();
    ASSERT_TRUE(std::dynamic_pointer_cast<packets::configuration::Packet>(reply));
    EXPECT_EQ(*reply->wire_, Bytes(14, 0x01));
    EXPECT_FALSE(request->ParseReply(reply).success);
    EXPECT_EQ(mock->closes, 0);
  }
}

TEST_F(MockFacadeTest, ConfigurationReplyAnswersTheRequestAndPassesItsCheck) {
  auto mock = MakeMock(json::parse(R"({"type":"krn160","state":{"speakerVolume":"42"}})"));
  auto request = ConfigRequest("speaker_volume");
  ASSERT_TRUE(mock->Write(request));
  const auto reply = std::dynamic_pointer_cast<packets::configuration::Packet>(mock->Read());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->source, 4);
  EXPECT_EQ(reply->destination, 1);
  EXPECT_EQ(reply->sequence, 7);
  const auto result = request->ParseReply(reply);
  EXPECT_TRUE(result.success) << result.statusName;
  EXPECT_EQ(result.data, Bytes{0x2A});
  // A second Read answers the same request again; nothing was saved.
  EXPECT_EQ(ReplyPayload(mock->Read()), Bytes{0x2A});
  EXPECT_EQ(mock->saves, 0);
  EXPECT_EQ(mock->opens, mock->closes - 2);  // two extra closes while building replies
}

TEST_F(MockFacadeTest, QlpRepliesCountTheirOwnSequenceAndSkipZero) {
  auto mock = MakeMock(json::parse(R"({"type":"ZEP_SystemHub","state":{"speakerVolume":"5"}})"), "quorlink");
  auto request = QlpRequest("speaker_volume", 9);
  ASSERT_TRUE(mock->Write(request));
  for (int expected : {1, 2}) {
    const auto reply = std::dynamic_pointer_cast<packets::quor_link::Packet>(mock->Read());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->HeaderByte(2), expected);
    EXPECT_EQ(reply->HeaderByte(3), 9);
    const auto result = request->ParseReply(reply);
    EXPECT_TRUE(result.success) << result.statusName;
    EXPECT_EQ(result.data, Bytes{5});
  }
  for (int i = 3; i <= 255; ++i) mock->Read();
  EXPECT_EQ(mock->ReplySequence(), 255);
  const auto wrapped = std::dynamic_pointer_cast<packets::quor_link::Packet>(mock->Read());
  EXPECT_EQ(wrapped->HeaderByte(2), 1);
}

TEST_F(MockFacadeTest, SpecialPropertyReplies) {
  auto mock = MakeMock(json::parse(R"({"type":"krn160","state":{"voiceAmplification":"Off",
      "voiceAmplificationAuxIn":"3","rpiLedState":{}}})"));
  ASSERT_TRUE(mock->Write(ConfigRequest("voice_amplification_aux_in")));
  EXPECT_EQ(ReplyPayload(mock->Read()), Bytes{0x00});
  // A written LED state is answered with the request's own bytes.
  ASSERT_TRUE(mock->Write(ConfigRequest("rpi_led_state", {0x00, 0x02, 0x03})));
  EXPECT_EQ(ReplyPayload(mock->Read()), (Bytes{0x00, 0x02, 0x03}));
  // Audio-stream requests are answered by Read alone; this back end has none.
  ASSERT_TRUE(mock->Write(ConfigRequest("output_audio_stream_subscribe", Bytes(16, 1))));
  EXPECT_TRUE(ReplyPayload(mock->Read()).empty());
}

TEST_F(MockFacadeTest, CameraRequestsGetASuccessfulRecord) {
  auto mock = MakeMock(json::parse(R"({"type":"vyc70","serialNumber":"C1","state":{"zoomValue":"2"}})"));
  auto request = std::make_shared<packets::camera::Packet>(6, 1, 0, '?', nullptr, "camera_serial_number",
                                                           ValueNames{}, nullptr);
  ASSERT_TRUE(mock->Write(request));
  const auto result = request->ParseReply(mock->Read());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.data, (Bytes{'C', '1'}));
}

TEST_F(MockFacadeTest, TrackingValuesReadBackAsWritten) {
  // Each tracking property is written as the 8-byte tracking record with
  // only its own byte set, and read back as that one byte.
  const struct {
    const char* name;
    std::size_t element;
    std::uint8_t value;
  } cases[] = {{"tracking_mode", 2, 2},
               {"tracking_mode", 2, 1},
               {"tracking_area", 1, 2},
               {"tracking_retain_seconds", 0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
    auto mock = MakeMock(json::parse(R"({"type":"vyc70","state":{"trackingMode":"Mode1","trackingArea":"Full",
        "trackingRetainSeconds":"3"}})"));
    const ValueNames names = device::camera::FindCameraCommandRow(c.name)->names;
    auto record = std::make_shared<Bytes>(8, 0);
    (*record)[c.element] = c.value;
    ASSERT_TRUE(mock->Write(
        std::make_shared<packets::camera::Packet>(25, 5, 0, '=', nullptr, c.name, names, record)));
    mock->Read();
    auto read = std::make_shared<packets::camera::Packet>(25, 5, 0, '?', nullptr, c.name, names, nullptr);
    ASSERT_TRUE(mock->Write(read));
    const auto result = read->ParseReply(mock->Read());
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.data, Bytes{c.value});
  }
}

TEST_F(MockFacadeTest, UnanswerableReadsFailWithTransportStatus) {
  auto mock = MakeMock(json{{"type", "krn160"}});
  try {
    mock->Read();
    FAIL() << "a read without a request";
  } catch (const utilities::KitError& e) {
    EXPECT_EQ(e.statusName(), "ErrorTransport");
  }
  EXPECT_FALSE(mock->Write(std::make_shared<packets::firmware_version::Packet>(nullptr)));
  EXPECT_THROW(mock->Read(), utilities::KitError);  // a packet class the property road does not answer
  mock->SetProtocol("loopback");
  EXPECT_FALSE(mock->Write(ConfigRequest("speaker_volume")));
  EXPECT_THROW(mock->Read(), utilities::KitError);
  // A state text that is not a number fails the read, not the process; the
  // error repeats the text escaped and bounded.
  const std::string longValue = "loud\n" + std::string(100000, 'x');
  const std::vector<std::pair<std::string, std::string>> badValues = {
      {"loud", "mock device: the reply cannot be built: the state value \"loud\" is not a number"},
      {"99999999999",
       "mock device: the reply cannot be built: the state value \"99999999999\" is out of range"},
      {longValue, "mock device: the reply cannot be built: the state value \"loud\\n" +
                      std::string(506, 'x') + "... (99494 more bytes)\" is not a number"},
  };
  for (const auto& [value, message] : badValues) {
    auto bad = MakeMock(json{{"type", "krn160"}, {"state", {{"speakerVolume", value}}}});
    ASSERT_TRUE(bad->Write(ConfigRequest("speaker_volume")));
    try {
      bad->Read();
      ADD_FAILURE() << "a reply from " << value.substr(0, 20);
    } catch (const utilities::KitError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(bad->opens, bad->closes);
  }
}

TEST_F(MockFacadeTest, FirmwareLoadStatusBytes) {
  auto mock = MakeMock(json{{"type", "krn160"}}, "fw-load");
  const std::vector<std::pair<std::uint16_t, std::uint8_t>> fixed = {
      {0x0000, 1}, {0x0500, 1}, {0x0100, 2}, {0x0400, 0}, {0x0300, 0}};
  for (const auto& [word, status] : fixed) {
    ASSERT_TRUE(mock->Write(LoadCommand(word)));
    const auto reply = std::dynamic_pointer_cast<packets::firmware_load::ReplyPacket>(mock->Read());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, status) << std::hex << word;
  }
  packets::channel::Mock::SetFirmwareProgressCounterForTesting(1);
  ASSERT_TRUE(mock->Write(LoadCommand(0x0200)));
  for (int poll = 1; poll <= 30; ++poll) {
    const auto reply = std::dynamic_pointer_cast<packets::firmware_load::ReplyPacket>(mock->Read());
    EXPECT_EQ(reply->code, poll % 15 == 0 ? 3 : 0xFF) << poll;
  }
  EXPECT_EQ(packets::channel::Mock::FirmwareProgressCounter(), 31);
}

TEST_F(MockFacadeTest, CameraFirmwareProgress) {
  auto mock = MakeMock(json{{"type", "vyc70"}}, "fw-load");
  auto poll = std::make_shared<packets::camera::FirmwarePacket>(0, 3);
  packets::channel::Mock::SetFirmwareProgressCounterForTesting(1);
  ASSERT_TRUE(mock->Write(poll));
  for (int expected : {0, 0, 0, 1, 1}) {
    const auto reply = mock->Read();
    EXPECT_EQ(reply, poll);  // the request carries its own answer
    const auto result = poll->ParseReply(reply);
    EXPECT_TRUE(result.retry);
    EXPECT_EQ(result.retryDelayMs, 10u);
    EXPECT_EQ(result.data, Bytes{static_cast<std::uint8_t>(expected)});
  }
  packets::channel::Mock::SetFirmwareProgressCounterForTesting(500);
  EXPECT_TRUE(poll->ParseReply(mock->Read()).success);
  EXPECT_FALSE(poll->ParseReply(mock->Read()).success);
  // Another camera function has no reply.
  ASSERT_TRUE(mock->Write(std::make_shared<packets::camera::FirmwarePacket>(0, 4)));
  EXPECT_THROW(mock->Read(), utilities::KitError);
}

TEST_F(MockFacadeTest, FirmwareVersionByProductType) {
  struct Case {
    const char* type;
    const char* version;
    const char* bytes;
    bool camera;
  };
  const std::vector<Case> cases = {
      {"krn150", "2.10.300", "00 02 0A 00 2C", false},
      {"dual-krn", "2.10.300", "00 02 0A 00 2C", false},
      {"", "2.10.300", "00 02 0A 00 2C", false},
      {"krn160", "2.10.300", "02 0A 00 00 01 2C", false},
      {"krn190", "2.10.300", "02 0A 00 00 01 2C", false},
      {"krn120", "2.10.300", "02 0A 00 00 01 2C", false},
      {"ZEP_MicPod", "2.10.300", "02 0A 00 00 01 2C", false},
      {"krn160", "", "00 00 00 00 00 00", false},
      {"krn160", "3", "03 00 00 00 00 00", false},
      {"krn160", " 1.-1.7beta", "01 FF 00 00 00 07", false},
      {"other", "2.10.300", "", false},
      {"vyc70", "2.10.300", "02 0A 2C", true},
      {"generic-uvc", "2.10.300", "00 00 00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.version);
    json document = {{"state", {{"firmwareVersion", c.version}}}, {"dynamicProperties", json::object()}};
    if (*c.type != '\0') document["type"] = c.type;
    auto mock = MakeMock(document, "fw-version");
    ASSERT_TRUE(mock->Write(std::make_shared<packets::firmware_version::Packet>(nullptr)));
    const auto reply = mock->Read();
    if (c.camera) {
      const auto camera = std::dynamic_pointer_cast<packets::camera::Packet>(reply);
      ASSERT_TRUE(camera);
      EXPECT_TRUE(camera->reply_.success);
      EXPECT_EQ(camera->reply_.status, 200);
      EXPECT_EQ(ToHex(camera->reply_.data), c.bytes);
      continue;
    }
    const auto version = std::dynamic_pointer_cast<packets::firmware_version::Packet>(reply);
    ASSERT_TRUE(version);
    EXPECT_EQ(ToHex(*version->bytes), c.bytes);
  }
  auto bad = MakeMock(json::parse(R"({"type":"krn160","state":{"firmwareVersion":"x.1.2"}})"), "fw-version");
  EXPECT_THROW(bad->Read(), utilities::KitError);
}

TEST_F(MockFacadeTest, FirmwareVersionRestoresMissingTemplatesAndSavesThem) {
  json document = DefaultDocument("krn160");
  document.erase("dynamicProperties");
  auto mock = MakeMock(document, "fw-version");
  mock->Read();
  EXPECT_EQ(mock->saves, 1);
  EXPECT_TRUE(mock->State()->Document().contains("dynamicProperties"));
  mock->Read();
  EXPECT_EQ(mock->saves, 1);
}

TEST_F(MockFacadeTest, FileTransferRequestsAreAccepted) {
  auto mock = MakeMock(json{{"type", "krn150"}}, "file-transfer");
  auto status = std::make_shared<packets::file_transfer::Packet>(3, 0, 0x0A, 0, nullptr);
  ASSERT_TRUE(mock->Write(status));
  auto result = status->ParseReply(mock->Read());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.statusName, "Idle");
  for (std::uint16_t p1 : {0x0100, 0x0200, 0x0700}) {
    auto open = std::make_shared<packets::file_transfer::Packet>(1, p1, 0x0A, 0, nullptr);
    ASSERT_TRUE(mock->Write(open));
    EXPECT_TRUE(open->ParseReply(mock->Read()).success) << p1;
  }
}

TEST_F(MockFacadeTest, AudioStreamInIsReadOnly) {
  auto mock = MakeMock(json{{"type", "krn160"}}, "audio-stream-in");
  EXPECT_FALSE(mock->Write(QlpRequest("x", 1)));
  const auto reply = std::dynamic_pointer_cast<packets::quor_link::Packet>(mock->Read());
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->valid);
}

// ----------------------------------------------------------------- requests

// One request on a krn160 default document: the result, and whether the
// document was saved.
struct Exchange {
  bool accepted;
  json document;
  int saves;
};

Exchange Apply(json document, const std::string& name, const Bytes& payload = {}, ValueNames names = {},
               std::vector<device::command::CommandDescriptor> supported = {}) {
  auto mock = MakeMock(std::move(document));
  mock->SetSupportedCommands(std::move(supported));
  auto request = ConfigRequest(name, payload, std::move(names));
  const bool accepted = mock->Write(request);
  return {accepted, mock->State()->Document(), mock->saves};
}

TEST_F(MockFacadeTest, MissingValueIsRestoredFromTheDefaultsAndSaved) {
  json document = DefaultDocument("krn160");
  const json speakerVolume = document["state"]["speakerVolume"];
  document["state"].erase("speakerVolume");
  const Exchange read = Apply(document, "speaker_volume");
  EXPECT_TRUE(read.accepted);
  EXPECT_EQ(read.saves, 1);
  EXPECT_EQ(read.document["state"]["speakerVolume"], speakerVolume);
  // Present already: a read saves nothing.
  EXPECT_EQ(Apply(read.document, "speaker_volume").saves, 0);
}

TEST_F(MockFacadeTest, VolumeStepsStayBetweenOneAndHundredAndUnmute) {
  // A volume the document lacks (0 here: a KRN150's file keeps only what
  // was read of it) steps from its default, 10.
  const std::vector<std::tuple<const char*, const char*, int, int>> cases = {
      {"speaker_volume_up", "krn160", 100, 100}, {"speaker_volume_up", "krn160", 7, 8},
      {"speaker_volume_down", "krn160", 1, 1},   {"speaker_volume_down", "krn160", 7, 6},
      {"speaker_volume_up", "krn150", 0, 11},    {"speaker_volume_down", "krn150", 0, 9}};
  for (const auto& [name, type, before, after] : cases) {
    for (const Bytes& payload : {Bytes{}, Bytes{1}}) {
      SCOPED_TRACE(std::string(name) + " " + type + " " + std::to_string(before) +
                   (payload.empty() ? " read" : " set"));
      json document = {{"type", type}, {"state", {{"speakerMute", 1}}}};
      if (before != 0) document["state"]["speakerVolume"] = before;
      const Exchange e = Apply(document, name, payload);
      EXPECT_TRUE(e.accepted);
      EXPECT_EQ(e.document["state"]["speakerVolume"], after);
      EXPECT_EQ(e.document["state"]["speakerMute"], 0);
    }
  }
}

TEST_F(MockFacadeTest, KeysOfRenamedAndIndexedNames) {
  // A set of a bar's info goes to its ordinal object; a camera's serial is the serial.
  Bytes info(28, 0);
  info[3] = 9;
  json document = {{"type", "ZEP_SystemHub"}, {"state", {{"thirdBarInfo", {{"x", 1}}}}}};
  Exchange e = Apply(document, "bar_2_info", info);
  EXPECT_TRUE(e.accepted);
  EXPECT_EQ(e.document["state"]["thirdBarInfo"]["x"], 9);

  document = {{"type", "vyc70"}, {"serialNumber", "OLD"}, {"state", {{"serialNumber", "OLD"}}}};
  e = Apply(document, "camera_serial_number", {'N', 'E', 'W'});
  EXPECT_TRUE(e.accepted);
  EXPECT_EQ(e.document["serialNumber"], "NEW");
  EXPECT_EQ(e.document["state"]["serialNumber"], "NEW");

  document = {{"type", "krn150"}, {"state", {{"boxAddress", "x"}}}};
  e = Apply(document, "new_box_address", {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05});
  EXPECT_TRUE(e.accepted);
  EXPECT_EQ(e.document["state"]["boxAddress"], "aa:01:02:03:04:05");
}

// The default status of a ZEP system of these counts, as a complete mock
// document.
json ZepDocument(const char* type, int hubs, int bars, int pods) {
  const json file = {{"type", type},
                     {"buildType", "release"},
                     {"ZEP_SystemHub_count", hubs},
                     {"ZEP_AudioBar_count", bars},
                     {"ZEP_MicPod_count", pods},
                     {"state", {{"firmwareVersion", "1.10.9"}}}};
  json defaults;
  EXPECT_TRUE(mock::BuildDefaultStatusForMockFile(file, defaults));
  return defaults;
}

TEST_F(MockFacadeTest, ResetsAndActions) {
  // A reset puts the configuration back and keeps who the device is: the
  // identities that the default status of the same document draws anew (a
  // KRN150's bar, a hub's MAC address and board serial number, a ZEP
  // system's parts) too. The component records the default status draws
  // (for a document that holds none, as a taken-up KRN150's) name the
  // identities kept: each pair is a member after the reset and the member
  // of the document whose value it holds.
  const auto withoutRecords = [](json document) {
    document.erase("hardwareComponents");
    return document;
  };
  struct Row {
    const char* name;
    json document;
    std::vector<std::pair<const char*, const char*>> kept;
  };
  const std::vector<Row> rows = {
      {"krn160",
       DefaultDocument("krn160"),
       {{"/serialNumber", "/serialNumber"},
        {"/state/boxAddress", "/state/boxAddress"},
        {"/state/barAddressPrimary", "/state/barAddressPrimary"}}},
      {"krn150",
       DefaultDocument("krn150"),
       {{"/state/boxAddress", "/state/boxAddress"},
        {"/state/barAddressPrimary", "/state/barAddressPrimary"},
        {"/hardwareComponents/1/macAddress", "/hardwareComponents/1/macAddress"}}},
      {"krn150 without records",
       withoutRecords(DefaultDocument("krn150")),
       {{"/state/barAddressPrimary", "/state/barAddressPrimary"},
        {"/hardwareComponents/0/macAddress", "/state/boxAddress"},
        {"/hardwareComponents/1/macAddress", "/state/barAddressPrimary"}}},
      {"ZEP hub",
       DefaultDocument("ZEP_SystemHub"),
       {{"/serialNumber", "/serialNumber"},
        {"/state/macAddress", "/state/macAddress"},
        {"/state/boardSerialNumber", "/state/boardSerialNumber"}}},
      {"ZEP hub without records",
       withoutRecords(ZepDocument("ZEP_SystemHub", 1, 2, 1)),
       {{"/ZEPAudioBar0/serialNumber", "/ZEPAudioBar0/serialNumber"},
        {"/hardwareComponents/0/serialNumber", "/serialNumber"},
        {"/hardwareComponents/1/serialNumber", "/ZEPAudioBar0/serialNumber"},
        {"/hardwareComponents/2/state/macAddress", "/ZEPAudioBar1/state/macAddress"},
        {"/hardwareComponents/3/state/boardSerialNumber", "/ZEPMicPod0/state/boardSerialNumber"},
        {"/hardwareComponents/3/state/serialNumber", "/ZEPMicPod0/state/serialNumber"}}},
      {"lone audio bar without records",
       withoutRecords(ZepDocument("ZEP_AudioBar", 0, 1, 0)),
       {{"/state/macAddress", "/state/macAddress"},
        {"/hardwareComponents/0/serialNumber", "/serialNumber"},
        {"/hardwareComponents/0/state/macAddress", "/state/macAddress"}}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json document = row.document;
    document["state"]["handWritten"] = "3";
    const Exchange reset = Apply(document, "reset_configuration", {1});
    EXPECT_TRUE(reset.accepted);
    EXPECT_EQ(reset.saves, 1);
    EXPECT_FALSE(reset.document["state"].contains("handWritten"));
    for (const auto& [at, named] : row.kept) {
      EXPECT_EQ(reset.document.value(json::json_pointer(at), json()), document.at(json::json_pointer(named)))
          << at;
    }
  }

  const json document = DefaultDocument("krn160");

  const Exchange power = Apply(document, "power_reset", {1});
  EXPECT_TRUE(power.accepted);
  EXPECT_EQ(power.document, document);
}

// The whole document, identity members included, as a reset of a device
// does not: a hand-made document's state serial number goes with the rest,
// so the serial number the device reads is the one it is listed by; on a
// mock file as in memory.
TEST_F(MockFacadeTest, MissingIdentityReturnsTheDeviceToItsDefaults) {
  json defaults = DefaultDocument("krn160");
  defaults.erase("serialNumber");
  defaults["state"]["speakerVolume"] = "3";
  const json handMade = {{"type", "krn160"},
                         {"buildType", "release"},
                         {"state", {{"serialNumber", "HANDMADE"}, {"speakerVolume", "3"}}}};
  const std::vector<std::pair<const char*, json>> documents = {{"defaults", defaults},
                                                               {"hand-made", handMade}};
  for (const auto& [name, document] : documents) {
    for (const bool file : {false, true}) {
      SCOPED_TRACE(std::string(name) + (file ? " file" : " in memory"));
      json after;
      if (file) {
        TempDir dir;
        WriteText(dir / "krn160.json", document.dump());
        auto facade = FacadeOn(dir / "krn160.json");
        facade->SetProtocol("config");
        EXPECT_TRUE(facade->Write(ConfigRequest("serial_number")));
        after = ReadJsonFile(dir / "krn160.json");
      } else {
        const Exchange e = Apply(document, "serial_number");
        EXPECT_TRUE(e.accepted);
        EXPECT_EQ(e.saves, 1);
        after = e.document;
      }
      ASSERT_TRUE(after.contains("serialNumber"));
      EXPECT_EQ(after["state"]["serialNumber"], after["serialNumber"]);
      EXPECT_NE(after["state"]["speakerVolume"], "3");
    }
  }
}

// An identity that the defaults lack too (a KRN150 or dual KRN, whose
// manufacturing build has no defaults, or a build type no defaults are made
// for): the request fails and the document stays as it was.
TEST_F(MockFacadeTest, AnIdentityTheDefaultsLackLeavesTheDocument) {
  for (const char* type : {"krn150", "dual-krn"}) {
    for (const char* build : {"manufacturing", "beta"}) {
      SCOPED_TRACE(std::string(type) + " " + build);
      const json document = {{"type", type}, {"buildType", build}, {"state", {{"firmwareVersion", "2.3.4"}}}};
      const Exchange e = Apply(document, "box_address");
      EXPECT_FALSE(e.accepted);
      EXPECT_EQ(e.document, document);
    }
  }
}

// A reset of the configuration that can change nothing (no defaults are
// made for the document's product and build) fails as a change the store
// could not keep, on a mock file as in memory, and nothing is saved.
TEST_F(MockFacadeTest, AResetThatChangesNothingFails) {
  const struct {
    const char* type;
    const char* build;
    const char* name;
  } rows[] = {{"krn150", "manufacturing", "reset_configuration"}, {"dual-krn", "beta", "restore_defaults"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.build + " " + row.name);
    const json document = {
        {"type", row.type},
        {"buildType", row.build},
        {"state",
         {{"firmwareVersion", "2.3.4"}, {"boxAddress", "aa:bb:cc:dd:ee:01"}, {"speakerVolume", "3"}}}};
    const Exchange e = Apply(document, row.name, {1});
    EXPECT_FALSE(e.accepted);
    EXPECT_EQ(e.saves, 0);
    EXPECT_EQ(e.document, document);

    TempDir dir;
    const std::string text = document.dump();
    WriteText(dir / "bar.json", text);
    auto facade = FacadeOn(dir / "bar.json");
    facade->SetProtocol("config");
    EXPECT_FALSE(facade->Write(ConfigRequest(row.name, {1})));
    EXPECT_EQ(facade->WriteRefusal(), protocol::channel::kMockFileNotSavedText);
    EXPECT_EQ(ReadText(dir / "bar.json"), text);
  }
}

TEST_F(MockFacadeTest, NamesTheStateLacks) {
  const json document = DefaultDocument("krn160");
  // Neither in the state, the defaults nor the supported list: refused.
  EXPECT_FALSE(Apply(document, "speaker_volume_typo").accepted);
  // In the supported list: accepted and saved.
  device::command::CommandDescriptor listed;
  listed.name = "speaker_volume_typo";
  const Exchange e = Apply(document, "speaker_volume_typo", {}, {}, {listed});
  EXPECT_TRUE(e.accepted);
  EXPECT_EQ(e.saves, 1);
  // "fast_calibration" first restores the calibrated second bar.
  json calibrated = document;
  calibrated["state"].erase("calibratedSecondBarInfo");
  calibrated["state"].erase("fastCalibration");
  listed.name = "fast_calibration";
  const Exchange fast = Apply(calibrated, "fast_calibration", {1}, {}, {listed});
  EXPECT_TRUE(fast.accepted);
  EXPECT_EQ(fast.document["state"]["calibratedSecondBarInfo"], document["state"]["calibratedSecondBarInfo"]);
}

// A write the mock takes for a command the state keeps no value for is
// acknowledged with the value written, as every write is; a read of such a
// command still answers nothing.
TEST_F(MockFacadeTest, AcceptedWritesOfNamesTheStateLacksAreAcknowledged) {
  device::command::CommandDescriptor listed;
  listed.name = "fast_calibration";
  for (const char* type : {"krn150", "krn120", "krn160"}) {
    SCOPED_TRACE(type);
    auto mock = MakeMock(DefaultDocument(type));
    mock->SetSupportedCommands({listed});
    auto write = ConfigRequest("fast_calibration", {1});
    ASSERT_TRUE(mock->Write(write));
    const auto written = write->ParseReply(mock->Read());
    EXPECT_TRUE(written.success) << written.statusName;
    EXPECT_EQ(written.data, Bytes{1});
    auto read = ConfigRequest("fast_calibration");
    ASSERT_TRUE(mock->Write(read));
    EXPECT_TRUE(ReplyPayload(mock->Read()).empty());
  }
}

// A device type without defaults: the speed and its mode follow each other.
TEST_F(MockFacadeTest, UsbSpeedFollowsItsMode) {
  json document = {{"type", "other"}, {"state", {{"usbSpeed", 4}}}};
  Exchange e = Apply(document, "usb_speed_mode");
  EXPECT_TRUE(e.accepted);
  EXPECT_EQ(e.saves, 1);
  EXPECT_EQ(e.document["state"]["usbSpeedMode"], 3);
  document = {{"type", "other"}, {"state", {{"usbSpeedMode", 1}}}};
  e = Apply(document, "usb_speed");
  EXPECT_TRUE(e.accepted);
  EXPECT_EQ(e.document["state"]["usbSpeed"], 2);
  // Neither: both come from the defaults of a known type.
  e = Apply(json{{"type", "krn160"}, {"state", json::object()}}, "usb_speed");
  EXPECT_TRUE(e.accepted);
  EXPECT_EQ(e.document["state"]["usbSpeed"], 3);
}

TEST_F(MockFacadeTest, ZoningEntriesAreWrittenOnlyInConfigMode) {
  json document = {{"type", "krn190"},
                   {"state", {{"zoning", {{"zoningControlMode", "Config"}, {"zoneEnableFlags", "0x1"}}}}}};
  Exchange e = Apply(document, "zone_enable", {3, 1});
  EXPECT_TRUE(e.accepted);
  EXPECT_EQ(e.document["state"]["zoning"]["zoneEnableFlags"], "0x0000000000000009");
  EXPECT_EQ(e.document["state"]["zoning"]["zoningControlMode"], "Disable");
  document["state"]["zoning"]["zoningControlMode"] = "Auto";
  e = Apply(document, "zone_enable", {3, 1});
  EXPECT_TRUE(e.accepted);
  EXPECT_EQ(e.document["state"]["zoning"]["zoneEnableFlags"], "0x1");
}

TEST_F(MockFacadeTest, PayloadTooShortIsRefusedAndNothingIsSaved) {
  json document = {{"type", "ZEP_SystemHub"}, {"state", {{"thirdBarInfo", {{"x", 1}}}}}};
  const Exchange e = Apply(document, "bar_2_info", Bytes(10, 7));
  EXPECT_FALSE(e.accepted);
  EXPECT_EQ(e.saves, 0);
  EXPECT_EQ(e.document, document);
  EXPECT_NE(lines_.find("10 bytes"), std::string::npos) << lines_;
}

// A value the document cannot hold where the decoder stores it (a member on
// the way that is not an object) fails the write; nothing is saved.
TEST_F(MockFacadeTest, WriteTheDocumentCannotHoldIsRefused) {
  const std::vector<std::tuple<const char*, const char*, Bytes>> cases = {
      {R"({"type":"ZEP_SystemHub","state":{"thirdBarInfo":5}})", "bar_2_info", Bytes(28, 1)},
      {R"({"type":"krn160","state":{"ledLevel":"x"}})", "led_level", Bytes{5, 1, 2, 3, 4}},
      {R"({"type":"krn160","state":{"rpiLedState":7}})", "rpi_led_state", Bytes{1, 2, 3}},
      {R"({"type":"krn160","state":{"microphoneEq":"x"}})", "microphone_eq_segment0", Bytes{4, 0}},
      {R"({"type":"krn190","state":{"zoning":{"zoningControlMode":"Config","zoneDefinitionIndex2":5}}})",
       "zone_definition_index2", Bytes(51, 0)},
  };
  for (const auto& [text, name, payload] : cases) {
    SCOPED_TRACE(name);
    const json document = json::parse(text);
    const Exchange e = Apply(document, name, payload);
    EXPECT_FALSE(e.accepted);
    EXPECT_EQ(e.saves, 0);
    EXPECT_EQ(e.document, document);
  }
}

TEST_F(MockFacadeTest, LocationReadRestoresTheTemplates) {
  json document = DefaultDocument("krn160");
  document.erase("dynamicProperties");
  document["state"].erase("locationInformation");
  const Exchange e = Apply(document, "location_information");
  EXPECT_TRUE(e.accepted);
  EXPECT_TRUE(e.document.contains("dynamicProperties"));
}

TEST_F(MockFacadeTest, MissingTemplateIsCopiedFromTheDefaultsOnRead) {
  json document = DefaultDocument("krn160");
  document["dynamicProperties"] = {{"/xrt60", {"randomRange", 7, 7}}};
  auto mock = MakeMock(document);
  ASSERT_TRUE(mock->Write(ConfigRequest("rt60")));
  const int saves = mock->saves;
  EXPECT_FALSE(ReplyPayload(mock->Read()).empty());
  EXPECT_EQ(mock->saves, saves + 1);
  EXPECT_TRUE(mock->State()->Document()["dynamicProperties"].contains("/rt60"));
}

TEST_F(MockFacadeTest, MicrophoneEqualiserSegmentsAreStoredAsText) {
  const Exchange e = Apply(json{{"type", "krn160"}}, "microphone_eq_segment2", {0x04, 0x00, 0x12, 0x34});
  EXPECT_TRUE(e.accepted);
  EXPECT_EQ(e.document["state"]["microphoneEq"]["segment2"], "0x0400,0x1234");
}

// ----------------------------------------------------------------- firmware load end

TEST_F(MockFacadeTest, LoadEndStoresOnlyAGivenVersionAndReboots) {
  const json document = json::parse(R"({"type":"krn160","state":{"firmwareVersion":"1.2.3"}})");
  // Nobody said which version was loaded: the document keeps its own.
  auto mock = MakeMock(document, "fw-load");
  EXPECT_TRUE(mock->Write(LoadCommand(0x0300)));
  EXPECT_EQ(mock->reboots, 1);
  EXPECT_EQ(mock->saves, 0);
  EXPECT_EQ(mock->State()->Document(), document);

  mock->SetLoadedFirmwareVersion("2.0.1");
  EXPECT_TRUE(mock->Write(LoadCommand(0x0300)));
  EXPECT_EQ(mock->reboots, 2);
  EXPECT_EQ(mock->State()->Document()["state"]["firmwareVersion"], "2.0.1");

  // The camera's reset does the same. A state that cannot open still
  // reboots; it fails the reset when a loaded version was to be kept.
  auto camera = MakeMock(json{{"type", "vyc70"}}, "fw-load");
  camera->failOpen = true;
  EXPECT_TRUE(camera->Write(std::make_shared<packets::camera::FirmwarePacket>(0, 2)));
  EXPECT_EQ(camera->reboots, 1);
  camera->SetLoadedFirmwareVersion("9.9.9");
  EXPECT_FALSE(camera->Write(std::make_shared<packets::camera::FirmwarePacket>(0, 2)));
  EXPECT_EQ(camera->reboots, 2);
  EXPECT_FALSE(camera->State()->Document().contains("state"));
  // Other load commands change nothing.
  EXPECT_TRUE(mock->Write(LoadCommand(0x0200)));
  EXPECT_EQ(mock->reboots, 2);
  // A fw-version request changes nothing either.
  auto version = MakeMock(document, "fw-version");
  EXPECT_TRUE(version->Write(LoadCommand(0x0300)));
  EXPECT_EQ(version->reboots, 0);
}

// A mock whose restart does not go ahead while `refusal` is set.
class RefusingMock : public CountingMock {
 public:
  using CountingMock::CountingMock;
  std::string Reboot() override {
    if (refusal.empty()) return CountingMock::Reboot();
    ++reboots;
    return refusal;
  }
  std::string refusal;
};

// Why a reset restarted nothing is told by its facade for that write alone:
// a later write on the thread, a reset whose restart went ahead (also one
// whose loaded version was not kept, which fails the write), clears it, and
// another facade has none. A restart is told to the innermost watch that
// lives on the thread when it begins: once a watch's scope has ended, the
// next restart is the one around it.
TEST_F(MockFacadeTest, ARestartIsToldOnlyToItsOwnWriteAndItsOwnWatch) {
  auto mock = std::make_shared<RefusingMock>(std::make_shared<InMemoryMockState>(
      json::parse(R"({"type":"krn160","state":{"firmwareVersion":"1.2.3"}})")));
  mock->SetProtocol("fw-load");
  const auto other = MakeMock(json{{"type", "krn160"}}, "fw-load");
  mock->refusal = "kept aside";
  EXPECT_FALSE(mock->Write(LoadCommand(0x0300)));
  EXPECT_EQ(mock->RestartRefusal(), "kept aside");
  EXPECT_EQ(other->RestartRefusal(), "");
  EXPECT_TRUE(mock->Write(LoadCommand(0x0200)));
  EXPECT_EQ(mock->RestartRefusal(), "");
  EXPECT_FALSE(mock->Write(LoadCommand(0x0300)));
  mock->refusal.clear();
  mock->SetLoadedFirmwareVersion("2.0.0");
  mock->failOpen = true;
  EXPECT_FALSE(mock->Write(LoadCommand(0x0300)));
  EXPECT_EQ(mock->reboots, 3);
  EXPECT_EQ(mock->RestartRefusal(), "");
  mock->failOpen = false;

  int outer = 0, inner = 0;
  const Mock::RestartWatch around([&outer] { ++outer; });
  {
    const Mock::RestartWatch reset([&inner] { ++inner; });
    EXPECT_TRUE(mock->Write(LoadCommand(0x0300)));
  }
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(outer, 0);
  EXPECT_TRUE(mock->Write(LoadCommand(0x0300)));
  EXPECT_EQ(outer, 1);
  EXPECT_EQ(inner, 1);
}

// ----------------------------------------------------------------- brackets

TEST_F(MockFacadeTest, GuardClosesOnlyWhatItOpened) {
  auto mock = MakeMock(json{{"type", "krn160"}});
  {
    auto guard = std::make_shared<MockAutoClose>(mock.get(), false);
    EXPECT_TRUE(guard->IsOpen());
    guard->SetSave(true);
  }
  EXPECT_EQ(mock->closes, 1);
  EXPECT_EQ(mock->saves, 1);
  mock->failOpen = true;
  { auto guard = std::make_shared<MockAutoClose>(mock.get(), true); }
  { auto guard = std::make_shared<MockAutoClose>(nullptr, true); }
  EXPECT_EQ(mock->closes, 1);
  EXPECT_EQ(mock->opens, 2);
}

TEST_F(MockFacadeTest, UsbSpeedOfAMock) {
  auto mock = MakeMock(json::parse(R"({"type":"krn160","state":{"usbSpeed":3}})"));
  EXPECT_EQ(GetMockUsbSpeed(*mock), 3);
  EXPECT_EQ(mock->saves, 0);

  json document = DefaultDocument("krn160");
  document["state"].erase("usbSpeed");
  document["state"].erase("usbSpeedMode");
  auto restored = MakeMock(document);
  EXPECT_EQ(GetMockUsbSpeed(*restored), 3);
  EXPECT_EQ(restored->saves, 1);
  EXPECT_EQ(restored->State()->Document()["state"]["usbSpeed"], 3);
  EXPECT_TRUE(restored->State()->Document()["state"].contains("usbSpeedMode"));
  // The reading bracket was closed before the saving one opened.
  EXPECT_EQ(restored->opens, 2);
  EXPECT_EQ(restored->closes, 2);

  // A state that cannot open answers from what the facade last held.
  restored->failOpen = true;
  EXPECT_EQ(GetMockUsbSpeed(*restored), 3);
  EXPECT_EQ(restored->saves, 1);
}

}  // namespace
}  // namespace bexlon::testing
