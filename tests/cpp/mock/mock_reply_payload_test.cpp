// The reply payload of a property read: a document value and the exact
// bytes the mock answers, rule by rule.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "MockFacadeSupport.h"
#include "mock/channel/ReplyPayload.h"

namespace bexlon::testing {
namespace {

using protocol::ValueNames;

// One row of the table below: a document and a request go in, exact bytes come out. The last two
// members have defaults, so a row names them only when its rule looks at value names or at the
// request payload.
struct ReplyCase {
  const char* label;
  // The "type" in it matters as much as the state, because some rules depend on it. "1.4.67187"
  // ends in 67187 = 0x00010673: krn160 answers all four bytes after 01 04, giving 01 04 00 01 06
  // 73, while krn150 answers 01 04 00 73 and keeps only the lowest byte of the last part.
  const char* document;  // the mock document (JSON)
  // The name selects the rule and with it the width and byte order. For example "rt60" answers 350
  // as the big-endian 01 5E, "zoom_value" answers eight bytes with the lowest first, and
  // "echo_reduction_level" answers one byte, so 300 becomes 300 - 256 = 44 = 2C.
  const char* name;      // the request's command name
  // Two digits for each byte, separated by spaces. Long replies are split over several literals,
  // which the compiler joins, so each piece but the last must end in a space.
  const char* reply;     // expected reply bytes, hex
  ValueNames names = {};
  // The LED rows use it as an index: 05 selects "D23", while 08 lies beyond the last index 7 and
  // gets no bytes.
  const char* payload = "";  // request payload, hex
};

// The key is the byte that is answered and the text is what the state holds. "true" is none of
// these names, so the mute row passes only if the value is first turned into "muted", whose key is
// 1.
const ValueNames kMute{{0, "not_muted"}, {1, "muted"}};
// "Traditional" is missing here on purpose of the row that uses it: the expected 01 needs the text
// to be turned into "Mode1" before the names are searched.
const ValueNames kTracking{{0, "Mode0"}, {1, "Mode1"}, {2, "Mode2"}};
const ValueNames kZoneGain{{3, "Strong"}};

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Some worked rows: a fan at "50" percent answers 15000 rpm = 0x3A98; "10:30 PM" answers 01
// for the 12-hour form, then 22 = 16 and 30 = 1E in hex; "0x01, 2,010" in the device status is
// read with an automatic base, so 010 is octal and gives 08.
const std::vector<ReplyCase>& Cases() {
  static const std::vector<ReplyCase> cases = {
      // Stage A adjustments and B0 (value names).
      {"MuteTrueIsMuted", R"({"type":"krn160","state":{"speakerMute":"true"}})", "speaker_mute", "01", kMute},
      {"MuteFalseIsNotMuted", R"({"type":"krn160","state":{"speakerMute":"false"}})", "speaker_mute", "00",
       kMute},
      {"TraditionalIsMode1", R"({"type":"krn160","state":{"trackingMode":"Traditional"}})", "tracking_mode",
       "01", kTracking},
      {"PowerResetAnswersOne", R"({"type":"krn160","state":{"powerReset":"7"}})", "power_reset", "01"},
      {"UndefinedAnswersNothing", R"({"type":"krn160","state":{"speakerVolume":"undefined"}})",
       "speaker_volume", ""},
      {"ZoneEnableWithoutEntryAnswersNothing", R"({"type":"krn190","state":{"zoning":{}}})", "zone_enable",
       ""},
      // B1 version rule.
      {"VersionKrn150", R"({"type":"krn150","state":{"firmwareVersion":"1.4.67187"}})", "firmware_version",
       "01 04 00 73"},
      {"VersionDualKrn", R"({"type":"dual-krn","state":{"firmwareVersion":"1.4.67187"}})", "firmware_version",
       "01 04 00 73"},
      {"VersionKrn120", R"({"type":"krn120","state":{"firmwareVersion":"1.4.67187"}})", "firmware_version",
       "01 04 00 01 06 73"},
      {"VersionKrn160", R"({"type":"krn160","state":{"bootloaderVersion":"1.4.67187"}})",
       "bootloader_version", "01 04 00 01 06 73"},
      {"VersionKrn190", R"({"type":"krn190","state":{"firmwareVersion":"1.4.67187"}})", "firmware_version",
       "01 04 00 01 06 73"},
      {"VersionZep", R"({"type":"ZEP_SystemHub","state":{"firmwareVersionChip1":"1.4.67187"}})",
       "firmware_version_chip1", "01 04 00 01 06 73"},
      {"VersionCameraIsEmpty", R"({"type":"vyc70","state":{"firmwareVersion":"1.4.67187"}})",
       "firmware_version", ""},
      {"VersionGenericUvcIsEmpty", R"({"type":"generic-uvc","state":{"firmwareVersion":"1.4.67187"}})",
       "firmware_version", ""},
      {"ShortVersionFillsZeros", R"({"type":"krn150","state":{"firmwareVersion":"1.4"}})", "firmware_version",
       "01 04 00 00"},
      // B2, B3 locations.
      {"LocationLittleEndian", R"({"type":"krn160","state":{"locationInformation":{"x":1000,"power":-1}}})",
       "location_information", "E8 03 00 00 00 00 00 00 00 00 00 00 FF FF FF FF"},
      {"LocationExBigEndian",
       R"({"type":"krn160","state":{"locationInformation":{"x":1000},"locationInfoext":{"bp_level_raw":2,"flags":17}}})",
       "location_infoext", "00 00 03 E8 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 11"},
      // B5 - B7 rooms.
      {"RoomDimensionsInternal",
       R"({"type":"krn160","state":{"userRoomDimensions":{"x_limit_left":-1,"z_limit_up":2},"secondBarInfo":{"x":3,"orientation_to_bar0":"WEST"}}})",
       "room_dimensions_internal",
       "FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 03 00 00 00 00 00 "
       "00 "
       "00 00 03"},
      {"CalibratedSecondBar",
       R"({"type":"krn160","state":{"calibratedSecondBarInfo":{"x":1,"y":2,"z":3,"orientation_to_bar0":2}}})",
       "calibrated_second_bar_info", "00 00 00 01 00 00 00 02 00 00 00 03 02"},
      {"OrientationOtherTextIsSouth",
       R"({"type":"krn160","state":{"calibratedSecondBarInfo":{"orientation_to_bar0":"UP"}}})",
       "calibrated_second_bar_info", "00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"ZepRoomDimensions", R"({"type":"ZEP_SystemHub","state":{"roomDimensions":{"y_limit_far":256}}})",
       "zep_room_dimensions", "00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00"},
      // B8 components.
      {"BarInfoReadsItsOrdinal",
       R"({"type":"ZEP_SystemHub","state":{"secondBarInfo":{"x":1,"orientation_to_bar0":2,"mount_type":3,"wall_mount_fine":4,"wall_mount_gross":5,"ceiling_mount_gross":6,"accelerometer":7,"magnetometer":8}}})",
       "bar_1_info", "00 00 00 01 00 00 00 00 00 00 00 00 02 03 00 00 00 04 05 06 00 00 00 07 00 00 00 08"},
      {"CalibratedInfoReadsFlatKeys",
       R"({"type":"ZEP_SystemHub","state":{"geometryInfo":{"bar1_x":9,"bar1_to_bar0_orientation":1,"bar1_magnetometer":-2}}})",
       "bar_1_info_calibrated",
       "00 00 00 09 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 FF FF FF FE"},
      {"SecondBarInfoKeepsItsObject", R"({"type":"krn160","state":{"secondBarInfo":{"z":5}}})",
       "second_bar_info",
       "00 00 00 00 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      // B9 equaliser.
      {"EqualiserWords", R"({"type":"krn160","state":{"microphoneEq":{"segment3":"0x0400, 0x0400"}}})",
       "microphone_eq_segment3", "04 00 04 00"},
      {"EqualiserStopsAtAPieceWithoutNumber",
       R"({"type":"krn160","state":{"microphoneEq":{"segment0":"0x10|zz|0x20"}}})", "microphone_eq_segment0",
       "00 10"},
      // B10 texts.
      {"SerialFromTopLevel", R"({"type":"krn160","serialNumber":"AB1","state":{"serialNumber":"x"}})",
       "serial_number", "41 42 31"},
      {"CameraSerialIsTheSerial", R"({"type":"vyc70","serialNumber":"C9"})", "camera_serial_number", "43 39"},
      {"ComponentSerial", R"({"type":"ZEP_SystemHub","ZEPAudioBar2":{"serialNumber":"Z2"}})",
       "ZEP_AudioBar_2", "5A 32"},
      {"BoardSerialFromState", R"({"type":"krn160","state":{"boardSerialNumber":"B7"}})",
       "new_board_serial_number", "42 37"},
      // B11 16-bit, B14 32-bit, B17 64-bit numbers.
      {"Rt60IsBigEndian16", R"({"type":"krn160","state":{"rt60":"350"}})", "rt60", "01 5E"},
      {"Rt60WithoutValueIsEmpty", R"({"type":"krn160","state":{}})", "rt60", ""},
      {"UpTimeIsBigEndian32", R"({"type":"krn160","state":{"upTime":70000}})", "up_time", "00 01 11 70"},
      {"ZoomIsLittleEndian64", R"({"type":"vyc70","state":{"zoomValue":"-2"}})", "zoom_value",
       "FE FF FF FF FF FF FF FF"},
      // B13 lists.
      {"BoxAddressChunks", R"({"type":"krn150","state":{"boxAddress":"AA3F0B1C2D3E"}})", "box_address",
       "AA 3F 0B 1C 2D 3E"},
      {"BoxAddressMissingIsEmpty", R"({"type":"krn150","state":{}})", "box_address", ""},
      {"BoxAddressZeroIsSixZeros", R"({"type":"krn150","state":{"boxAddress":"0"}})", "box_address",
       "00 00 00 00 00 00"},
      {"SecondaryBarMissingIsSixZeros", R"({"type":"krn150","state":{}})", "bar_address_secondary",
       "00 00 00 00 00 00"},
      {"MacMissingIsSixZeros", R"({"type":"krn160","state":{}})", "mac_address", "00 00 00 00 00 00"},
      {"MacPieceReadsItsLeadingDigits", R"({"type":"krn160","state":{"macAddress":"00:11:22:3G:44:55"}})",
       "mac_address", "00 11 22 03 44 55"},
      {"MacStopsAtABadPiece", R"({"type":"krn160","state":{"macAddress":"11:ZZ:22"}})", "mac_address", "11"},
      {"MacBadFirstPieceIsEmpty", R"({"type":"krn160","state":{"macAddress":"ZZ:11"}})", "new_mac_address",
       ""},
      {"LedLevelByRequestIndex",
       R"({"type":"krn160","state":{"ledLevel":{"D23":"0x05, 0, 0, 0, 0"}}})",
       "led_level",
       "05 00 00 00 00",
       {},
       "05"},
      {"LedLevelIndexBeyondSevenIsEmpty",
       R"({"type":"krn160","state":{"ledLevel":{"D23":"0x05"}}})",
       "led_level",
       "",
       {},
       "08"},
      {"PoeStatusReadsNothing", R"({"type":"ZEP_SystemHub","state":{"poe0Status":"0x01, 0x02"}})",
       "poe0_status", ""},
      {"DeviceStatusAutomaticBase", R"({"type":"krn160","state":{"deviceStatus":"0x01, 2,010"}})",
       "device_status", "01 02 08"},
      // B12 fan, B15 clock, B18 api version.
      {"FanSpeedRpm", R"({"type":"krn160","state":{"fanSpeedPercentage":"50"}})", "fan_speed_rpm",
       "00 00 3A 98"},
      {"ClockPm", R"({"type":"krn160","state":{"time":"10:30 PM"}})", "time", "01 16 1E"},
      {"ClockAm", R"({"type":"krn160","state":{"time":"10:30 AM"}})", "time", "01 0A 1E"},
      {"Clock24h", R"({"type":"krn160","state":{"time":"14:05:09"}})", "time", "02 0E 05 09"},
      {"ApiVersionObject", R"({"type":"ZEP_SystemHub","state":{"apiCompatVer":{"Ver":2,"CompatVer":1}}})",
       "api_compat_ver", "02 00 01 00"},
      {"ApiVersionTextIsEmpty", R"({"type":"ZEP_SystemHub","state":{"apiCompatVer":"2"}})", "api_compat_ver",
       ""},
      // B19 zoning and default.
      {"PlainNumberText", R"({"type":"krn160","state":{"echoReductionLevel":"300"}})", "echo_reduction_level",
       "2C"},
      {"PlainInteger", R"({"type":"krn160","state":{"echoReductionLevel":-2}})", "echo_reduction_level",
       "FE"},
      {"PlainBooleanIsEmpty", R"({"type":"krn160","state":{"echoReductionLevel":true}})",
       "echo_reduction_level", ""},
      {"PlainMissingIsEmpty", R"({"type":"krn160","state":{}})", "echo_reduction_level", ""},
      {"ZoningFlagsLittleEndian64", R"({"type":"krn190","state":{"zoning":{"zoneEnableFlags":"0x9"}}})",
       "zone_enable_flags", "09 00 00 00 00 00 00 00"},
      {"ZoningGainAutomaticBase",
       R"({"type":"ZEP_SystemHub","state":{"zoning":{"zoneInclusionMaxGain":"0x0A"}}})",
       "zone_inclusion_max_gain", "0A"},
      {"ZoningValueName", R"({"type":"krn190","state":{"zoning":{"zoneInclusionMaxGain":"Strong"}}})",
       "zone_inclusion_max_gain", "03", kZoneGain},
      {"ZoningOtherTextIsEmpty", R"({"type":"krn190","state":{"zoning":{"zoningMasterSwitch":"On"}}})",
       "zoning_master_switch", ""},
  };
  return cases;
}

// The fixture has no state of its own; each row gets a fresh mock from Build(), so rows cannot
// influence one another.
class ReplyPayloadTest : public ::testing::TestWithParam<ReplyCase> {};

// Runs one request through a new mock: open, build, close. No exception is caught here, so one
// thrown by the build reaches the caller, which is what the test of unreadable numbers waits for.
Bytes Build(const json& document, const std::string& name, const ValueNames& names, const Bytes& payload) {
  auto mock = MakeMock(document);
  // This has to be EXPECT and not ASSERT: a fatal assertion returns without a value, which does
  // not compile in a function that returns Bytes.
  EXPECT_TRUE(mock->Open());
  Bytes reply = mock->BuildReplyPayload(*ConfigRequest(name, payload, names));
  mock->Close(false);
  return reply;
}

TEST_P(ReplyPayloadTest, AnswersTheExactBytes) {
  const ReplyCase& c = GetParam();
  // The expected text also goes through FromHex and ToHex, so both sides have the same spacing and
  // letter case, and a mismatch is printed as readable hex instead of raw bytes.
  EXPECT_EQ(ToHex(Build(json::parse(c.document), c.name, c.names, FromHex(c.payload))),
            ToHex(FromHex(c.reply)));
}

// The label becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores only; googletest rejects other names.
INSTANTIATE_TEST_SUITE_P(Rules, ReplyPayloadTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.label; });

// Unlike the rows whose reply is empty or cut short, these values make the build throw. The kind
// of exception tells the two causes apart: "abc" is no number at all, while 99999999999 is one
// that does not fit in 32 bits. The last row shows that the fan rule wants a text, since the JSON
// number 50 fails where "50" works.
TEST(ReplyPayload, TextsThatAreNotNumbersFailTheRead) {
  struct Case {
    const char* document;
    const char* name;
    bool outOfRange;
  };
  const std::vector<Case> cases = {
      {R"({"type":"krn160","state":{"echoReductionLevel":"abc"}})", "echo_reduction_level", false},
      {R"({"type":"krn160","state":{"echoReductionLevel":"99999999999"}})", "echo_reduction_level", true},
      {R"({"type":"krn160","state":{"rt60":"x"}})", "rt60", false},
      {R"({"type":"krn160","state":{"time":"ab:cd"}})", "time", false},
      {R"({"type":"krn160","state":{"firmwareVersion":"1.x.3"}})", "firmware_version", false},
      {R"({"type":"krn160","state":{"macAddress":"11:99999999999"}})", "mac_address", true},
      {R"({"type":"krn160","state":{"fanSpeedPercentage":50}})", "fan_speed_rpm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    const json document = json::parse(c.document);
    if (c.outOfRange) {
      // std::out_of_range and std::invalid_argument are siblings under std::logic_error, so
      // neither check would accept the other's exception.
      EXPECT_THROW(Build(document, c.name, {}, {}), std::out_of_range);
    } else {
      EXPECT_THROW(Build(document, c.name, {}, {}), std::invalid_argument);
    }
  }
}

// A failing state read in stage A ends the build with an empty reply.
class ThrowingTypeMock : public CountingMock {
 public:
  using CountingMock::CountingMock;
  std::string GetString(protocol::channel::KeyPath path) override {
    // Only the exact path "type" fails; every other read goes on to the base class, so the mock
    // otherwise behaves as usual.
    if (path == protocol::channel::KeyPath{"type"}) throw std::runtime_error("type must be string");
    return CountingMock::GetString(std::move(path));
  }
};

TEST(ReplyPayload, StateReadFailureGivesAnEmptyReply) {
  // The state holds a usable rt60 of "5", so the empty reply asserted below comes from the failing
  // read of "type" and not from a missing value.
  auto mock = std::make_shared<ThrowingTypeMock>(
      std::make_shared<InMemoryMockState>(json{{"type", "krn160"}, {"state", {{"rt60", "5"}}}}));
  ASSERT_TRUE(mock->Open());
  EXPECT_TRUE(mock->BuildReplyPayload(*ConfigRequest("rt60")).empty());
}

TEST(ReplyPayload, FanRuleStoresTheRpmAndGeometryFillsZeros) {
  auto mock = MakeMock(json::parse(R"({"type":"krn160","state":{"fanSpeedPercentage":"50"}})"));
  ASSERT_TRUE(mock->Open());
  // The reply is dropped because the call is made for its side effect: answering the speed also
  // writes it to the state, where the next line looks for it.
  mock->BuildReplyPayload(*ConfigRequest("fan_speed_rpm"));
  // 50 percent gives 15000, that is 300 rpm for each percent.
  EXPECT_EQ(mock->GetUInt64({"state", "fanSpeedRpm"}), 15000u);
  // The document has no geometry at all, yet the reply keeps its full length: 49 bytes here and
  // 191 for the ZEP form, all zero.
  EXPECT_EQ(mock->BuildReplyPayload(*ConfigRequest("geometry_info")), Bytes(49, 0));
  EXPECT_EQ(mock->BuildReplyPayload(*ConfigRequest("zep_geometry_info")), Bytes(191, 0));
  mock->Close(false);
}

// A ZEP component whose own position is zero is read from the flat members
// of "geometryInfo"; the ZEP defaults name the orientation of the third bar
// "bar2_to_bar0_orientation", which the flat key does not read.
TEST(ReplyPayload, ZepGeometryFallsBackToFlatMembers) {
  auto mock = MakeMock(json::parse(R"({"type":"ZEP_SystemHub","state":{
      "geometryInfo":{"bar0_mount_type":7,"bar2_x":5,"bar2_z":-1,"bar2_to_bar0_orientation":3,
                      "bar1_orientation_to_bar0":2},
      "secondBarInfo":{"y":4,"orientation_to_bar0":1}}})"));
  ASSERT_TRUE(mock->Open());
  const Bytes reply = mock->BuildReplyPayload(*ConfigRequest("zep_geometry_info"));
  // This must stop the test on a wrong size, because the fixed indexes below would otherwise read
  // past the end.
  ASSERT_EQ(reply.size(), 191u);
  EXPECT_EQ(reply[36], 0);             // bar0 orientation
  EXPECT_EQ(reply[37], 7);             // bar0 mount type
  const std::size_t second = 36 + 15;  // first component
  // Coordinates are four bytes, highest first: x takes offsets 0 to 3 and y 4 to 7, so a y of 4
  // shows up in offset 7.
  EXPECT_EQ(reply[second + 7], 4);     // its own y
  // "geometryInfo" also holds an orientation of 2 for this bar, but a y of 4 makes the component's
  // own position non-zero, so its own object is used and the answer is 1.
  EXPECT_EQ(reply[second + 12], 1);    // its own orientation
  // Each component takes 28 bytes: 12 for the position, then the orientation at offset 12 and the
  // mounting and sensor values. The third bar therefore starts at 51 + 28 = 79.
  const std::size_t third = second + 28;
  // There is no object for the third bar, so its position is zero and the flat members are read: x
  // is 5, the absent y is 0 and z is -1, which is FF FF FF FF.
  EXPECT_EQ(ToHex(Bytes(reply.begin() + third, reply.begin() + third + 12)),
            "00 00 00 05 00 00 00 00 FF FF FF FF");
  EXPECT_EQ(reply[third + 12], 0);  // "bar2_orientation_to_bar0" is absent
  mock->Close(false);
}

// The size is eight points of three 16-bit coordinates, 8 * 6 = 48 bytes, followed by one byte
// each for the bit shift, the priority and the number of vertices. Points that the document leaves
// out still take their place.
TEST(ReplyPayload, ZoneDefinitionHas51Bytes) {
  auto mock = MakeMock(json::parse(R"({"type":"krn190","state":{"zoning":{"zoneDefinitionIndex3":{
      "point0":{"x":-200,"y":1,"z":2},"point7":{"z":3},"bitShift":4,"zonePriority":5,"numberOfVertices":6}}}})"));
  ASSERT_TRUE(mock->Open());
  const Bytes reply = mock->BuildReplyPayload(*ConfigRequest("zone_definition_index3"));
  ASSERT_EQ(reply.size(), 51u);
  // Coordinates are signed and big-endian: -200 is 65536 - 200 = 65336 = 0xFF38.
  EXPECT_EQ(ToHex(Bytes(reply.begin(), reply.begin() + 6)), "FF 38 00 01 00 02");
  // Point 7 starts at 7 * 6 = 42, so its z of 3 is at 46 and 47, and the three single bytes fill
  // 48 to 50.
  EXPECT_EQ(ToHex(Bytes(reply.begin() + 46, reply.end())), "00 03 04 05 06");
  mock->Close(false);
}

