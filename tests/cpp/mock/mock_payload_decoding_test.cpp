// Written payloads and the document values they leave.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

#include "MockFacadeSupport.h"
#include "mock/channel/PayloadDecoding.h"

namespace bexlon::testing {
namespace {

using protocol::ValueNames;
using namespace protocol::channel;

// Byte-to-name tables handed to the decoder with a payload. Where a table covers the byte, the
// document gets the name, so 01 with kMute is stored as "muted"; 07, which it lacks, is stored as
// the text "7".
const ValueNames kMute{{0, "not_muted"}, {1, "muted"}};
const ValueNames kSpeed{{1, "Full"}, {2, "High"}};
// The tracking tables differ in size and meaning, and a tracking payload is eight bytes wide, so
// the decoder has to pick the right byte before it looks up a name.
const ValueNames kTrackingMode{{0, "Mode1"}, {1, "Mode2"}, {2, "Default"}};
const ValueNames kTrackingArea{{0, "Full"}, {1, "TopTwoThirds"}, {2, "TopHalf"}};

// One write and the state it must leave. Both documents are JSON text, parsed when the case runs.
struct StateCase {
  const char* label;
  const char* key;
  const char* name;
  // Bytes in wire order, with spaces only for reading. An empty string is a payload of no bytes,
  // which for speakerVolume stores 0.
  const char* payload;  // hex
  // Left empty where the property has no named values; the outcome then rests on the payload's
  // length and the property's name.
  ValueNames names;
  const char* before;  // the document's "state" before
  const char* after;   // expected "state" after
};

// Byte order depends on the payload's form. Two bytes are big-endian, so 01 2C is 1 * 256 + 44 =
// 300, while eight bytes starting with FE and otherwise FF are a little-endian signed -2. A
// tracking record is read by position: byte 0 for retain seconds, byte 1 for area, byte 2 for
// mode. The microphone threshold stays unsigned and becomes text, so FF FF FF FE gives
// "4294967294" and not -2.
const std::vector<StateCase>& StateCases() {
  // In a clock payload the first byte selects the twelve-hour form, in which hour 0 shows as 12 AM
  // and 0D as 01 PM. Seconds wrap without a carry: 46 hex is 70, shown as 10 while the minute
  // stays 05. Room dimensions are 37 bytes: six limits and three second-bar coordinates of four
  // bytes, then an orientation byte. Non-zero limits alone store userRoomDimensions, non-zero
  // coordinates alone store secondBarInfo, both together store one flat roomDimensionsInternal,
  // and all zeros store the first two.
  static const std::vector<StateCase> cases = {
      {"EmptyPayloadStoresZero", "speakerVolume", "speaker_volume", "", {}, "{}", R"({"speakerVolume":0})"},
      {"NamedByteStoresItsName", "speakerMute", "speaker_mute", "01", kMute, "{}",
       R"({"speakerMute":"muted"})"},
      {"UnnamedByteStoresItsDecimalText", "speakerMute", "speaker_mute", "07", kMute, "{}",
       R"({"speakerMute":"7"})"},
      {"UnnamedTestByteStoresZero", "testEeprom", "test_eeprom", "05", {}, "{}", R"({"testEeprom":0})"},
      {"TwoBytesAreBigEndian", "rt60", "rt60", "01 2C", {}, "{}", R"({"rt60":300})"},
      {"ThresholdIsUnsignedText",
       "microphoneThreshold",
       "microphone_threshold",
       "FF FF FF FE",
       {},
       "{}",
       R"({"microphoneThreshold":"4294967294"})"},
      {"FourBytesOfAnotherNameStoreNothing", "upTime", "up_time", "00 00 00 01", {}, "{}", "{}"},
      {"SevenBytesOfAnotherNameStoreNothing", "upTime", "up_time", "41 42 43 44 45 46 47", {}, "{}", "{}"},
      // A serial number is its bytes as text, whatever their length.
      {"SerialNumberOfTwoBytesIsText",
       "serialNumber",
       "new_serial_number",
       "41 42",
       {},
       "{}",
       R"({"hardwareComponents":[{"serialNumber":"AB"}],"serialNumber":"AB"})"},
      {"SerialNumberOfSevenBytesIsText",
       "serialNumber",
       "new_serial_number",
       "41 42 43 44 45 46 47",
       {},
       "{}",
       R"({"hardwareComponents":[{"serialNumber":"ABCDEFG"}],"serialNumber":"ABCDEFG"})"},
      {"SerialNumberOfEightBytesIsText", "serialNumber", "new_serial_number", "01 42 43 44 45 46 47 48",
       kMute, "{}",
       R"({"hardwareComponents":[{"serialNumber":"\u0001BCDEFGH"}],"serialNumber":"\u0001BCDEFGH"})"},
      {"BoardSerialNumberOfOneByteIsText",
       "boardSerialNumber",
       "board_serial_number",
       "41",
       {},
       "{}",
       R"({"boardSerialNumber":"A"})"},
      {"EightBytesWithNamedFirstByte", "usbSpeedMode", "usb_speed_mode", "02 00 00 00 00 00 00 00", kSpeed,
       "{}", R"({"usbSpeedMode":"High"})"},
      // The tracking record carries one property's value in that property's
      // own byte, the others zero.
      {"TrackingModeRecordStoresItsOwnByte", "trackingMode", "tracking_mode", "00 00 02 00 00 00 00 00",
       kTrackingMode, R"({"trackingMode":"Mode1"})", R"({"trackingMode":"Default"})"},
      {"TrackingAreaRecordStoresItsOwnByte", "trackingArea", "tracking_area", "00 01 00 00 00 00 00 00",
       kTrackingArea, "{}", R"({"trackingArea":"TopTwoThirds"})"},
      {"TrackingRetainRecordStoresItsOwnByte",
       "trackingRetainSeconds",
       "tracking_retain_seconds",
       "05 00 00 00 00 00 00 00",
       {},
       R"({"trackingRetainSeconds":"3"})",
       R"({"trackingRetainSeconds":"5"})"},
      {"EightBytesLittleEndian",
       "panValue",
       "pan_value",
       "FE FF FF FF FF FF FF FF",
       {},
       "{}",
       R"({"panValue":-2})"},
      {"NamedSpeedModeSetsTheSpeed", "usbSpeedMode", "usb_speed_mode", "02", kSpeed, R"({"usbSpeedMode":1})",
       R"({"usbSpeed":3,"usbSpeedMode":"High"})"},
      {"NamedSpeedWithoutModeEndsAsTheName", "usbSpeed", "usb_speed", "02", kSpeed, "{}",
       R"({"usbSpeed":"High"})"},
      {"MacAddressText",
       "macAddress",
       "mac_address",
       "00 1A 2B 3C 4D 5E",
       {},
       "{}",
       R"({"macAddress":"00:1a:2b:3c:4d:5e"})"},
      {"SerialNumberInThreePlaces",
       "serialNumber",
       "serial_number",
       "41 42 43",
       {},
       "{}",
       R"({"serialNumber":"ABC","hardwareComponents":[{"serialNumber":"ABC"}]})"},
      {"BoardSerial",
       "boardSerialNumber",
       "board_serial_number",
       "42 53 4E",
       {},
       "{}",
       R"({"boardSerialNumber":"BSN"})"},
      {"TwelveHourClock", "time", "time", "01 00 05 46", {}, "{}", R"({"time":"12:05:10 AM"})"},
      {"TwelveHourClockAfternoon", "time", "time", "01 0D 00 00", {}, "{}", R"({"time":"01:00:00 PM"})"},
      {"TwentyFourHourClock", "time", "time", "00 0D 07 09", {}, "{}", R"({"time":"13:07:09"})"},
      {"LedLevelOfIndexFive",
       "ledLevel",
       "led_level",
       "05 01 02 03 04",
       {},
       "{}",
       R"({"ledLevel":{"D23":"0x05, 1, 2, 3, 4"}})"},
      {"LedLevelIndexBeyondSeven", "ledLevel", "led_level", "08 01 02 03 04", {}, "{}", "{}"},
      {"RpiLedLink",
       "rpiLedState",
       "rpi_led_state",
       "00 02 03",
       {},
       "{}",
       R"({"rpiLedState":{"linkStatus":"0x00, 2, 3"}})"},
      {"RpiLedCloud",
       "rpiLedState",
       "rpi_led_state",
       "01 02 03",
       {},
       "{}",
       R"({"rpiLedState":{"cloudStatus":"0x01, 2, 3"}})"},
      {"BarInfoFields",
       "thirdBarInfo",
       "bar_2_info",
       "00 00 00 01 FF FF FF FF 00 00 00 03 02 01 00 00 00 04 05 06 00 00 00 07 00 00 00 08",
       {},
       "{}",
       R"({"thirdBarInfo":{"x":1,"y":-1,"z":3,"orientation_to_bar0":2,"mount_type":1,"wall_mount_fine":4,
           "wall_mount_gross":5,"ceiling_mount_gross":6,"accelerometer":7,"magnetometer":8}})"},
      {"RoomOfZerosWritesBoth",
       "roomDimensionsInternal",
       "room_dimensions_internal",
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 "
       "00 00 00",
       {},
       "{}",
       R"({"userRoomDimensions":{"x_limit_left":0,"x_limit_right":0,"y_limit_near":0,"y_limit_far":0,
           "z_limit_down":0,"z_limit_up":0},"secondBarInfo":{"x":0,"y":0,"z":0,"orientation_to_bar0":0}})"},
      {"RoomLimitsOnly",
       "roomDimensionsInternal",
       "room_dimensions_internal",
       "00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00 00 00 00 00 00 00 "
       "00 "
       "00 00 02",
       {},
       "{}",
       R"({"userRoomDimensions":{"x_limit_left":1,"x_limit_right":2,"y_limit_near":3,"y_limit_far":4,
           "z_limit_down":5,"z_limit_up":6}})"},
      {"RoomSecondBarOnly",
       "roomDimensionsInternal",
       "room_dimensions_internal",
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00 08 FF "
       "FF "
       "FF FF 03",
       {},
       "{}",
       R"({"secondBarInfo":{"x":7,"y":8,"z":-1,"orientation_to_bar0":3}})"},
      {"RoomBoth",
       "roomDimensionsInternal",
       "room_dimensions_internal",
       "00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00 00 00 "
       "00 "
       "00 00 01",
       {},
       "{}",
       R"({"roomDimensionsInternal":{"x_limit_left":1,"x_limit_right":0,"y_limit_near":0,"y_limit_far":0,
           "z_limit_down":0,"z_limit_up":0,"bar1_x":7,"bar1_y":0,"bar1_z":0,"orientation_to_bar0":1}})"},
      {"EmmcTestStoresZero", "testEmmc", "test_emmc", "01 02 03", {}, "{}", R"({"testEmmc":0})"},
      {"UnknownKeyStoresNothing", "somethingElse", "something_else", "01 02 03", {}, "{}", "{}"},
  };
  return cases;
}

