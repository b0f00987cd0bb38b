// A device's audio settings put back to their defaults: the lists by product,
// the write order, the per-write report and the KRN160's extra room clear.
#include <nlohmann/json.hpp>

#include "../mock/MockConnectionSupport.h"
#include "DeviceCoreSupport.h"
#include "device/AudioSettingsReset.h"

namespace bexlon::testing {
namespace {

std::vector<std::string> Names(const std::vector<device::AudioSettingDefault>& list) {
  std::vector<std::string> names;
  for (const auto& entry : list) names.push_back(entry.name);
  return names;
}

// The supported-command list the product's command table gives a firmware.
std::vector<device::command::CommandDescriptor> TableOf(std::int32_t product, int major, int minor,
                                                        int patch = 0) {
  device::firmware::Firmware firmware;
  firmware.productType = product;
  firmware.buildType = 0;
  firmware.major = major;
  firmware.minor = minor;
  firmware.patch = patch;
  return mock::sim::CommandIdentifiers(firmware).Descriptors();
}

bool Holds(const std::vector<device::command::CommandDescriptor>& table, const std::string& name) {
  return std::any_of(table.begin(), table.end(), [&](const auto& d) { return d.name == name; });
}

bool Lists(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(AudioSettingDefaultsTest, WhatIsWrittenIsWhatTheProductsTableHas) {
  struct Row {
    const char* label;
    std::int32_t product;
    int major, minor;
    bool cleanUp;
  };
  const std::vector<Row> rows = {
      {"KRN120 2.7 reset", PT::KRN120, 2, 7, false},   {"KRN120 2.7 clean-up", PT::KRN120, 2, 7, true},
      {"KRN150 1.9 reset", PT::KRN150, 1, 9, false},   {"KRN150 4.1 reset", PT::KRN150, 4, 1, false},
      {"KRN150 4.1 clean-up", PT::KRN150, 4, 1, true}, {"KRN160 1.3 reset", PT::KRN160, 1, 3, false},
      {"KRN160 1.9 reset", PT::KRN160, 1, 9, false},   {"KRN160 2.1 clean-up", PT::KRN160, 2, 1, true},
      {"VYC70 reset", PT::VYC70, 9, 1, false},         {"hub clean-up", PT::ZEPSystemHub, 1, 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const auto table = TableOf(row.product, row.major, row.minor);
    const auto pick = [&](const std::vector<device::command::CommandDescriptor>& supported) {
      return row.cleanUp ? device::CleanUpDefaults(row.product, supported)
                         : device::ResetDefaults(row.product, supported);
    };
    const auto list = pick(table);
    const auto names = Names(list);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Nothing the table lacks is written, and every candidate it has is.
    for (const auto& name : names) EXPECT_TRUE(Holds(table, name)) << name;
    for (const auto& candidate : Names(pick({}))) {
      EXPECT_EQ(Lists(names, candidate), Holds(table, candidate)) << candidate;
    }
  }

  // The names the two published lists give to different bars land where
  // the table has them.
  const auto reset150 = Names(device::ResetDefaults(PT::KRN150, TableOf(PT::KRN150, 4, 1)));
  EXPECT_TRUE(Lists(reset150, "presentation_mode_enabled_state"));
  EXPECT_TRUE(Lists(reset150, "maximum_bubble_distance_x"));
  EXPECT_FALSE(Lists(reset150, "voice_amplification"));
  const auto reset160 = Names(device::ResetDefaults(PT::KRN160, TableOf(PT::KRN160, 2, 1)));
  EXPECT_FALSE(Lists(reset160, "presentation_mode_enabled_state"));
  EXPECT_TRUE(Lists(reset160, "voice_amp_mic_gain"));
  EXPECT_FALSE(
      Lists(Names(device::ResetDefaults(PT::KRN160, TableOf(PT::KRN160, 1, 8))), "voice_amp_mic_gain"));
  EXPECT_TRUE(device::ResetDefaults(PT::VYC70, TableOf(PT::VYC70, 9, 1)).empty());

  // The values written.
  for (const auto& entry : device::ResetDefaults(PT::KRN160, TableOf(PT::KRN160, 2, 1))) {
    const std::map<std::string, std::vector<int>> written = {
        {"microphone_eq", {0, 0, 0}}, {"speaker_bass_level", {16}}, {"microphone_threshold", {64}}};
    const auto it = written.find(entry.name);
    if (it != written.end()) {
      EXPECT_EQ(entry.values, it->second) << entry.name;
    }
  }
  // A device whose list was never loaded tries every candidate.
  EXPECT_EQ(
      Names(device::ResetDefaults(PT::KRN120, {})),
      (std::vector<std::string>{"echo_reduction_level", "microphone_gain", "microphonic_pickup",
                                "noise_reduction_level", "speaker_bass_level", "speaker_treble_level"}));
}

class AudioSettingsResetTest : public ManagerTest {
 protected:
  std::shared_ptr<Device> MockDevice(const json& document) {
    WriteText(dir_ / "device.json", document.dump(2));
    auto settings = Settings();
    settings.monitorFile = true;
    StartManager(std::move(settings));
    EXPECT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
    Settle();
    const auto devices = manager_->GetDevices();
    return devices.empty() ? nullptr : devices.front();
  }

  // Runs `operation` and returns its parsed report.
  json Report(const std::function<void(const device::command::ResponseCallback&)>& operation) {
    std::shared_ptr<device::command::Response> answer;
    operation([&](std::shared_ptr<device::command::Response> response) { answer = std::move(response); });
    EXPECT_TRUE(answer);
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
  clock_->ClearSlept();
  const json report = Report([&](const auto& done) { device->PostConfigResetSettingsCleanUp(done); });
  const auto expected = Names(device::CleanUpDefaults(PT::KRN160, TableOf(PT::KRN160, 1, 3, 5)));
  ASSERT_EQ(report.size(), expected.size() + 1);
  std::vector<std::string> names;
  for (const auto& entry : report) {
    // Keys in the JSON text in name order.
    EXPECT_EQ(entry.dump().substr(0, 8), "{\"code\":");
    names.push_back(entry["name"]);
    EXPECT_EQ(entry["success"], entry["code"] == 200);
    if (entry["success"] == true) {
      EXPECT_EQ(entry["message"], "success");
    }
  }
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.end() - 1), expected);
  EXPECT_EQ(report.back()["name"], "room_dimensions_internal");
  EXPECT_EQ(report.back()["value"], "0");
  EXPECT_EQ(report[0]["name"], "auxiliary_output_state");
  EXPECT_EQ(report[0]["value"], 0);
  // 100 ms after each default, 2 s before the room.
  const auto slept = clock_->Slept();
  EXPECT_EQ(std::count(slept.begin(), slept.end(), Device::kAudioDefaultPause),
            static_cast<std::ptrdiff_t>(expected.size()));
  EXPECT_EQ(std::count(slept.begin(), slept.end(), Device::kRoomDimensionsPause), 1);
}

TEST_F(AudioSettingsResetTest, AKrn160ResetWritesOnlyWhatItsTableHasAndEveryWriteSucceeds) {
  const auto device = MockDevice({{"type", "krn160"},
                                  {"buildType", "release"},
                                  {"serialNumber", "RS-160"},
                                  {"state", {{"firmwareVersion", "1.9.2"}}}});
  ASSERT_TRUE(device);
  const json report = Report([&](const auto& done) { device->ResetAudioSettings(done); });
  std::vector<std::string> names;
  for (const auto& entry : report) {
    names.push_back(entry["name"]);
    EXPECT_EQ(entry["success"], true) << entry.dump();
  }
  EXPECT_EQ(names, Names(device::ResetDefaults(PT::KRN160, TableOf(PT::KRN160, 1, 9, 2))));
  EXPECT_FALSE(Lists(names, "presentation_mode_enabled_state"));
  EXPECT_TRUE(Lists(names, "voice_amp_mic_gain"));
}

TEST_F(AudioSettingsResetTest, ACameraWhoseTableHasNoAudioSettingWritesNothing) {
  const auto device = MockDevice({{"type", "vyc70"},
                                  {"buildType", "release"},
                                  {"serialNumber", "RS-CAM"},
                                  {"state", {{"firmwareVersion", "9.1.12"}}}});
  ASSERT_TRUE(device);
  for (bool cleanUp : {false, true}) {
    const json report = Report([&](const auto& done) {
      if (cleanUp) {
        device->PostConfigResetSettingsCleanUp(done);
      } else {
        device->ResetAudioSettings(done);
      }
    });
    EXPECT_EQ(report, json::array());
  }
}

TEST_F(AudioSettingsResetTest, ADeviceWithoutAgentStillReportsEveryEntry) {
  Device device;
  std::shared_ptr<device::command::Response> answer;
  device.ResetAudioSettings([&](std::shared_ptr<device::command::Response> r) { answer = std::move(r); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->statusCode, 200);
  const json report = json::parse(answer->stringValue);
  ASSERT_EQ(report.size(), 5u);
  for (const auto& entry : report) {
    EXPECT_EQ(entry["success"], false);
    EXPECT_EQ(entry["code"], 421);
    EXPECT_EQ(entry["message"], "The device has no configuration agent.");
  }
}

}  // namespace
}  // namespace bexlon::testing