TEST(ReplyPayload, MissingEqualiserSegmentComesFromTheDefaults) {
  json document = DefaultDocument("krn160");
  // The object stays in place but is emptied, so the lookup fails at the segment and not at its
  // parent.
  document["state"]["microphoneEq"] = json::object();  // no segments
  auto mock = MakeMock(document);
  ASSERT_TRUE(mock->Open());
  const Bytes reply = mock->BuildReplyPayload(*ConfigRequest("microphone_eq_segment5"));
  // 32 bytes are sixteen 16-bit words, the first of them 0x0400.
  EXPECT_EQ(reply.size(), 32u);
  EXPECT_EQ(ToHex(Bytes(reply.begin(), reply.begin() + 2)), "04 00");
  // The default is also written into the state, so this read has to come after the build that puts
  // it there.
  EXPECT_NE(mock->GetString({"state", "microphoneEq", "segment5"}), "");
  mock->Close(false);
}

TEST(ReplyPayload, FindKeyByValueTakesTheLowestKeyOfEqualNames) {
  const ValueNames names{{1, "a"}, {2, "b"}, {3, "b"}};
  // Keys 2 and 3 both have the name "b"; the search goes up from the start of the range and stops
  // at the first match.
  EXPECT_EQ(protocol::channel::FindKeyByValue(names.begin(), names.end(), "b")->first, 2);
  // A miss is reported as the end of the range, so callers must compare with it before they use
  // the result. Names must match in full and in letter case: neither "B" nor "bb" finds "b".
  EXPECT_EQ(protocol::channel::FindKeyByValue(names.begin(), names.end(), "B"), names.end());
  EXPECT_EQ(protocol::channel::FindKeyByValue(names.begin(), names.end(), "bb"), names.end());
}