// Runs `apply` inside one saving bracket and returns the document's state.
template <typename Apply>
json Applied(const char* stateBefore, Apply apply) {
  // The type and the starting state are the whole document given to the mock. An exception that
  // escaped `apply` would skip the Close below, so tests that expect one catch it inside their
  // lambda.
  auto mock = MakeMock(json{{"type", "krn190"}, {"state", json::parse(stateBefore)}});
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(mock->Open());
  apply(*mock);
  mock->Close(true);
  // Read after Close, so the tests see what is left once the bracket has ended. Only "state" is
  // returned; values at the top level of the document need a test of their own.
  return mock->State()->Document()["state"];
}

class StateValueTest : public ::testing::TestWithParam<StateCase> {};

// Runs once for each entry of StateCases().
TEST_P(StateValueTest, LeavesTheDocumentValue) {
  const StateCase& c = GetParam();
  const json state = Applied(
      c.before, [&](Mock& mock) { ApplyStateValue(mock, c.key, c.name, FromHex(c.payload), c.names); });
  // Compares the whole state, so a stray extra key fails as surely as a wrong value, and the
  // number 0 does not pass for the text "0".
  EXPECT_EQ(state, json::parse(c.after)) << state.dump();
}

// The label becomes part of the test's name, so a new case needs a label that is unique and made
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Payloads, StateValueTest, ::testing::ValuesIn(StateCases()),
                         [](const ::testing::TestParamInfo<StateCase>& info) { return info.param.label; });

