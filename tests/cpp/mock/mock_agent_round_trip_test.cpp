// Properties through the configuration agent onto an in-memory mock: a
// written value reads back the same, and every payload kind the landed
// commands decode comes out of a document value.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "MockFacadeSupport.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "mock/MockRandom.h"
#include "mock/sim/MockUsbDevice.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
using cmd::PayloadKind;
using device::firmware::Firmware;

// These numbers go into the firmware's productType and buildType, while the same row names the
// device and build again as text for DefaultDocument. The two must agree, so change them together:
// K160 goes with "krn160", HUB with "ZEP_SystemHub", MFG with "manufacturing".
constexpr std::int32_t K150 = 1, K160 = 2, HUB = 5, BAR = 6;
constexpr std::int32_t REL = 0, MFG = 2;

// A mock whose back end also serves audio streams (as the mock server does).
class StreamingMock : public InMemoryMock {
 public:
  using InMemoryMock::InMemoryMock;
  // Keeps the request's bytes, a null request as none, and gives one fixed reply whatever was
  // asked. Its first four bytes, low byte first, make the 7 expected in value32, the 02 is the
  // expected code, and the closing 40 1F makes 0x1F40 in value16. A change here must be matched in
  // the input_audio_stream_subscribe row.
  Bytes InputAudioStreamSubscribe(protocol::SharedBytes request) override {
    lastSubscription = request ? *request : Bytes{};
    return FromHex("07 00 00 00 01 02 00 40 1F");
  }
  // Succeeds for one id alone, whose four bytes all differ, so an id that lost or swapped bytes on
  // its way through the agent fails the call.
  bool AudioStreamUnsubscribe(std::uint32_t id) override { return id == 0x01020304; }
  // Has frames for the id 0x0102 alone; any other id gets null.
  protocol::SharedBytes AudioStreamFrames(std::uint32_t id) override {
    return id == 0x0102 ? std::make_shared<Bytes>(FromHex("AA BB CC")) : nullptr;
  }
  Bytes lastSubscription;
};

// Device builds the agent, the mock and the state they answer from; Invoke then runs one command
// through them. A test may call Device again at any time to start over, since it replaces all
// three members. Tests hold on to state_ so they can look at what a write really left in the
// document, not only at what a read reports.
class AgentRoundTrip : public ::testing::Test {
 protected:
  // The no-op sleeper makes each wait the agent takes through it return at once, so failing
  // commands do not slow the tests down.
  void SetUp() override {
    cfg::SetSleeper([](std::chrono::milliseconds) {});
  }
  // The sleeper is set by a free function and not on an agent, so it would outlive the fixture;
  // clearing it keeps the no-op out of the tests that run next in this process.
  void TearDown() override { cfg::SetSleeper({}); }

  // A device of `product` with firmware `major`.`minor` answering from
  // `document` over a "config" (or "quorlink") mock facade that holds the
  // device's supported commands, as the device core leaves it.
  void Device(std::int32_t product, std::int32_t build, int major, int minor, json document,
              const std::string& protocol = "config") {
    // All four fields must be set before the supported commands are worked out from this firmware
    // below.
    auto firmware = std::make_shared<Firmware>();
    firmware->productType = product;
    firmware->buildType = build;
    firmware->major = major;
    firmware->minor = minor;
    agent_ = std::make_unique<cfg::Agent>(product);
    agent_->SetFirmware(firmware);
    // The document is moved from here on, so a test that wants to see it later must ask state_.
    // The mock shares this same state object, which is why a write through the agent shows up
    // there.
    state_ = std::make_shared<InMemoryMockState>(std::move(document));
    mock_ = std::make_shared<StreamingMock>(state_);
    mock_->SetProtocol(protocol);
    // The command list follows from product, build and version, so a row's version is not
    // decoration: it decides which commands the mock says it has.
    mock_->SetSupportedCommands(mock::sim::CommandIdentifiers(*firmware).Descriptors());
    // The channel's name has to go with the protocol set on the mock: "mock-qlp" for "quorlink",
    // "mock" for anything else.
    agent_->AddChannel(protocol == "quorlink" ? "mock-qlp" : "mock", mock_);
  }

