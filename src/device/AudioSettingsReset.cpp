// Putting a device's audio settings back to their defaults, one property
// write after another, and reporting each write in a JSON array.
#include "device/AudioSettingsReset.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "device/Device.h"
#include "device/command/Response.h"
#include "device/configuration/Agent.h"
#include "platform/NoDestructor.h"

namespace bexlon::device {
namespace {

using Table = std::map<std::string, std::vector<int>>;

// Every product gets these.
const Table& CommonDefaults() {
  // Built on the first call and not destroyed at exit, so late callers can still read it.
  static const platform::NoDestructor<Table> table({
      {"echo_reduction_level", {1}},
      {"microphone_gain", {6}},
      {"microphonic_pickup", {0}},
      {"noise_reduction_level", {1}},
      {"speaker_treble_level", {90}},
  });
  return *table;
}

// What the two published lists agree on for the product, beyond the common
// five: the KRN120, KRN150 and KRN160 families only.
Table ProductDefaults(std::int32_t productType, bool cleanUp) {
  // These entries are merged with the common five, so a KRN120 ends with six settings:
  // speaker_bass_level plus the five.
  switch (productType) {
    case ProductType::KRN120:
      return {{"speaker_bass_level", {25}}};
    case ProductType::KRN150:
      // The clean-up list writes voice_amplification, which the reset list below leaves out; the
      // reset list in turn adds the bubble distances, presenter_bar_id and presentation_mode.
      if (cleanUp) {
        return {{"speaker_bass_level", {13}},
                {"auxiliary_output_state", {0}},
                {"voice_amplification_level", {25}},
                {"voice_amplification_aux_in", {0}},
                {"voice_amplification", {0}}};
      }
      return {{"speaker_bass_level", {13}},
              {"auxiliary_output_state", {0}},
              {"voice_amplification_level", {25}},
              {"voice_amplification_aux_in", {0}},
              {"maximum_bubble_distance_x", {100}},
              {"maximum_bubble_distance_y", {100}},
              {"presenter_bar_id", {0}},
              {"presentation_mode", {0}}};
    case ProductType::KRN160:
      if (cleanUp) {
        return {{"speaker_bass_level", {16}},        {"auxiliary_output_state", {0}},
                {"voice_amplification_level", {25}}, {"voice_amplification_aux_in", {0}},
                {"voice_amplification", {0}},        {"microphone_ducking_enabled", {0}},
                {"dynamic_boost_enabled", {0}}};
      }
      // microphone_eq is the one entry with three values; they go out together in a single write.
      return {{"speaker_bass_level", {16}},        {"auxiliary_output_state", {0}},
              {"voice_amplification_level", {25}}, {"voice_amplification_aux_in", {0}},
              {"microphone_ducking_enabled", {0}}, {"dynamic_boost_enabled", {0}},
              {"voice_amp_mic_gain", {10}},        {"microphone_threshold", {64}},
              {"microphone_eq", {0, 0, 0}}};
    default:
      return {};
  }
}

// What one published list gives the product and the other does not: written
// only where the device's supported-command list settles it.
Table DisputedDefaults(std::int32_t productType, bool cleanUp) {
  const bool bar = productType == ProductType::KRN150 || productType == ProductType::KRN160;
  // Only a reset of a KRN150 or KRN160 can have a disputed setting; a clean-up has none.
  if (!bar || cleanUp) return {};
  return {{"presentation_mode_enabled_state", {0}}};
}

std::vector<AudioSettingDefault> Defaults(std::int32_t productType, bool cleanUp,
                                          const std::vector<command::CommandDescriptor>& supported) {
  // A copy, so the inserts below leave the shared common table unchanged.
  Table table = CommonDefaults();
  // insert keeps an entry that already exists, so a product list can add settings but cannot
  // override a common value. A KRN160 reset has 5 + 9 = 14 entries here.
  for (auto& entry : ProductDefaults(productType, cleanUp)) table.insert(std::move(entry));
  const auto holds = [&supported](const std::string& name) {
    // An empty list counts as holding every name; a filled one must contain the exact name, or the
    // setting is left out.
    return supported.empty() ||
           std::any_of(supported.begin(), supported.end(), [&name](const auto& d) { return d.name == name; });
  };
  for (auto& entry : DisputedDefaults(productType, cleanUp)) {
    if (holds(entry.first)) table.insert(std::move(entry));
  }
  // std::map orders its keys bytewise, which is the write order.
  std::vector<AudioSettingDefault> list;
  list.reserve(table.size());
  for (auto& [name, values] : table) list.push_back({name, values});
  return list;
}

// Writes `values` to `name` through the configuration agent and waits for the
// answer; a failure without a response becomes one.
std::shared_ptr<command::Response> WriteSetting(const std::shared_ptr<configuration::Agent>& agent,
                                                const std::string& name, const std::vector<int>& values) {
  // The caller dereferences the result without a check, so each way of getting no answer (no
  // agent, an exception, a callback that delivers nothing) has to return a failure response
  // instead of null.
  if (agent == nullptr) {
    return command::MakeFailure("ErrorTransport", "The device has no configuration agent.", "");
  }
  // The callback writes to this local by reference, which is valid only because it runs before
  // Invoke returns.
  std::shared_ptr<command::Response> answer;
  try {
    // Invoke returns only after its callback has run.
    agent->Invoke(name, values,
                  [&answer](std::shared_ptr<command::Response> response) { answer = std::move(response); });
  } catch (const std::exception& e) {
    // An exception wins even if the callback had already stored an answer.
    return command::MakeFailure("ErrorTransport", e.what(), "");
  }
  if (answer == nullptr) return command::MakeFailure("ErrorTransport", "The write was not answered.", "");
  return answer;
}

nlohmann::json ReportEntry(const std::string& name, nlohmann::json value, const command::Response& response) {
  // Only 200 counts as success. A response with code 400 is reported with that code, success false
  // and its own message, while a success has its message replaced by "success".
  const bool ok = response.statusCode == 200;
  return nlohmann::json{{"name", name},
                        {"value", std::move(value)},
                        {"code", ok ? 200 : static_cast<int>(response.statusCode)},
                        {"success", ok},
                        {"message", ok ? std::string("success") : response.message}};
}

}  // namespace

std::vector<AudioSettingDefault> ResetDefaults(std::int32_t productType,
                                               const std::vector<command::CommandDescriptor>& supported) {
  return Defaults(productType, false, supported);
}

std::vector<AudioSettingDefault> CleanUpDefaults(std::int32_t productType,
                                                 const std::vector<command::CommandDescriptor>& supported) {
  return Defaults(productType, true, supported);
}

}  // namespace bexlon::device