// The identity lies beside "state", not in it, so this test opens and closes the mock itself
// instead of using Applied.
TEST(PayloadDecoding, SerialNumberAlsoSetsTheTopLevelIdentity) {
  auto mock = MakeMock(json{{"type", "krn160"}, {"state", json::object()}});
  ASSERT_TRUE(mock->Open());
  ApplyStateValue(*mock, "serialNumber", "serial_number", FromHex("53 4E 31"), {});
  mock->Close(true);
  EXPECT_EQ(mock->State()->Document()["serialNumber"], "SN1");
}

// Too short for its decoder: an error, and the document keeps every value.
TEST(PayloadDecoding, ShortPayloadsStoreNothing) {
  struct Case {
    const char* key;
    const char* name;
    std::size_t size;
  };
  // The bar record needs 28 bytes and the room record 37, so 27 and 36 are one byte short. Ten
  // bytes hold a whole x and y but break off inside z, which shows whether fields are stored
  // before the decoder has read the rest.
  const std::vector<Case> cases = {{"ledLevel", "led_level", 3},
                                   {"thirdBarInfo", "bar_2_info", 10},
                                   {"thirdBarInfo", "bar_2_info", 27},
                                   {"roomDimensionsInternal", "room_dimensions_internal", 36},
                                   {"time", "time", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.size));
    // Holds an x of 9 and a time, which a partial store would replace: four bytes of 0x11 decode
    // to a quite different x.
    const char* before = R"({"thirdBarInfo":{"x":9},"time":"x"})";
    const json state = Applied(before, [&](Mock& mock) {
      // Caught here so that the mock is still closed with saving, and the comparison below covers
      // what such a save leaves.
      EXPECT_THROW(ApplyStateValue(mock, c.key, c.name, Bytes(c.size, 0x11), {}), std::out_of_range);
    });
    EXPECT_EQ(state, json::parse(before));
  }
}