  // Runs one command and returns what its callback delivered; the tests pass no values to read a
  // property and some to write it. The result is null if the callback never ran, so callers assert
  // on it before looking inside.
  std::shared_ptr<cmd::Response> Invoke(const std::string& name, const std::vector<int>& values = {}) {
    std::shared_ptr<cmd::Response> response;
    int calls = 0;
    // The callback writes to this function's locals by reference, so the agent has to call it
    // before its own Invoke returns.
    agent_->Invoke(name, values, [&](std::shared_ptr<cmd::Response> r) {
      response = std::move(r);
      ++calls;
    });
    // Exactly one delivery is required: a second one would overwrite the first response unnoticed,
    // and none would leave null.
    EXPECT_EQ(calls, 1) << name;
    return response;
  }

  std::unique_ptr<cfg::Agent> agent_;
  std::shared_ptr<InMemoryMockState> state_;
  std::shared_ptr<StreamingMock> mock_;
};

using ZepPlacementOf = cmd::ZepDevicePlacement (*)(const cmd::ZepGeometryValue&);

// One property written and then read under the same name. The type and buildText fields choose the
// default document, and kind and check apply to the response of the read, not to that of the
// write.
struct WriteCase {
  const char* name;
  std::int32_t product, build, major, minor;
  const char* type;
  const char* buildText;
  std::vector<int> values;
  PayloadKind kind;
  std::function<void(const cmd::Response&)> check;
};