namespace bexlon {

void Device::WriteAudioDefaults(const std::vector<device::AudioSettingDefault>& defaults, bool roomDimensions,
                                const device::command::ResponseCallback& completion) {
  // Runs on the calling thread and returns only after the writes, the pauses and the completion.
  // The report keeps the order of the writes.
  nlohmann::json report = nlohmann::json::array();
  for (const auto& setting : defaults) {
    // A failed write is recorded and the loop goes on to the next setting. The agent is fetched
    // anew for each write.
    const auto answer = device::WriteSetting(GetConfigurationAgent(), setting.name, setting.values);
    // Only the first value is reported, so microphone_eq, written as 0, 0, 0, appears as 0.
    // front() needs a non-empty list, so a table entry must hold at least one value.
    report.push_back(device::ReportEntry(setting.name, setting.values.front(), *answer));
    clock_->Sleep(kAudioDefaultPause, stop_);
  }
  if (roomDimensions) {
    // This pause comes on top of the one that followed the last setting.
    clock_->Sleep(kRoomDimensionsPause, stop_);
    const auto answer =
        device::WriteSetting(GetConfigurationAgent(), "room_dimensions_internal", std::vector<int>(10, 0));
    // Ten zeros are written but the report shows the string "0", whereas the settings above report
    // numbers.
    report.push_back(device::ReportEntry("room_dimensions_internal", "0", *answer));
  }
  // The response says Success whatever the single writes did; a caller learns of a refusal only
  // from the success and code fields of the entries in the JSON text.
  auto response = device::command::MakeResponse("Success");
  response->payloadKind = device::command::PayloadKind::String;
  response->stringValue = report.dump();
  if (completion) completion(std::move(response));
}

void Device::ResetAudioSettings(const device::command::ResponseCallback& completion) {
  WriteAudioDefaults(device::ResetDefaults(GetProductType(), GetSupportedCommands()), false, completion);
}

void Device::PostConfigResetSettingsCleanUp(const device::command::ResponseCallback& completion) {
  // Read once, so the table and the room dimensions decision rest on the same product type. A
  // KRN160 gets 5 + 7 settings plus the room dimensions, 13 report entries in all; other products
  // skip that last write.
  const std::int32_t productType = GetProductType();
  WriteAudioDefaults(device::CleanUpDefaults(productType, GetSupportedCommands()),
                     productType == device::ProductType::KRN160, completion);
}

}  // namespace bexlon