TEST_F(LocalTimeUtc, RealTimeClockWriteStoresTheOffsetFromNow) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // An hour back gives an offset that is clearly not zero and whose sign is known: the stored
  // value is the present minus the written time.
  const std::time_t hourAgo = now - 3600;
  localtime_r(&hourAgo, &local);
  const int year = local.tm_year + 1900;
  // The year goes low byte first, so 2024, which is 0x07E8, is sent as E8 07. The month is sent
  // counting from 1, while tm_mon counts from 0.
  const Bytes payload{static_cast<std::uint8_t>(year & 0xFF),      static_cast<std::uint8_t>(year >> 8),
                      static_cast<std::uint8_t>(local.tm_mon + 1), static_cast<std::uint8_t>(local.tm_mday),
                      static_cast<std::uint8_t>(local.tm_hour),    static_cast<std::uint8_t>(local.tm_min),
                      static_cast<std::uint8_t>(local.tm_sec)};
  const json state = Applied(
      "{}", [&](Mock& mock) { ApplyStateValue(mock, "realTimeClock", "real_time_clock", payload, {}); });
  // The write reads the wall clock anew: as many seconds later as have
  // passed by now, at most. At the turn of a second time() lags the system
  // clock by up to a tick, so `now` took time() and `after` takes the system
  // clock: between them lies whichever of the two the write reads.
  const std::time_t after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::int64_t offset = state["realTimeClock"].get<std::int64_t>();
  // The write cannot see a clock earlier than `now`, so the offset is never under an hour. If the
  // second turns once in between, 3601 is accepted too.
  EXPECT_GE(offset, 3600);
  EXPECT_LE(offset, 3600 + (after - now));
}