// The packed clock of `t` in UTC.
std::uint64_t Packed(std::time_t t) {
  std::tm utc{};
  // The reentrant form fills the caller's own structure and leaves the shared buffer of gmtime
  // alone.
  gmtime_r(&t, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted to calendar values.
  const auto year = static_cast<std::uint64_t>(utc.tm_year + 1900);
  // The year takes the low 16 bits, then month, day, hour, minute and second take one byte each,
  // and the top byte stays zero. 1970-01-02 03:04:05 packs to 0x00050403020107B2, where 07B2 is
  // 1970. Each part is widened to 64 bits first, since shifting a 32-bit value by 32 or more is
  // undefined.
  return year | static_cast<std::uint64_t>(utc.tm_mon + 1) << 16 |
         static_cast<std::uint64_t>(utc.tm_mday) << 24 | static_cast<std::uint64_t>(utc.tm_hour) << 32 |
         static_cast<std::uint64_t>(utc.tm_min) << 40 | static_cast<std::uint64_t>(utc.tm_sec) << 48;
}

// The wall clock in whole seconds, read just before and just after the read
// under test. At the turn of a second time() lags the system clock by up to a
// scheduler tick, so the earlier reading takes time() and the later one the
// system clock: between them lies whichever of the two the code reads.
std::time_t SecondBefore() { return std::time(nullptr); }
std::time_t SecondAfter() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// Whether `packed` is the packed clock of a second from `from` to `to`: the
// wall clock read before and after the one read under test, which a busy
// machine may stretch over several seconds.
bool PackedBetween(std::uint64_t packed, std::time_t from, std::time_t to) {
  // Both ends count, so a read that falls within a single second is still compared once. Stepping
  // through the seconds and packing each one avoids having to unpack the value under test.
  for (std::time_t t = from; t <= to; ++t) {
    if (packed == Packed(t)) return true;
  }
  return false;
}

// Packed() works in UTC while the code under test uses local time, so the comparison holds only
// with the local zone set to UTC.
TEST_F(LocalTimeUtc, RealTimeClockIsTheLocalTimeOfNowMinusTheOffset) {
  // The offset is subtracted: 3600 gives a clock one hour behind, and -86400 one a full day ahead.
  for (std::int64_t offset : {0, 3600, -86400}) {
    SCOPED_TRACE(offset);
    const std::time_t before = SecondBefore();
    const std::uint64_t packed = protocol::channel::MakeRealTimeClockBytes(offset);
    const std::time_t after = SecondAfter();
    EXPECT_TRUE(PackedBetween(packed, before - offset, after - offset));
    // The top byte must be empty because the reply carries only the lower seven.
    EXPECT_EQ(packed >> 56, 0u);
  }
  // A moment before 1970 has no calendar time here: zeros.
  EXPECT_EQ(protocol::channel::MakeRealTimeClockBytes(std::time(nullptr) + 10), 0u);
  // Subtracting the smallest 64-bit number from the current time would overflow, so this extreme
  // offset must also end in zeros.
  EXPECT_EQ(protocol::channel::MakeRealTimeClockBytes(std::numeric_limits<std::int64_t>::min()), 0u);
}

TEST_F(LocalTimeUtc, RealTimeClockReplyIsSevenBytesOfThatClock) {
  // The stored text is the offset in seconds and not a clock value, so the reply must show the
  // time one hour ago.
  const json document = json::parse(R"({"type":"krn160","state":{"realTimeClock":"3600"}})");
  const std::time_t before = SecondBefore();
  const Bytes reply = Build(document, "real_time_clock", {}, {});
  const std::time_t after = SecondAfter();
  ASSERT_EQ(reply.size(), 7u);
  std::uint64_t packed = 0;
  // The reply has its lowest byte first, so byte i goes back to bit 8 * i: bytes 0 and 1 form the
  // year and byte 6 is the second. The eighth byte is not sent and stays zero, as in Packed().
  for (std::size_t i = 0; i < 7; ++i) packed |= static_cast<std::uint64_t>(reply[i]) << (8 * i);
  EXPECT_TRUE(PackedBetween(packed, before - 3600, after - 3600));
}

}  // namespace
}  // namespace bexlon::testing