// Each of the rows runs over both protocols, so an encoding that only one of them gets right still
// fails.
TEST_F(AgentRoundTrip, WrittenValuesReadBackTheSame) {
  const std::string serial = "BSN0123456789ABCDEF";
  // The serial is written as one number per character, 19 in all, and must come back as the text
  // it was made from.
  const std::vector<int> kSerial19(serial.begin(), serial.end());
  // What is written and what is read need not look alike: the six MAC bytes 0x00, 0x1A, 0x2B,
  // 0x3C, 0x4D, 0x5E come back as the text "001a2b3c4d5e", in lower case, without separators and
  // with the leading zeros kept.
  const std::vector<WriteCase> cases = {
      {"microphone_gain",
       K160,
       REL,
       1,
       3,
       "krn160",
       "release",
       {7},
       PayloadKind::Number,
       [](const cmd::Response& r) { EXPECT_EQ(r.numberValue, 7); }},
      {"microphone_mute",
       K160,
       REL,
       1,
       3,
       "krn160",
       "release",
       {1},
       PayloadKind::Number,
       [](const cmd::Response& r) { EXPECT_EQ(r.numberValue, 1); }},
      {"echo_reduction_level",
       K160,
       REL,
       1,
       3,
       "krn160",
       "release",
       {2},
       PayloadKind::Number,
       [](const cmd::Response& r) { EXPECT_EQ(r.numberValue, 2); }},
      {"microphone_eq",
       K160,
       REL,
       2,
       0,
       "krn160",
       "release",
       {3, -2, 5},
       PayloadKind::MicrophoneEq,
       [](const cmd::Response& r) {
         // The negative middle value shows that the sign survives the way out and back: a byte
         // read as unsigned would give 254 for -2.
         EXPECT_EQ(r.microphoneEq.low, 3);
         EXPECT_EQ(r.microphoneEq.mid, -2);
         EXPECT_EQ(r.microphoneEq.high, 5);
       }},
      {"bar_1_info",
       HUB,
       REL,
       1,
       0,
       "ZEP_SystemHub",
       "release",
       {1, -2, 3, 2, 1, 400, 5, 6, 7, -8},
       PayloadKind::ComponentGeometry,
       [](const cmd::Response& r) {
         // The checks follow the order of the written values. The sixth, 400, does not fit in a
         // byte, so it comes back whole only if the fine wall-mount value is carried wider than
         // the gross one next to it.
         const auto& g = r.componentGeometry;
         EXPECT_EQ(g.x, 1);
         EXPECT_EQ(g.y, -2);
         EXPECT_EQ(g.z, 3);
         EXPECT_EQ(g.orientation_to_bar0, 2);
         EXPECT_EQ(g.mount_type, 1);
         EXPECT_EQ(g.wall_mount_fine, 400);
         EXPECT_EQ(g.wall_mount_gross, 5);
         EXPECT_EQ(g.ceiling_mount_gross, 6);
         EXPECT_EQ(g.accelerometer, 7);
         EXPECT_EQ(g.magnetometer, -8);
       }},
      {"mac_address",
       BAR,
       MFG,
       1,
       0,
       "ZEP_AudioBar",
       "manufacturing",
       {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
       PayloadKind::String,
       [](const cmd::Response& r) { EXPECT_EQ(r.stringValue, "001a2b3c4d5e"); }},
      {"board_serial_number", BAR, MFG, 1, 0, "ZEP_AudioBar", "manufacturing", kSerial19, PayloadKind::String,
       [](const cmd::Response& r) { EXPECT_EQ(r.stringValue, "BSN0123456789ABCDEF"); }},
  };
  for (const WriteCase& c : cases) {
    for (const char* protocol : {"config", "quorlink"}) {
      SCOPED_TRACE(std::string(c.name) + " over " + protocol);
      // A new device with a fresh default document for every run, so no value left by an earlier
      // row or protocol can make a read pass.
      Device(c.product, c.build, c.major, c.minor, DefaultDocument(c.type, c.buildText), protocol);
      const auto written = Invoke(c.name, c.values);
      ASSERT_TRUE(written);
      EXPECT_EQ(written->statusCode, 200) << written->statusName << " " << written->details;
      const auto read = Invoke(c.name);
      ASSERT_TRUE(read);
      // An assertion, not an expectation: the row's check reads decoded fields, which mean nothing
      // in a failed response.
      ASSERT_EQ(read->statusCode, 200) << read->statusName << " " << read->details;
      EXPECT_EQ(read->payloadKind, c.kind);
      c.check(*read);
    }
  }
}

// One read from a document prepared for it. Here values are the arguments of the read itself, such
// as a stream id, and are empty for plain properties.
struct ReadCase {
  const char* name;
  std::int32_t product, build, major, minor;
  const char* type;
  const char* buildText;
  std::vector<int> values;
  const char* state;      // merged into the default document's "state"
  const char* templates;  // replaces "dynamicProperties" when not null
  PayloadKind kind;
  std::function<void(const cmd::Response&)> check;
};

TEST_F(AgentRoundTrip, DocumentValuesReadAsEveryPayloadKind) {
  // Some rows expect a converted value, not the document's own. In the first, version 1.4.67187
  // reads as 1.4.115, because 67187 = 262 * 256 + 115 and only the low byte of the last number
  // comes through. In the second, an object of two numbers reads as one line of text.
  const std::vector<ReadCase> cases = {
      {"firmware_version",
       K150,
       REL,
       2,
       0,
       "krn150",
       "release",
       {},
       R"({"firmwareVersion":"1.4.67187"})",
       nullptr,
       PayloadKind::String,
       [](const cmd::Response& r) { EXPECT_EQ(r.stringValue, "1.4.115"); }},
      {"api_compat_ver",
       HUB,
       REL,
       2,
       0,
       "ZEP_SystemHub",
       "release",
       {},
       R"({"apiCompatVer":{"Ver":2,"CompatVer":1}})",
       nullptr,
       PayloadKind::String,
       [](const cmd::Response& r) { EXPECT_EQ(r.stringValue, "Ver: 2 CompatVer: 1"); }},
      {"location_information",
       K160,
       REL,
       2,
       0,
       "krn160",
       "release",
       {},
       R"({"locationInformation":{"x":1000,"y":-5,"z":7,"power":9}})",
       "{}",
       PayloadKind::Location,
       [](const cmd::Response& r) {
         // The row's "{}" empties dynamicProperties, so these numbers can only come from the
         // state.
         EXPECT_EQ(r.location.x, 1000);
         EXPECT_EQ(r.location.y, -5);
         EXPECT_EQ(r.location.z, 7);
         EXPECT_EQ(r.location.power, 9);
       }},
      {"device_status",
       K160,
       REL,
       2,
       0,
       "krn160",
       "release",
       {},
       R"({"deviceStatus":"0x01,0x02,0,0,0,0,0,0,0,0,0,0,0,0,0,0x1f"})",
       nullptr,
       PayloadKind::DeviceStatus,
       [](const cmd::Response& r) {
         // The document's list mixes hexadecimal and plain decimal entries; the check at index 15
         // shows that the sixteenth and last entry is still in its place.
         EXPECT_EQ(r.deviceStatus[0], 1);
         EXPECT_EQ(r.deviceStatus[1], 2);
         EXPECT_EQ(r.deviceStatus[15], 0x1F);
       }},
      {"location_infoext",
       K160,
       REL,
       2,
       0,
       "krn160",
       "release",
       {},
       R"({"locationInformation":{"x":-1,"y":2,"z":3},"locationInfoext":{"bp_level_smooth":4,"bp_level_raw":5,"flags":2}})",
       "{}",
       PayloadKind::LocationEx,
       [](const cmd::Response& r) {
         // The record is put together from two objects of the state: the position from
         // locationInformation, the levels and flags from locationInfoext.
         EXPECT_EQ(r.locationEx.x, -1);
         EXPECT_EQ(r.locationEx.bp_level_raw, 5u);
         EXPECT_EQ(r.locationEx.flags, 2);
       }},
      // The value generator encodes a location in 16 bytes; 34 generated
      // bytes before them make the 50 that this record has.
      {"location_info_tdoa",
       K160,
       REL,
       2,
       0,
       "krn160",
       "release",
       {},
       "{}",
       R"({"/locationInfoTdoa/b":["randomBytes",34,2,2],"/locationInfoTdoa/x":["randomRange",11,11]})",
       PayloadKind::LocationTdoa,
       [](const cmd::Response& r) {
         // Equal bounds make the generated values fixed. The first 34 bytes are all 2 and the
         // location follows, so its x of 11 starts at byte 34. The decoded record takes its own x
         // from the filler instead, where four bytes of 2 make 0x02020202.
         EXPECT_EQ(r.payload.size(), 50u);
         EXPECT_EQ(r.payload[34], 11);
         EXPECT_EQ(static_cast<std::uint32_t>(r.locationTdoa.x), 0x02020202u);
       }},
      {"geometry_info",
       K160,
       REL,
       2,
       0,
       "krn160",
       "release",
       {},
       R"({"geometryInfo":{"x_limit_left":-100,"bar0_z":5},"secondBarInfo":{"x":1,"y":2,"z":3,"orientation_to_bar0":"NORTH"}})",
       nullptr,
       PayloadKind::Geometry,
       [](const cmd::Response& r) {
         // The bar1 fields come from secondBarInfo and the rest from geometryInfo. An orientation
         // given as a word is turned into its number, here NORTH into 2.
         EXPECT_EQ(r.geometry.x_limit_left, -100);
         EXPECT_EQ(r.geometry.bar0_z, 5);
         EXPECT_EQ(r.geometry.bar1_y, 2);
         EXPECT_EQ(r.geometry.bar1_to_bar0_orientation, 2);
       }},
      {"calibrated_second_bar_info",
       K160,
       REL,
       2,
       0,
       "krn160",
       "release",
       {},
       R"({"calibratedSecondBarInfo":{"x":10,"y":20,"z":30,"orientation_to_bar0":3}})",
       nullptr,
       PayloadKind::RoomDimensions,
       [](const cmd::Response& r) {
         // Here the orientation is already a number in the document and is passed on as it is.
         EXPECT_EQ(r.roomDimensions.bar1_x, 10);
         EXPECT_EQ(r.roomDimensions.bar1_z, 30);
         EXPECT_EQ(r.roomDimensions.bar1_to_bar0_orientation, 3);
       }},
      {"zep_geometry_info",
       HUB,
       REL,
       2,
       0,
       "ZEP_SystemHub",
       "release",
       {},
       R"({"geometryInfo":{"y_limit_far":77,"bar0_mount_type":5,"bar0_magnetometer":-3},
           "firstPodInfo":{"x":4,"mount_type":2,"orientation_to_bar0":"EAST","ceiling_mount_gross":6}})",
       nullptr,
       PayloadKind::ZepGeometry,
       [](const cmd::Response& r) {
         // The hub's record draws on both objects: bar0 from the fields of geometryInfo prefixed
         // with bar0_, pod0 from firstPodInfo under unprefixed names. EAST reads as 1.
         EXPECT_EQ(r.zepGeometry.y_limit_far, 77);
         EXPECT_EQ(r.zepGeometry.bar0.mount_type, 5);
         EXPECT_EQ(r.zepGeometry.bar0.magnetometer, -3);
         EXPECT_EQ(r.zepGeometry.pod0.x, 4);
         EXPECT_EQ(r.zepGeometry.pod0.orientation_to_bar0, 1);
         EXPECT_EQ(r.zepGeometry.pod0.mount_type, 2);
         EXPECT_EQ(r.zepGeometry.pod0.ceiling_mount_gross, 6);
       }},
      {"block_transfer_info",
       HUB,
       MFG,
       2,
       0,
       "ZEP_SystemHub",
       "manufacturing",
       {},
       "{}",
       R"({"/blockTransferInfo":["randomBytes",8,1,1]})",
       PayloadKind::BlockTransferInfo,
       [](const cmd::Response& r) {
         // All eight generated bytes are 1. The block size is a two-byte field counted in units of
         // eight: 0x0101 is 257, and 257 * 8 gives 2056.
         EXPECT_EQ(r.blockTransferInfo.value0, 1);
         EXPECT_EQ(r.blockTransferInfo.blockSize, 0x0101 * 8);
       }},
      {"input_audio_stream_subscribe",
       HUB,
       REL,
       2,
       0,
       "ZEP_SystemHub",
       "release",
       {1, 200},
       "{}",
       nullptr,
       PayloadKind::AudioStreamSubscription,
       [](const cmd::Response& r) {
         // These values come from StreamingMock's fixed reply and neither from the document nor
         // from the arguments 1 and 200.
         EXPECT_EQ(r.audioSubscription.value32, 7u);
         EXPECT_EQ(r.audioSubscription.code, 2);
         EXPECT_EQ(r.audioSubscription.value16, 0x1F40);
       }},
      {"audio_stream_unsubscribe",
       BAR,
       REL,
       2,
       0,
       "ZEP_AudioBar",
       "release",
       {0x01020304},
       "{}",
       nullptr,
       PayloadKind::Number,
       [](const cmd::Response& r) { EXPECT_EQ(r.payload, FromHex("04 03 02 01")); }},
      {"audio_stream_frames",
       HUB,
       REL,
       2,
       0,
       "ZEP_SystemHub",
       "release",
       {0x0102},
       "{}",
       nullptr,
       PayloadKind::AudioStreamFrames,
       [](const cmd::Response& r) { EXPECT_EQ(r.payload, FromHex("AA BB CC")); }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    json document = DefaultDocument(c.type, c.buildText);
    // The update replaces whole entries of the state: a row that names geometryInfo with two
    // fields leaves only those two in it, not the default's others.
    document["state"].update(json::parse(c.state));
    // Null keeps the default document's templates, while "{}" removes them all; the two are not
    // the same.
    if (c.templates != nullptr) document["dynamicProperties"] = json::parse(c.templates);
    Device(c.product, c.build, c.major, c.minor, document);
    const auto read = Invoke(c.name, c.values);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->statusCode, 200) << read->statusName << " " << read->details;
    EXPECT_EQ(read->payloadKind, c.kind);
    c.check(*read);
  }
}