// One zoning write; `before` and `after` hold only the "zoning" object, which the test wraps in a
// state.
struct ZoningCase {
  const char* label;
  const char* key;
  const char* payload;
  // With false, a zoneEnable write leaves the mask as it was, yet a named byte such as the master
  // switch is still stored.
  bool configurable;
  const char* before;  // "state"/"zoning" before
  // Null for the zone definition, whose result is checked field by field in the loop.
  const char* after;
};

const ValueNames kSwitch{{0, "Off"}, {1, "On"}};

TEST(PayloadDecoding, ZoningValues) {
  // Three big-endian signed 16-bit coordinates: FF38 is -200, then 1 and 2.
  const std::string point0 = "FF 38 00 01 00 02 ";
  std::string definition = point0;
  // Seven more points of six bytes, all zero, making eight points in 48 bytes. The three bytes
  // added next bring the definition to 51.
  for (int i = 0; i < 42; ++i) definition += "00 ";
  definition += "04 05 06";
  // The enable payload is a bit number and an on/off byte. 03 01 on the decimal mask "1" gives 1 |
  // 8 = 9, written back as sixteen hex digits. 40 hex is 64, which wraps to bit 0, so switching it
  // off turns 0x3 into 0x2. The eight flag bytes are little-endian, putting the final 80 at the
  // front of the text. The definition case points into the string built above, which must not
  // change while the cases are in use.
  const std::vector<ZoningCase> cases = {
      {"NamedByte", "zoningMasterSwitch", "01", false, "{}", R"({"zoningMasterSwitch":"On"})"},
      {"UnnamedByteStoresNothing", "zoningMasterSwitch", "07", true, "{}", "{}"},
      {"EnableBitThree", "zoneEnable", "03 01", true, R"({"zoneEnableFlags":"1"})",
       R"({"zoneEnableFlags":"0x0000000000000009","zoningControlMode":"Disable"})"},
      {"DisableBitZeroOfHexMask", "zoneEnable", "40 00", true, R"({"zoneEnableFlags":"0x3"})",
       R"({"zoneEnableFlags":"0x0000000000000002","zoningControlMode":"Disable"})"},
      {"EnableWithoutConfigChangesNothing", "zoneEnable", "03 01", false, R"({"zoneEnableFlags":"1"})",
       R"({"zoneEnableFlags":"1"})"},
      {"EightBytesAsHexText", "zoneTypeFlags", "01 02 00 00 00 00 00 80", true, "{}",
       R"({"zoneTypeFlags":"0x8000000000000201","zoningControlMode":"Disable"})"},
      {"ZoneDefinition", "zoneDefinitionIndex2", definition.c_str(), true, "{}", nullptr},
      {"ShortDefinitionStoresNothing", "zoneDefinitionIndex2", "FF 38 00 01", true, "{}", "{}"},
  };
  for (const ZoningCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string before = std::string(R"({"zoning":)") + c.before + "}";
    const json state = Applied(before.c_str(), [&](Mock& mock) {
      ApplyZoningValue(mock, c.key, FromHex(c.payload), kSwitch, c.configurable);
    });
    // A null `after` goes on to the field checks below.
    if (c.after != nullptr) {
      EXPECT_EQ(state["zoning"], json::parse(c.after)) << state.dump();
      continue;
    }
    const json& zone = state["zoning"][c.key];
    EXPECT_EQ(zone["point0"], (json{{"x", -200}, {"y", 1}, {"z", 2}}));
    EXPECT_EQ(zone["point7"], (json{{"x", 0}, {"y", 0}, {"z", 0}}));
    EXPECT_EQ(zone["bitShift"], 4);
    EXPECT_EQ(zone["zonePriority"], 5);
    EXPECT_EQ(zone["numberOfVertices"], 6);
    // Storing a definition also sets the control mode, as the mask and flag writes above do.
    EXPECT_EQ(state["zoning"]["zoningControlMode"], "Disable");
  }
}

