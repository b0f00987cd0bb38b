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

TEST(AudioSettingDefaultsTest, ListsByProductInNameOrder) {
  const std::vector<std::string> common = {"echo_reduction_level", "microphone_gain", "microphonic_pickup",
                                           "noise_reduction_level", "speaker_treble_level"};
  struct Row {
    std::int32_t product;
    bool cleanUp;
    std::size_t count;
    std::vector<std::pair<std::string, std::vector<int>>> some;
  };
  const std::vector<Row> rows = {
      {PT::KRN120, false, 6, {{"speaker_bass_level", {25}}, {"speaker_treble_level", {90}}}},
      {PT::KRN120, true, 6, {{"speaker_bass_level", {25}}}},
      {PT::KRN150,
       false,
       13,
       {{"speaker_bass_level", {13}}, {"maximum_bubble_distance_y", {100}}, {"presentation_mode", {0}}}},
      {PT::KRN150, true, 10, {{"voice_amplification", {0}}, {"voice_amplification_level", {25}}}},
      {PT::KRN160,
       false,
       15,
       {{"speaker_bass_level", {16}},
        {"microphone_eq", {0, 0, 0}},
        {"microphone_threshold", {64}},
        {"voice_amp_mic_gain", {10}},
        {"presentation_mode_enabled_state", {0}}}},
      {PT::KRN160, true, 12, {{"dynamic_boost_enabled", {0}}, {"voice_amplification", {0}}}},
      {PT::VYC70, false, 5, {{"microphone_gain", {6}}, {"echo_reduction_level", {1}}}},
      {PT::ZEPSystemHub, true, 5, {{"noise_reduction_level", {1}}, {"microphonic_pickup", {0}}}},
      {PT::Unrecognized, false, 5, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.product) + (row.cleanUp ? " clean-up" : " reset"));
    const auto list = row.cleanUp ? device::CleanUpDefaults(row.product) : device::ResetDefaults(row.product);
    ASSERT_EQ(list.size(), row.count);
    auto names = Names(list);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (const auto& name : common)
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    for (const auto& [name, values] : row.some) {
      const auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.name == name; });
      ASSERT_NE(it, list.end()) << name;
      EXPECT_EQ(it->values, values) << name;
    }
  }
  // The reset of a KRN150 has no clean-up-only entry and the other way round.
  const auto reset150 = Names(device::ResetDefaults(PT::KRN150));
  EXPECT_EQ(std::find(reset150.begin(), reset150.end(), "voice_amplification"), reset150.end());
  const auto clean160 = Names(device::CleanUpDefaults(PT::KRN160));
  EXPECT_EQ(std::find(clean160.begin(), clean160.end(), "microphone_eq"), clean160.end());
  EXPECT_EQ(
      Names(device::ResetDefaults(PT::KRN120)),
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
  ASSERT_EQ(report.size(), 13u);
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
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end() - 1));
  EXPECT_EQ(report.back()["name"], "room_dimensions_internal");
  EXPECT_EQ(report.back()["value"], "0");
  EXPECT_EQ(report[0]["name"], "auxiliary_output_state");
  EXPECT_EQ(report[0]["value"], 0);
  // 100 ms after each of the twelve defaults, 2 s before the room.
  const auto slept = clock_->Slept();
  EXPECT_EQ(std::count(slept.begin(), slept.end(), Device::kAudioDefaultPause), 12);
  EXPECT_EQ(std::count(slept.begin(), slept.end(), Device::kRoomDimensionsPause), 1);
}

TEST_F(AudioSettingsResetTest, ACameraGetsTheCommonFiveAndRefusalsOnlyMarkTheirEntry) {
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
    ASSERT_EQ(report.size(), 5u);
    EXPECT_EQ(report[0]["name"], "echo_reduction_level");
    EXPECT_EQ(report[4]["name"], "speaker_treble_level");
    EXPECT_EQ(report[4]["value"], 90);
    for (const auto& entry : report) {
      if (entry["success"] == false) {
        EXPECT_NE(entry["code"], 200);
        EXPECT_NE(entry["message"], "success");
      }
    }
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