// A ZEP component's placement reads back under the names the document and
// the hub's geometry record give each field: the component record carries the
// 4-byte wall-mount fine value before the gross byte, the geometry record the
// other way round. A byte field given a value a byte cannot hold is refused
// before anything is sent.
TEST_F(AgentRoundTrip, ComponentPlacementsKeepTheirFieldNames) {
  // Each component is reached in three ways: by its command name, by its key in the document's
  // state, and by the function that picks it out of the hub's geometry record.
  const struct {
    const char* name;
    const char* key;
    ZepPlacementOf placement;
  } components[] = {
      {"bar_1_info", "secondBarInfo", [](const cmd::ZepGeometryValue& g) { return g.bar1; }},
      {"pod_0_info", "firstPodInfo", [](const cmd::ZepGeometryValue& g) { return g.pod0; }},
  };
  for (const auto& c : components) {
    SCOPED_TRACE(c.name);
    Device(HUB, REL, 2, 0, DefaultDocument("ZEP_SystemHub", "release"));
    // The ten values all differ, so two fields swapped anywhere on the way show up. The sixth is
    // the fine wall-mount value, the seventh the gross one.
    const auto written = Invoke(c.name, {10, 20, 30, 1, 2, 100, 7, 3, 400, 200});
    ASSERT_EQ(written->statusCode, 200) << written->statusName << " " << written->details;
    // A copy, not a reference, because it serves below as the state that refused writes must leave
    // untouched.
    const json stored = state_->Document()["state"][c.key];
    EXPECT_EQ(stored["wall_mount_fine"], 100);
    EXPECT_EQ(stored["wall_mount_gross"], 7);

    const auto component = Invoke(c.name);
    ASSERT_EQ(component->statusCode, 200);
    const auto& g = component->componentGeometry;
    EXPECT_EQ(std::vector<int>({g.x, g.y, g.z, g.orientation_to_bar0, g.mount_type, g.wall_mount_fine,
                                g.wall_mount_gross, g.ceiling_mount_gross, g.accelerometer, g.magnetometer}),
              std::vector<int>({10, 20, 30, 1, 2, 100, 7, 3, 400, 200}));
    const auto geometry = Invoke("zep_geometry_info");
    ASSERT_EQ(geometry->statusCode, 200);
    const cmd::ZepDevicePlacement p = c.placement(geometry->zepGeometry);
    // Compared by field name, not by position, since the two records lay these fields out
    // differently: reading one with the other's layout would mix up 100 and 7.
    EXPECT_EQ(std::vector<int>({p.wall_mount_fine, p.wall_mount_gross, p.ceiling_mount_gross}),
              std::vector<int>({g.wall_mount_fine, g.wall_mount_gross, g.ceiling_mount_gross}));

    // Each byte field out of its range, and a 4-byte field at its ends.
    for (const auto& [index, value] :
         std::vector<std::pair<int, int>>{{3, 256}, {4, -1}, {6, 700}, {7, 1000}}) {
      // Starts each time from the values accepted above and spoils one, so the refusal can only be
      // due to that one. Indexes 3, 4, 6 and 7 are the orientation, the mount type, and the gross
      // wall and ceiling mounts; 256 and -1 are the nearest values outside a byte.
      std::vector<int> values = {10, 20, 30, 1, 2, 100, 7, 3, 400, 200};
      values[index] = value;
      const auto refused = Invoke(c.name, values);
      EXPECT_EQ(refused->statusName, "ErrorUnknownArgument") << index;
      // The message must name the value and its bounds: for 700 at index 6 it contains
      // "!(0<=700<=255)".
      EXPECT_NE(refused->message.find("BoundedValueException: !(0<=" + std::to_string(value) + "<=255) - "),
                std::string::npos)
          << refused->message;
      // The whole component is compared, so a write that stored the good fields and dropped only
      // the bad one would fail too.
      EXPECT_EQ(state_->Document()["state"][c.key], stored) << index;
    }
    // The limits themselves are accepted: x, y and the fine wall mount take the ends of a 32-bit
    // int, the byte fields take 0 and 255.
    constexpr int kLeast = std::numeric_limits<int>::min(), kMost = std::numeric_limits<int>::max();
    const auto ends = Invoke(c.name, {kLeast, kMost, 0, 0, 255, kLeast, 255, 0, -1, 1});
    EXPECT_EQ(ends->statusCode, 200) << ends->statusName << " " << ends->details;
    // The top byte value must be stored as 255; handled as a signed byte it would turn into -1.
    EXPECT_EQ(state_->Document()["state"][c.key]["wall_mount_gross"], 255);
  }
}