TEST(PayloadDecoding, BadZoneMaskFailsBeforeAnyStore) {
  // "lots" is no number in any form the mask may take. The payload is the one that succeeds in
  // ZoningValues, so only the stored mask can cause the failure.
  const json state = Applied(R"({"zoning":{"zoneEnableFlags":"lots"}})", [](Mock& mock) {
    EXPECT_THROW(ApplyZoningValue(mock, "zoneEnable", FromHex("03 01"), {}, true), std::invalid_argument);
  });
  // The missing zoningControlMode shows that the mask is parsed before the mode is set.
  EXPECT_EQ(state, json::parse(R"({"zoning":{"zoneEnableFlags":"lots"}})"));
}

TEST(PayloadDecoding, MicrophoneEqualiserWords) {
  const json state = Applied("{}", [](Mock& mock) {
    // Bytes pair into big-endian words, and an odd last byte is dropped: 12 34 AB CD EF gives two
    // words and loses EF. A lone byte therefore leaves an empty text, but its segment is still
    // stored, beside the one written before it.
    ApplyMicrophoneEqValue(mock, "microphone_eq_segment0", FromHex("12 34 AB CD EF"));
    ApplyMicrophoneEqValue(mock, "microphone_eq_segment7", FromHex("01"));
    // This name ends before the place where the segment's name would start.
    EXPECT_THROW(ApplyMicrophoneEqValue(mock, "microphone_e", FromHex("01 02")), std::out_of_range);
  });
  EXPECT_EQ(state, json::parse(R"({"microphoneEq":{"segment0":"0x1234,0xabcd","segment7":""}})"));
}

TEST(PayloadDecoding, BarAndPodInfoNames) {
  // The bar or pod number has to follow the prefix directly, so names that merely contain
  // "bar_info" do not count. A suffix after "info" is allowed and leads to the same key as the
  // plain name.
  const std::vector<std::tuple<std::string, bool, std::string>> cases = {
      {"bar_0_info", true, "firstBarInfo"},
      {"bar_1_info", true, "secondBarInfo"},
      {"bar_2_info", true, "thirdBarInfo"},
      {"bar_3_info", true, "fourthBarInfo"},
      {"pod_0_info", true, "firstPodInfo"},
      {"pod_1_info", true, "secondPodInfo"},
      {"bar_1_info_calibrated", true, "secondBarInfo"},
      {"second_bar_info", false, ""},
      {"calibrated_second_bar_info", false, ""},
      {"bar_address_primary", false, ""},
      {"identify_bar_0", false, ""},
  };
  for (const auto& [name, isInfo, key] : cases) {
    EXPECT_EQ(IsBarPodInfoName(name), isInfo) << name;
    // The key is asked for only where the name qualifies, since MakeBarPodInfoKey does not itself
    // refuse other names reliably, as the two checks after the loop show.
    if (isInfo) {
      EXPECT_EQ(MakeBarPodInfoKey(name), key) << name;
    }
  }
  // A number without a key of its own falls back to the first bar, whereas a name too short to
  // hold a number throws.
  EXPECT_EQ(MakeBarPodInfoKey("bar_9_info"), "firstBarInfo");
  EXPECT_THROW(MakeBarPodInfoKey("bar"), std::out_of_range);
  // Both the "zone" and the "zoning" spellings count as zone names.
  EXPECT_TRUE(IsZoneName("zoneEnable"));
  EXPECT_TRUE(IsZoneName("zoningFlags"));
  EXPECT_FALSE(IsZoneName("speakerVolume"));
}

}  // namespace
}  // namespace bexlon::testing
