// A device's audio settings put back to their defaults: the lists by product,
// the write order, the per-write report and the KRN160's extra room clear.
#include <nlohmann/json.hpp>

#include "../mock/MockConnectionSupport.h"
#include "DeviceCoreSupport.h"
#include "device/AudioSettingsReset.h"

namespace bexlon::testing {
namespace {

// Keeps the order of the list, so a comparison with an expected vector checks the write order as
// well as the membership.
std::vector<std::string> Names(const std::vector<device::AudioSettingDefault>& list) {
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(entry.name);
  return names;
}

// The supported-command list the product's command table gives a firmware.
std::vector<device::command::CommandDescriptor> TableOf(std::int32_t product, int major, int minor,
                                                        int patch = 0) {
  // Only the product and the version vary between callers; the build type is fixed at 0 and the
  // patch defaults to 0, so TableOf(PT::KRN150, 4, 1) asks for the table of firmware 4.1.0.
  device::firmware::Firmware firmware;
  firmware.productType = product;
  firmware.buildType = 0;
  firmware.major = major;
  firmware.minor = minor;
  firmware.patch = patch;
  // The table comes from the mock's own simulator code, so a change to the simulated command table
  // can change which default lists the rows below should expect.
  return mock::sim::CommandIdentifiers(firmware).Descriptors();
}

// The names are sorted, as in every list here. The camera test also relies on the position: it
// reads entry 4 of the report as "speaker_treble_level" and expects its value, 90.
const std::vector<std::string> kCommon = {"echo_reduction_level", "microphone_gain", "microphonic_pickup",
                                          "noise_reduction_level", "speaker_treble_level"};

// The common five plus "speaker_bass_level", which sorts just before the treble level. Reset and
// clean-up share this one list for the product.
const std::vector<std::string> kKrn120 = {"echo_reduction_level", "microphone_gain",
                                          "microphonic_pickup",   "noise_reduction_level",
                                          "speaker_bass_level",   "speaker_treble_level"};

// The KRN150 reset without and with the one setting the device's list decides.
const std::vector<std::string> kKrn150Reset = {
    "auxiliary_output_state",    "echo_reduction_level", "maximum_bubble_distance_x",
    "maximum_bubble_distance_y", "microphone_gain",      "microphonic_pickup",
    "noise_reduction_level",     "presentation_mode",    "presenter_bar_id",
    "speaker_bass_level",        "speaker_treble_level", "voice_amplification_aux_in",
    "voice_amplification_level"};
// The thirteen names above plus "presentation_mode_enabled_state", which sorts between
// "presentation_mode" and "presenter_bar_id". A name added to one of the two vectors has to be
// added to the other, as nothing derives one from the other.
const std::vector<std::string> kKrn150ResetDisputed = {
    "auxiliary_output_state",     "echo_reduction_level",     "maximum_bubble_distance_x",
    "maximum_bubble_distance_y",  "microphone_gain",          "microphonic_pickup",
    "noise_reduction_level",      "presentation_mode",        "presentation_mode_enabled_state",
    "presenter_bar_id",           "speaker_bass_level",       "speaker_treble_level",
    "voice_amplification_aux_in", "voice_amplification_level"};
// Not a subset of the reset list: it has "voice_amplification", which the reset lacks, and leaves
// out the bubble distances, the presentation mode and the presenter bar. "voice_amplification"
// sorts before the longer names that begin with it.
const std::vector<std::string> kKrn150CleanUp = {
    "auxiliary_output_state",     "echo_reduction_level",     "microphone_gain",      "microphonic_pickup",
    "noise_reduction_level",      "speaker_bass_level",       "speaker_treble_level", "voice_amplification",
    "voice_amplification_aux_in", "voice_amplification_level"};

// Fourteen names in plain character order: "voice_amp_mic_gain" comes before
// "voice_amplification_aux_in" because '_' sorts before 'l'. This list holds whatever the firmware
// refuses, so the device test below expects it for 1.8.0 and 1.9.2 alike.
const std::vector<std::string> kKrn160Reset = {"auxiliary_output_state",
                                               "dynamic_boost_enabled",
                                               "echo_reduction_level",
                                               "microphone_ducking_enabled",
                                               "microphone_eq",
                                               "microphone_gain",
                                               "microphone_threshold",
                                               "microphonic_pickup",
                                               "noise_reduction_level",
                                               "speaker_bass_level",
                                               "speaker_treble_level",
                                               "voice_amp_mic_gain",
                                               "voice_amplification_aux_in",
                                               "voice_amplification_level"};
// The same fourteen with "presentation_mode_enabled_state" between the noise and bass levels. Only
// the row with an unloaded command list expects it; the 1.8 and 2.1 tables both lead to the
// shorter list.
const std::vector<std::string> kKrn160ResetDisputed = {"auxiliary_output_state",
                                                       "dynamic_boost_enabled",
                                                       "echo_reduction_level",
                                                       "microphone_ducking_enabled",
                                                       "microphone_eq",
                                                       "microphone_gain",
                                                       "microphone_threshold",
                                                       "microphonic_pickup",
                                                       "noise_reduction_level",
                                                       "presentation_mode_enabled_state",
                                                       "speaker_bass_level",
                                                       "speaker_treble_level",
                                                       "voice_amp_mic_gain",
                                                       "voice_amplification_aux_in",
                                                       "voice_amplification_level"};
// Twelve names: the fourteen of the reset without "microphone_eq", "microphone_threshold" and
// "voice_amp_mic_gain", plus "voice_amplification". The clean-up test below depends on this count
// for its pauses and its report size.
const std::vector<std::string> kKrn160CleanUp = {"auxiliary_output_state",
                                                 "dynamic_boost_enabled",
                                                 "echo_reduction_level",
                                                 "microphone_ducking_enabled",
                                                 "microphone_gain",
                                                 "microphonic_pickup",
                                                 "noise_reduction_level",
                                                 "speaker_bass_level",
                                                 "speaker_treble_level",
                                                 "voice_amplification",
                                                 "voice_amplification_aux_in",
                                                 "voice_amplification_level"};

// Calls the two list functions directly, with no device or manager, so a failure here lies in the
// choice of the list and not in the writing of it.
TEST(AudioSettingDefaultsTest, EachProductGetsItsListInNameOrder) {
  using Table = std::vector<device::command::CommandDescriptor>;
  // One call and its expected result: cleanUp picks the function, product and supported are its
  // arguments, and an empty supported stands for a device whose command list has not been loaded.
  struct Row {
    const char* label;
    std::int32_t product;
    bool cleanUp;
    Table supported;
    std::vector<std::string> names;
  };
  // An empty command list counts as unknown, not as "supports nothing": the KRN150 row with {}
  // expects the disputed setting, while the 1.9 row, whose table is loaded, expects it gone. The
  // lists are not otherwise cut to the firmware: the KRN160 1.8 row expects all fourteen names,
  // though the 1.8.0 device further down refuses five of them.
  const std::vector<Row> rows = {
      // Products outside the three bar families: the common five, whatever
      // their command table holds.
      {"VYC70 reset", PT::VYC70, false, TableOf(PT::VYC70, 9, 1), kCommon},
      {"VYC70 clean-up", PT::VYC70, true, TableOf(PT::VYC70, 9, 1), kCommon},
      {"generic UVC reset", PT::GenericUvc, false, {}, kCommon},
      {"ZEP hub clean-up", PT::ZEPSystemHub, true, TableOf(PT::ZEPSystemHub, 1, 2), kCommon},
      {"ZEP bar reset", PT::ZEPAudioBar, false, TableOf(PT::ZEPAudioBar, 1, 2), kCommon},
      {"ZEP pod clean-up", PT::ZEPMicPod, true, TableOf(PT::ZEPMicPod, 1, 2), kCommon},
      {"unrecognised reset", PT::Unrecognized, false, {}, kCommon},
      {"KRN120 reset", PT::KRN120, false, TableOf(PT::KRN120, 2, 7), kKrn120},
      {"KRN120 clean-up", PT::KRN120, true, TableOf(PT::KRN120, 2, 7), kKrn120},
      // The disputed setting follows the bar's table; nothing else does.
      {"KRN150 4.1 reset", PT::KRN150, false, TableOf(PT::KRN150, 4, 1), kKrn150ResetDisputed},
      {"KRN150 1.9 reset", PT::KRN150, false, TableOf(PT::KRN150, 1, 9), kKrn150Reset},
      {"KRN150 unloaded list", PT::KRN150, false, {}, kKrn150ResetDisputed},
      {"KRN150 clean-up", PT::KRN150, true, TableOf(PT::KRN150, 4, 1), kKrn150CleanUp},
      {"KRN160 2.1 reset", PT::KRN160, false, TableOf(PT::KRN160, 2, 1), kKrn160Reset},
      {"KRN160 1.8 reset", PT::KRN160, false, TableOf(PT::KRN160, 1, 8), kKrn160Reset},
      {"KRN160 unloaded list", PT::KRN160, false, {}, kKrn160ResetDisputed},
      {"KRN160 1.3 clean-up", PT::KRN160, true, TableOf(PT::KRN160, 1, 3), kKrn160CleanUp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto list = row.cleanUp ? device::CleanUpDefaults(row.product, row.supported)
                                  : device::ResetDefaults(row.product, row.supported);
    // Names are compared first and values after, so a wrong list shows up as a readable difference
    // in names under the row's label.
    EXPECT_EQ(Names(list), row.names);
    // The values written: the same for every product but the bass level.
    const std::map<std::string, std::vector<int>> values = {{"echo_reduction_level", {1}},
                                                            {"microphone_gain", {6}},
                                                            {"microphonic_pickup", {0}},
                                                            {"noise_reduction_level", {1}},
                                                            {"speaker_treble_level", {90}},
                                                            {"auxiliary_output_state", {0}},
                                                            {"voice_amplification_level", {25}},
                                                            {"voice_amplification_aux_in", {0}},
                                                            {"maximum_bubble_distance_x", {100}},
                                                            {"maximum_bubble_distance_y", {100}},
                                                            {"presenter_bar_id", {0}},
                                                            {"presentation_mode", {0}},
                                                            {"voice_amplification", {0}},
                                                            {"presentation_mode_enabled_state", {0}},
                                                            {"microphone_ducking_enabled", {0}},
                                                            {"dynamic_boost_enabled", {0}},
                                                            {"voice_amp_mic_gain", {10}},
                                                            {"microphone_threshold", {64}},
                                                            {"microphone_eq", {0, 0, 0}},
                                                            {"speaker_bass_level",
                                                             {row.product == PT::KRN120   ? 25
                                                              : row.product == PT::KRN150 ? 13
                                                                                          : 16}}};
    // Each entry is looked up by name, and a name that is missing from the map makes at() throw,
    // which fails the test. A new default therefore needs a line in the map as well as in its
    // list. The bass level depends on the row: 25 for a KRN120, 13 for a KRN150 and 16 for the
    // rest, which here means the KRN160.
    for (const auto& entry : list) EXPECT_EQ(entry.values, values.at(entry.name)) << entry.name;
  }
}

// Adds to the manager fixture a way to get one device from a document, and a way to run a reset
// and read its report.
class AudioSettingsResetTest : public ManagerTest {
 protected:
  // A manager (a new one on every call) that watches a mock file of
  // `document`, and its device.
  std::shared_ptr<Device> MockDevice(const json& document) {
    // The previous manager goes before the file is rewritten, because every call uses the same
    // path and a manager still watching it could pick up the next case's document.
    manager_.reset();
    WriteText(dir_ / "device.json", document.dump(2));
    auto settings = Settings();
    settings.monitorFile = true;
    StartManager(std::move(settings));
    // EXPECT and not ASSERT: googletest's fatal assertions return without a value, so they do not
    // compile in a function that returns a device.
    EXPECT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
    Settle();
    const auto devices = manager_->GetDevices();
    // Null when no device appeared, so callers assert on the result before they use it.
    return devices.empty() ? nullptr : devices.front();
  }

  // Runs `operation` and returns its parsed report.
  json Report(const std::function<void(const device::command::ResponseCallback&)>& operation) {
    // The answer is read as soon as `operation` returns, so the callback has to run before that.
    // It also captures this local by reference and must not be called later.
    std::shared_ptr<device::command::Response> answer;
    operation([&](std::shared_ptr<device::command::Response> response) { answer = std::move(response); });
    EXPECT_TRUE(answer);
    // A null JSON value has size 0 and yields no entries, so a missing answer also fails the
    // callers' checks of size or names instead of crashing in the parse.
    if (!answer) return json();
    EXPECT_EQ(answer->statusCode, 200);
    EXPECT_EQ(answer->payloadKind, device::command::PayloadKind::String);
    // Compact: no blank or line break between tokens.
    EXPECT_EQ(answer->stringValue, json::parse(answer->stringValue).dump());
    return json::parse(answer->stringValue);
  }

  TempDir dir_;
};

TEST_F(AudioSettingsResetTest, Krn160CleanUpReportsEveryWriteAndClearsTheRoom) {
  const auto device = MockDevice({{"type", "krn160"},
                                  {"buildType", "release"},
                                  {"serialNumber", "RS-160"},
                                  {"state", {{"firmwareVersion", "1.3.5"}}}});
  ASSERT_TRUE(device);
  // Drops the pauses recorded while the device was being set up, so that the counts at the end
  // cover the clean-up alone.
  clock_->ClearSlept();
  const json report = Report([&](const auto& done) { device->PostConfigResetSettingsCleanUp(done); });
  // Twelve defaults plus one entry for the room. The assertion is fatal because the code below
  // takes the last name off and indexes into the report.
  ASSERT_EQ(report.size(), 13u);
  std::vector<std::string> names;
  for (const auto& entry : report) {
    // Keys in the JSON text in name order.
    EXPECT_EQ(entry.dump().substr(0, 8), "{\"code\":");
    names.push_back(entry["name"]);
    // Ties the two fields together in both directions without demanding that each write succeeds;
    // which settings this firmware accepts is not part of this test.
    EXPECT_EQ(entry["success"], entry["code"] == 200);
    if (entry["success"] == true) {
      EXPECT_EQ(entry["message"], "success");
    }
  }
  // The last name is left out because the room entry is not one of the defaults; it is checked on
  // its own below.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end() - 1), kKrn160CleanUp);
  EXPECT_EQ(report.back()["name"], "room_dimensions_internal");
  // The room's value is the string "0", whereas a default with a single value is reported as a
  // bare number, as in the check of entry 0 below. JSON comparison tells the two apart, so the
  // types are pinned too.
  EXPECT_EQ(report.back()["value"], "0");
  EXPECT_EQ(report[0]["name"], "auxiliary_output_state");
  EXPECT_EQ(report[0]["value"], 0);
  // 100 ms after each of the twelve defaults, 2 s before the room.
  const auto slept = clock_->Slept();
  // The count follows the number of writes, not the number of successes.
  EXPECT_EQ(std::count(slept.begin(), slept.end(), Device::kAudioDefaultPause), 12);
  EXPECT_EQ(std::count(slept.begin(), slept.end(), Device::kRoomDimensionsPause), 1);
}

TEST_F(AudioSettingsResetTest, ABarWritesItsWholeListAndARefusalMarksOnlyItsEntry) {
  // Both vectors must be in report order, because the names and the refusals are collected in one
  // pass and compared in sequence.
  struct Case {
    const char* type;
    const char* firmware;
    std::vector<std::string> names;
    // The entries the device refuses.
    std::vector<std::string> refused;
  };
  // No KRN160 firmware has all of them: "microphone_eq" comes with 2.0.0,
  // when "microphone_gain" and "microphonic_pickup" go.
  const std::vector<Case> cases = {
      {"krn160", "1.9.2", kKrn160Reset, {"microphone_eq"}},
      // The family's code decides the list.
      {"krn190", "1.9.2", kKrn160Reset, {"microphone_eq"}},
      // A dual KRN gets the KRN150's; its presentation mode is refused in
      // the context that "presentation_mode_enabled_state" 0 sets.
      {"dual-krn", "4.1.0", kKrn150ResetDisputed, {"presentation_mode"}},
      {"krn160",
       "1.8.0",
       kKrn160Reset,
       {"dynamic_boost_enabled", "microphone_ducking_enabled", "microphone_eq", "microphone_threshold",
        "voice_amp_mic_gain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.firmware);
    // Starts without an identity; the key that identifies the device is added below according to
    // its type.
    json document = {
        {"type", c.type}, {"buildType", "release"}, {"state", {{"firmwareVersion", c.firmware}}}};
    // A KRN150 is known by its box address, the others by a serial number.
    if (std::string(c.type) == "dual-krn") {
      document["boxAddress"] = "AA0000000001";
    } else {
      document["serialNumber"] = "RS-BAR";
    }
    // Each case gets a new manager and a rewritten file, so settings written in one case do not
    // carry over into the next.
    const auto device = MockDevice(document);
    ASSERT_TRUE(device);
    const json report = Report([&](const auto& done) { device->ResetAudioSettings(done); });
    std::vector<std::string> names, refused;
    for (const auto& entry : report) {
      names.push_back(entry["name"]);
      // An accepted entry adds only its name. For firmware 1.8.0 that gives fourteen names and
      // five refusals, so nine writes went through after or between refused ones: a refusal does
      // not end the run.
      if (entry["success"] == true) continue;
      refused.push_back(entry["name"]);
      EXPECT_NE(entry["code"], 200);
      EXPECT_NE(entry["message"], "success");
      EXPECT_NE(entry["message"], "");
    }
    // The comparison is exact, so it also shows that a plain reset adds no room entry, unlike the
    // KRN160 clean-up.
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(refused, c.refused);
  }
}

TEST_F(AudioSettingsResetTest, ACameraWritesTheCommonFiveEachWithItsOwnOutcome) {
  const auto device = MockDevice({{"type", "vyc70"},
                                  {"buildType", "release"},
                                  {"serialNumber", "RS-CAM"},
                                  {"state", {{"firmwareVersion", "9.1.12"}}}});
  ASSERT_TRUE(device);
  // Both operations run on the same device and expect the same result, since a camera has one list
  // for both and its clean-up adds no room entry.
  for (bool cleanUp : {false, true}) {
    SCOPED_TRACE(cleanUp ? "clean-up" : "reset");
    // Cleared on each pass; otherwise the second one would count ten pauses instead of five.
    clock_->ClearSlept();
    const json report = Report([&](const auto& done) {
      if (cleanUp) {
        device->PostConfigResetSettingsCleanUp(done);
      } else {
        device->ResetAudioSettings(done);
      }
    });
    // The camera's command table has none of them: each write is refused,
    // and each entry says so.
    std::vector<std::string> names;
    for (const auto& entry : report) {
      names.push_back(entry["name"]);
      EXPECT_EQ(entry["success"], false);
      EXPECT_EQ(entry["code"], 418);
      EXPECT_EQ(entry["message"],
                "UnsupportedCommandException: this firmware build does not support the function you are "
                "attempting to call.");
    }
    // Fatal, because the next check reads entry 4, the treble level, and needs all five to be
    // there.
    ASSERT_EQ(names, kCommon);
    EXPECT_EQ(report[4]["value"], 90);
    // One write, and its pause, per entry.
    const auto slept = clock_->Slept();
    EXPECT_EQ(std::count(slept.begin(), slept.end(), Device::kAudioDefaultPause), 5);
  }
}

TEST_F(AudioSettingsResetTest, ADeviceWithoutAgentStillReportsEveryEntry) {
  // Default-constructed, with no services and no connection, so there is nothing to carry out a
  // write.
  Device device;
  std::shared_ptr<device::command::Response> answer;
  device.ResetAudioSettings([&](std::shared_ptr<device::command::Response> r) { answer = std::move(r); });
  ASSERT_TRUE(answer);
  // The outer status says that a report was delivered, not that the settings were written; the
  // failures are found only in the entries.
  EXPECT_EQ(answer->statusCode, 200);
  const json report = json::parse(answer->stringValue);
  // With no known bar product behind it, the device falls back to a list of five, the length of
  // the common one.
  ASSERT_EQ(report.size(), 5u);
  for (const auto& entry : report) {
    EXPECT_EQ(entry["success"], false);
    EXPECT_EQ(entry["code"], 421);
    EXPECT_EQ(entry["message"], "The device has no configuration agent.");
  }
}

}  // namespace
}  // namespace bexlon::testing