// A name the device lacks and a value the document cannot give are failed
// responses, each delivered once; the agent goes on answering.
TEST_F(AgentRoundTrip, BadDocumentsAndNamesAreFailedResponses) {
  json document = DefaultDocument("krn160");
  // Both properties exist but hold the wrong kind of value: text that is no number, and an array
  // where one number belongs.
  document["state"]["microphoneGain"] = "loud";
  document["state"]["echoReductionLevel"] = json::array({1, 2});
  Device(K160, REL, 1, 3, document);
  // Both reads go to the same agent, so the second also shows that a failed response does not stop
  // it from answering.
  for (const char* name : {"microphone_gain", "echo_reduction_level"}) {
    const auto response = Invoke(name);
    ASSERT_TRUE(response);
    EXPECT_NE(response->statusCode, 200) << name;
  }
  // Documents that are not a device at all.
  for (const json& odd : {json::array({1, 2}), json("text"), json{{"type", 5}, {"state", 7}}}) {
    SCOPED_TRACE(odd.dump());
    // Building the device must itself cope with such a document, since the state is made from it
    // before any command is sent.
    Device(K160, REL, 1, 3, odd);
    const auto response = Invoke("microphone_gain", {3});
    ASSERT_TRUE(response);
    EXPECT_NE(response->statusCode, 200);
  }
  // The same document as at the start, still with its two bad values: they spoil only their own
  // properties, and the mute can be written and read back beside them.
  Device(K160, REL, 1, 3, document);
  const auto written = Invoke("microphone_mute", {1});
  ASSERT_TRUE(written);
  EXPECT_EQ(written->statusCode, 200);
  EXPECT_EQ(Invoke("microphone_mute")->numberValue, 1);
}

}  // namespace
}  // namespace bexlon::testing
