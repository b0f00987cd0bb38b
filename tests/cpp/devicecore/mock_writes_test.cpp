// Every writable command of every kind of mock device that the generator
// makes, set through the device on a mock file and on a kelmock device made
// from the same document: a set either resolves and the device keeps its
// value, once, or is refused and the device is left as it was, and the two
// back ends agree. Where the rules of the mock or of the protocol make a
// command behave otherwise, the row says how. A serial number that a file
// keeps none of is refused also where the file has none to answer with.
#include <cctype>
#include <ctime>
#include <functional>
#include <set>

#include "../mock/KelmockSession.h"
#include "DevicePropsSupport.h"
#include "mock/DefaultStatus.h"
#include "mock/connection/MockFileGeneration.h"

namespace bexlon::testing {
namespace {

using device::command::CommandDescriptor;
using device::command::PayloadKind;
using network::physical::ConnectionType;

// A mock file as the generator writes it (product type and build type codes),
// under a name that decides some products.
struct Kind {
  const char* name;
  std::int32_t productType;
  std::int32_t buildType;
  std::int32_t major, minor, patch;
  const char* file;
};

void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

const std::vector<Kind> kKinds = {
    {"krn120", 0, 0, 1, 9, 0, "krn120.json"},
    {"krn120 manufacturing", 0, 2, 1, 9, 0, "krn120.json"},
    {"krn150", 1, 0, 3, 5, 0, "krn150.json"},
    {"dual-krn", 1, 0, 3, 5, 0, "dual-krn.json"},
    {"krn160", 2, 0, 2, 0, 0, "krn160.json"},
    {"krn160 manufacturing", 2, 2, 2, 0, 0, "krn160.json"},
    {"krn190", 2, 0, 2, 0, 0, "krn190.json"},
    {"vyc70", 3, 0, 1, 2, 3, "vyc70.json"},
    {"generic-uvc", 4, 0, 0, 0, 0, "Cam-a.json"},
    {"ZEP hub", 5, 0, 1, 10, 9, "zep-2-1-room.json"},
    {"ZEP hub manufacturing", 5, 2, 1, 10, 9, "zep-2-1-room.json"},
    {"ZEP bar", 6, 0, 1, 10, 9, "zep-SP.json"},
    {"ZEP pod", 7, 0, 1, 10, 9, "zep-MP.json"},
};

enum class Outcome {
  kKept,      // resolves; the device reads the value back; a second set changes nothing
  kResets,    // resolves; the configuration goes back to its defaults, and who the device and each
              // of its parts is (serial numbers, MAC and box addresses) stays
  kStep,      // resolves; "speakerVolume" one step (to 100 or 1) per set, "speakerMute" 0
  kActs,      // resolves; it acts and holds no value (a second set changes nothing more)
  kNotKept,   // the mock keeps no such value: refused (439 on a file, 434 on kelmock), nothing changes
  kRefused,   // refused with `code` before any exchange, nothing changes
  kNoValue,   // a write that carries no value: the configuration protocol of a file cannot take it
              // (refused with `code`, nothing changes); kelmock's protocol takes it
  kReading,   // a manufacturing test or reading: a file answers the write with its reading
              // (`code`: 200 when it is the value written, else the refusal; -1 a random
              // reading, either), and nothing changes; kelmock with its simulated readings
  kRestarts,  // resolves, keeps the value and restarts the device: set once, after every other row
  kClock,     // resolves; the clock is set to the value and runs on: read back as set, or seconds later
};

struct Row {
  const char* kinds;  // Kind names separated by "|"; null: every kind with the command
  const char* command;
  std::vector<int> values;  // empty: `text`
  const char* text;
  Outcome outcome;
  int code;
  const char* shows;  // for kKept and kActs: a JSON pointer into the document ...
  const char* as;     // ... and the JSON text of the value it holds afterwards
};

constexpr const char* kBars = "krn160|krn190";
constexpr const char* kRelease = "krn120|krn150|dual-krn|krn160|krn190|ZEP hub";

std::vector<int> Count(int n) {
  std::vector<int> values(n);
  for (int i = 0; i < n; ++i) values[i] = i + 1;
  return values;
}

// The bytes of a text of `n` bytes: "A"s, then `last`.
std::vector<int> EndingIn(int n, std::vector<int> last) {
  std::vector<int> values(n - last.size(), 'A');
  values.insert(values.end(), last.begin(), last.end());
  return values;
}

const std::vector<Row>& Rows() {
  using O = Outcome;
  // clang-format off
  static const std::vector<Row> rows = {
      // Relative steps: one step a set, whatever the value (a ZEP hub sends its own step code);
      // down first, from the default volume where the document holds none (a KRN150's).
      {kRelease, "speaker_volume_down", {1}, nullptr, O::kStep, 0, nullptr, nullptr},
      {kRelease, "speaker_volume_up", {1}, nullptr, O::kStep, 0, nullptr, nullptr},
      {"ZEP hub", "speaker_volume_down", {2}, nullptr, O::kStep, 0, nullptr, nullptr},
      {"ZEP hub", "speaker_volume_up", {2}, nullptr, O::kStep, 0, nullptr, nullptr},
      {"ZEP hub", "speaker_volume_down", {5}, nullptr, O::kStep, 0, nullptr, nullptr},
      // Acts, holds no value.
      {nullptr, "reset_configuration", {1}, nullptr, O::kResets, 0, nullptr, nullptr},
      {nullptr, "fast_calibration", {1}, nullptr, O::kActs, 0, nullptr, nullptr},
      {"krn160 manufacturing", "power_reset", {1}, nullptr, O::kActs, 0, nullptr, nullptr},
      {nullptr, "usb_reset", {1}, nullptr, O::kActs, 0, nullptr, nullptr},
      {nullptr, "poe_reset", {1}, nullptr, O::kActs, 0, nullptr, nullptr},
      {nullptr, "identify_bar_led", {1}, nullptr, O::kActs, 0, "/state/identifyBarLed", R"("1")"},
      {"ZEP hub", "identify_bar_0", {1}, nullptr, O::kActs, 0, "/state/identifyBar0", R"("1")"},
      {"ZEP hub", "identify_bar_1", {1}, nullptr, O::kActs, 0, "/state/identifyBar1", R"("1")"},
      {"ZEP hub", "identify_pod_0", {1}, nullptr, O::kActs, 0, "/state/identifyPod0", R"("1")"},
      {"ZEP hub", "identify_pod_1", {1}, nullptr, O::kActs, 0, "/state/identifyPod1", R"("1")"},
      {"vyc70", "home_button", {0}, nullptr, O::kActs, 0, nullptr, nullptr},
      // A preset is the byte the camera takes: the number less one.
      {"vyc70", "go_to_preset", {5}, nullptr, O::kActs, 0, "/state/goToPreset", R"("4")"},
      {"vyc70", "write_preset", {5}, nullptr, O::kActs, 0, "/state/writePreset", R"("4")"},
      {kBars, "rpi_led_state", {0, 1, 2}, nullptr, O::kActs, 0, nullptr, nullptr},
      {"krn120|krn160|krn190", "usb_speed_mode", {1}, nullptr, O::kRestarts, 0, "/state/usbSpeedMode", R"("full")"},
      // Components a 2-bar, 1-pod hub lacks; the bars' placements (the first bar's has no
      // record in the document: the request cannot be made).
      {"ZEP hub", "identify_bar_2", {1}, nullptr, O::kRefused, 439, nullptr, nullptr},
      {"ZEP hub", "identify_bar_3", {1}, nullptr, O::kRefused, 439, nullptr, nullptr},
      {"ZEP hub", "bar_0_info", {10, 20, 30, 1, 2, 100, 7, 3, 100, 200}, nullptr, O::kRefused, 421, nullptr, nullptr},
      {"ZEP hub", "bar_1_info", {10, 20, 30, 1, 2, 100, 7, 3, 100, 200}, nullptr, O::kKept, 0, "/state/secondBarInfo/x", "10"},
      {"ZEP hub", "bar_2_info", {11, 20, 30, 1, 2, 100, 7, 3, 100, 200}, nullptr, O::kKept, 0, "/state/thirdBarInfo/x", "11"},
      {"ZEP hub", "bar_3_info", {12, 20, 30, 1, 2, 100, 7, 3, 100, 200}, nullptr, O::kKept, 0, "/state/fourthBarInfo/x", "12"},
      {"ZEP hub", "pod_0_info", {13, 20, 30, 1, 2, 100, 7, 3, 100, 200}, nullptr, O::kKept, 0, "/state/firstPodInfo/x", "13"},
      {"ZEP hub", "pod_1_info", {14, 20, 30, 1, 2, 100, 7, 3, 100, 200}, nullptr, O::kKept, 0, "/state/secondPodInfo/x", "14"},
      // The presentation mode needs its enabled state.
      {"krn150|dual-krn|ZEP hub", "presentation_mode", {1}, nullptr, O::kRefused, 426, nullptr, nullptr},
      {"krn150|dual-krn|ZEP hub", "presentation_mode_enabled_state", {1}, nullptr, O::kKept, 0, nullptr, nullptr},
      {"krn150|dual-krn|ZEP hub", "presentation_mode", {2}, nullptr, O::kKept, 0, nullptr, nullptr},
      // Records.
      {"krn120", "time", {2, 14, 5, 9}, nullptr, O::kKept, 0, "/state/time", R"("14:05:09")"},
      {kBars, "microphone_eq", {3, -2, 5}, nullptr, O::kKept, 0, nullptr, nullptr},
      {kBars, "room_dimensions", {-300, 300, 0, 500, -100, 200, 0, 0, 0, 0}, nullptr, O::kKept, 0, "/state/userRoomDimensions/x_limit_left", "-300"},
      {kBars, "second_bar_info", {0, 0, 0, 0, 0, 0, 100, 200, 300, 1}, nullptr, O::kKept, 0, "/state/secondBarInfo/x", "100"},
      // Zoning: the zone gains are never kept; flags and definitions only in "Config", one
      // write each.
      {kBars, "zone_inclusion_max_gain", {5}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_exclusion_min_gain", {-5}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_undefined_min_gain", {5}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_enable_flags", {13}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_definition_flags", {13}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_type_flags", {13}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_permanence_flags", {13}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_definition_index0", Count(27), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_definition_index2", Count(27), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_definition_index3", Count(27), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_definition_index4", Count(27), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_definition_index5", Count(27), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_definition_index6", Count(27), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_definition_index7", Count(27), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "zone_enable", {3, 1}, nullptr, O::kActs, 0, nullptr, nullptr},
      {kBars, "zoning_control_mode", {2}, nullptr, O::kKept, 0, "/state/zoning/zoningControlMode", R"("Config")"},
      {kBars, "zone_enable_flags", {13}, nullptr, O::kKept, 0, "/state/zoning/zoneEnableFlags", R"("0x000000000000000d")"},
      {kBars, "zoning_control_mode", {2}, nullptr, O::kKept, 0, nullptr, nullptr},
      {kBars, "zone_definition_index1", Count(27), nullptr, O::kKept, 0, "/state/zoning/zoneDefinitionIndex1/numberOfVertices", "27"},
      {kBars, "rpi_data_storage_1", Count(50), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {kBars, "rpi_data_storage_2", Count(50), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {"ZEP hub", "zep_room_dimensions", {-300, 300, 0, 500, -100, 200}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      // Manufacturing.
      {"krn120 manufacturing", "backlight_level", {200}, nullptr, O::kKept, 0, nullptr, nullptr},
      {"krn160 manufacturing", "led_level", {2, 10, 20, 30, 40}, nullptr, O::kKept, 0, "/state/ledLevel/D32", R"("0x02, 10, 20, 30, 40")"},
      // An LED keeps its id and four levels: a write of more values is refused (eight of them
      // are not kept as one number in place of the whole LED table).
      {"krn160 manufacturing", "led_level", {2, 1, 2, 3, 4, 5, 6, 7}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {"krn160 manufacturing", "new_box_address", {}, "A1B2C3D4E5F6", O::kKept, 0, "/state/boxAddress", R"("a1:b2:c3:d4:e5:f6")"},
      {"krn160 manufacturing", "aux_in_detect", {1}, nullptr, O::kReading, 439, nullptr, nullptr},
      {"krn160 manufacturing", "aux_out_detect", {1}, nullptr, O::kReading, 439, nullptr, nullptr},
      {"krn160 manufacturing", "test_eeprom", {1}, nullptr, O::kReading, 439, nullptr, nullptr},
      {"krn160 manufacturing", "test_emmc", {1}, nullptr, O::kReading, 439, nullptr, nullptr},
      {"krn160 manufacturing", "test_emmc_chip1", {1}, nullptr, O::kReading, 439, nullptr, nullptr},
      {"krn160 manufacturing", "test_ethernet_loopback", {1}, nullptr, O::kReading, 439, nullptr, nullptr},
      {"krn160 manufacturing", "test_aux_loopback", {1}, nullptr, O::kKept, 0, "/state/testAuxLoopback", R"("1")"},
      {"ZEP hub manufacturing", "test_eeprom", {1}, nullptr, O::kReading, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "poe_runctrl", {1}, nullptr, O::kReading, -1, nullptr, nullptr},
      {"ZEP hub manufacturing", "power_reset", {1}, nullptr, O::kNoValue, 439, nullptr, nullptr},
      {"ZEP hub manufacturing", "eeprom_reset", {1}, nullptr, O::kNoValue, 438, nullptr, nullptr},
      {"ZEP hub manufacturing", "rpi_gpio_test", {1, 0}, nullptr, O::kReading, 439, nullptr, nullptr},
      {"ZEP hub manufacturing", "poe_led_test", {0}, nullptr, O::kReading, 439, nullptr, nullptr},
      {"ZEP hub manufacturing", "audio_codec_register", {0, 32, 5}, nullptr, O::kReading, 439, nullptr, nullptr},
      // Written as an on byte and a percentage, read as the percentage alone: the mock keeps
      // the two bytes as one number and answers its low byte. The document lacks the value: the
      // set, refused, keeps neither it nor the default value restored for it.
      {"ZEP hub manufacturing", "audio_clock_vco", {1, 50}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "audio_clock_vco", {0}, nullptr, O::kKept, 0, nullptr, nullptr},
      // Registers are not simulated: a write is acknowledged and keeps nothing.
      {"ZEP hub manufacturing", "emac_direct_register", {0, 3, 5}, nullptr, O::kActs, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "emac_physical_direct_register", {16, 32, 5}, nullptr, O::kActs, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "emac_direct_mmd_register", {16, 32, 48, 5}, nullptr, O::kActs, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "poe_direct_register", {0, 32, 5}, nullptr, O::kActs, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "led_level", {2, 10, 20, 30, 40}, nullptr, O::kKept, 0, "/state/ledLevel/D32", R"("0x02, 10, 20, 30, 40")"},
      // The kit takes a ZEP product's LEDs 0 to 11; the document's LED table has eight.
      {"ZEP hub manufacturing", "led_level", {8, 1, 2, 3, 4}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "led_level", {11, 21, 22, 33, 44}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      // An LED keeps five values, as a KRN160's does.
      {"ZEP hub manufacturing", "led_level", {2, 1, 2, 3, 4, 5, 6, 7}, nullptr, O::kNotKept, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "mac_address", {0, 17, 34, 51, 68, 85}, nullptr, O::kKept, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "board_serial_number", {}, "ABCDEFGHIJKLMNOPQRS", O::kKept, 0, nullptr, nullptr},
      // A serial number's bytes are a text of the document, which holds UTF-8 alone (a zero byte
      // included): a byte that no UTF-8 text holds there is refused, not stored replaced.
      {"ZEP hub manufacturing", "board_serial_number", EndingIn(19, {255}), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "board_serial_number", EndingIn(19, {0xC3, 0xA9}), nullptr, O::kKept, 0, "/state/boardSerialNumber", R"("AAAAAAAAAAAAAAAAAé")"},
      {"krn160 manufacturing", "new_serial_number", EndingIn(3, {128}), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {"krn160 manufacturing", "new_serial_number", EndingIn(3, {255}), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {"krn160 manufacturing", "new_serial_number", EndingIn(3, {200}), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {"krn160 manufacturing", "new_serial_number", EndingIn(5, {0xED, 0xA0, 0x80}), nullptr, O::kNotKept, 0, nullptr, nullptr},
      {"krn160 manufacturing", "new_serial_number", EndingIn(4, {0xC3, 0xA9}), nullptr, O::kKept, 0, "/serialNumber", R"("AAé")"},
      {"krn160 manufacturing", "new_serial_number", EndingIn(3, {0, 'B'}), nullptr, O::kKept, 0, "/serialNumber", R"("A\u0000B")"},
      // A serial number of every length the kit takes (1 to 16 bytes) is its text as written.
      {"krn160 manufacturing", "new_serial_number", {}, "Z", O::kKept, 0, "/serialNumber", R"("Z")"},
      {"krn160 manufacturing", "new_serial_number", {'A', 'B'}, nullptr, O::kKept, 0, "/serialNumber", R"("AB")"},
      {"krn160 manufacturing", "new_serial_number", {}, "ABCDEFG", O::kKept, 0, "/state/serialNumber", R"("ABCDEFG")"},
      {"krn160 manufacturing", "new_serial_number", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, nullptr, O::kKept, 0, "/serialNumber", R"("ABCDEFGH")"},
      {"krn160 manufacturing", "new_serial_number", {}, "ABCDEFGHIJKLMNOP", O::kKept, 0, "/state/serialNumber", R"("ABCDEFGHIJKLMNOP")"},
      {"ZEP hub manufacturing", "real_time_clock", {2024, 5, 6, 7, 8, 9}, nullptr, O::kClock, 0, nullptr, nullptr},
      {"ZEP hub manufacturing", "serial_number", {}, "AB1NEW000000001", O::kKept, 0, nullptr, nullptr},
      {"krn160 manufacturing", "new_serial_number", {}, "AB1NEW000000001", O::kKept, 0, nullptr, nullptr},
  };
  // clang-format on
  return rows;
}

bool ForKind(const Row& row, const Kind& kind) {
  if (row.kinds == nullptr) return true;
  const std::string kinds = std::string("|") + row.kinds + "|";
  return kinds.find(std::string("|") + kind.name + "|") != std::string::npos;
}

constexpr std::int32_t kCameraPid = 0x0825;

// A device of a back end and a reading of its whole document.
struct BackEnd {
  const char* name;
  std::shared_ptr<Device> device;
  std::function<json()> document;
};

int Volume(const json& document) { return mock::JsonGetInt32({"state", "speakerVolume"}, document); }

// The volume a step starts from: the document's, or its default status's
// where it holds none (a KRN150's file keeps only what was read of it).
int VolumeOrDefault(const json& document) {
  if (document.contains(json::json_pointer("/state/speakerVolume"))) return Volume(document);
  json defaults;
  EXPECT_TRUE(mock::BuildDefaultStatusForMockFile(document, defaults));
  EXPECT_TRUE(defaults.contains(json::json_pointer("/state/speakerVolume")));
  return Volume(defaults);
}

// The names of the members that say who a device and its parts are (serial
// numbers, board serial numbers, MAC, box and bar addresses, a ZEP system's
// component slots).
const std::set<std::string>& IdentityNames() {
  static const std::set<std::string> names = {"serialNumber", "boardSerialNumber", "macAddress",
                                              "boxAddress",   "barAddressPrimary", "barAddressSecondary",
                                              "ZEPAudioBar0", "ZEPAudioBar1",      "ZEPAudioBar2",
                                              "ZEPAudioBar3", "ZEPMicPod0",        "ZEPMicPod1"};
  return names;
}

// Who a device and its parts are, wherever the document says it: every text
// under an identity's name, by its JSON pointer.
json Identities(const json& document) {
  const std::set<std::string>& kNames = IdentityNames();
  json found = json::object();
  const std::function<void(const json&, const std::string&)> walk = [&](const json& value,
                                                                        const std::string& at) {
    if (value.is_object()) {
      for (const auto& [key, member] : value.items()) {
        if (member.is_string() && kNames.count(key) != 0) found[at + "/" + key] = member;
        walk(member, at + "/" + key);
      }
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) walk(value[i], at + "/" + std::to_string(i));
    }
  };
  walk(document, "");
  return found;
}

// A reset kept every identity the document held (one the document lacked,
// such as a taken-up KRN150's component records, it may gain).
void ExpectResetKeptWhoItIs(const json& before, const json& after) {
  const json identities = Identities(before);
  EXPECT_GT(identities.size(), 0u);
  const json kept = Identities(after);
  for (const auto& [at, value] : identities.items()) EXPECT_EQ(kept.value(at, json()), value) << at;
}

// A document without who the device and its parts are: its configuration
// (and what else of it is no identity), the members of Identities() and the
// records a serial number write keeps in the state ("hardwareComponents")
// left out.
json Configuration(const json& document) {
  json flat = document.flatten();
  json kept = json::object();
  for (const auto& [at, value] : flat.items()) {
    const std::string last = at.substr(at.rfind('/') + 1);
    if (IdentityNames().count(last) == 0 && at.rfind("/state/hardwareComponents/", 0) != 0) kept[at] = value;
  }
  return kept;
}

// The configuration of the default status a kelmock device made of
// `document` resets to.
json ConfigurationOfDefaults(const json& document) {
  json defaults;
  EXPECT_TRUE(mock::BuildDefaultStatusForMockFile(document, defaults));
  return Configuration(defaults);
}

// The seconds of a clock record (year, little-endian; month; day; hour;
// minute; second), as the mock reads the record it is set to.
std::time_t ClockSeconds(const std::vector<int>& record) {
  std::tm calendar{};
  calendar.tm_year = (record.at(0) & 0xFF) + 256 * (record.at(1) & 0xFF) - 1900;
  calendar.tm_mon = record.at(2) - 1;
  calendar.tm_mday = record.at(3);
  calendar.tm_hour = record.at(4);
  calendar.tm_min = record.at(5);
  calendar.tm_sec = record.at(6);
  calendar.tm_isdst = 0;
  return std::mktime(&calendar);
}

class MockWritesTest : public ManagerTest {
 protected:
  std::shared_ptr<Device> Find(ConnectionType type) {
    for (const auto& device : manager_->GetDevices()) {
      if (device->GetConnections().front()->connection_->type_ == static_cast<std::int32_t>(type))
        return device;
    }
    return nullptr;
  }
  std::shared_ptr<Device> Await(ConnectionType type) {
    EXPECT_TRUE(Eventually(
        [&] {
          Settle();
          return Find(type) != nullptr;
        },
        20s));
    return Find(type);
  }
};

std::shared_ptr<Response> Set(Device& device, const Row& row) {
  if (row.text != nullptr) return Ask([&](auto cb) { device.SetStringProperty(row.command, row.text, cb); });
  if (row.values.size() == 1)
    return Ask([&](auto cb) { device.SetIntProperty(row.command, row.values[0], cb); });
  return Ask([&](auto cb) { device.SetProperty(row.command, row.values, cb); });
}

// Checks one row on one back end: a read first, then the set twice.
void Check(const Row& row, BackEnd& end, const CommandDescriptor& command) {
  SCOPED_TRACE(end.name);
  const bool server = std::string(end.name) == "kelmock";
  // A read first, where the set resolves: a value the document lacks is
  // then restored from the default status by the read, not by the write. A
  // refused set restores nothing either.
  const bool refusedRow = row.outcome == Outcome::kNotKept || row.outcome == Outcome::kRefused;
  if (command.readable && !refusedRow) Ask([&](auto cb) { end.device->GetProperty(row.command, cb); });
  const json before = end.document();
  const DiagnosticCapture printed;
  const auto set = Set(*end.device, row);
  const json after = end.document();
  if (row.outcome == Outcome::kRestarts) {
    EXPECT_EQ(set->statusCode, 200) << set->statusName << ": " << set->message;
    if (row.shows != nullptr) {
      EXPECT_EQ(after.value(json::json_pointer(row.shows), json()), json::parse(row.as)) << row.shows;
    }
    return;
  }
  const auto again = Set(*end.device, row);
  const json twice = end.document();
  const auto refused = [&](int code) {
    EXPECT_EQ(set->statusCode, code) << set->statusName << ": " << set->message;
    EXPECT_EQ(again->statusCode, code) << again->statusName << ": " << again->message;
    EXPECT_EQ(json::diff(before, twice), json::array());
  };
  const auto resolves = [&] {
    EXPECT_EQ(set->statusCode, 200) << set->statusName << ": " << set->message;
    EXPECT_EQ(again->statusCode, 200) << again->statusName << ": " << again->message;
  };
  const auto shows = [&] {
    if (row.shows == nullptr) return false;
    EXPECT_EQ(after.value(json::json_pointer(row.shows), json()), json::parse(row.as)) << row.shows;
    return true;
  };
  switch (row.outcome) {
    case Outcome::kKept: {
      resolves();
      EXPECT_NE(json::diff(before, after), json::array()) << "nothing was kept";
      EXPECT_EQ(json::diff(after, twice), json::array());
      if (shows() || !command.readable) break;
      const auto got = Ask([&](auto cb) { end.device->GetProperty(row.command, cb); });
      ASSERT_EQ(got->statusCode, 200) << got->statusName;
      if (row.text != nullptr) {
        EXPECT_EQ(got->stringValue, row.text);
      } else if (row.values.size() == 1) {
        EXPECT_EQ(got->payloadKind == PayloadKind::Number64 ? got->number64Value : got->numberValue,
                  row.values[0]);
      } else {
        EXPECT_EQ(got->payload, set->payload) << "the value written is read back";
      }
      break;
    }
    case Outcome::kClock: {
      resolves();
      EXPECT_NE(json::diff(before, after), json::array()) << "nothing was kept";
      const auto got = Ask([&](auto cb) { end.device->GetProperty(row.command, cb); });
      ASSERT_EQ(got->statusCode, 200) << got->statusName;
      std::vector<int> written{row.values[0] & 0xFF, row.values[0] >> 8};
      written.insert(written.end(), row.values.begin() + 1, row.values.end());
      const std::vector<int> read(got->payload.begin(), got->payload.end());
      // The seconds of a busy machine between the set and the get.
      const std::time_t late = ClockSeconds(read) - ClockSeconds(written);
      EXPECT_GE(late, 0);
      EXPECT_LE(late, 120);
      break;
    }
    case Outcome::kStep: {
      resolves();
      const int up = std::string(row.command) == "speaker_volume_up" ? 1 : -1;
      EXPECT_EQ(Volume(after), std::clamp(VolumeOrDefault(before) + up, 1, 100));
      EXPECT_EQ(Volume(twice), std::clamp(Volume(after) + up, 1, 100));
      EXPECT_EQ(mock::JsonGetInt32({"state", "speakerMute"}, after), 0);
      break;
    }
    case Outcome::kActs:
      resolves();
      shows();
      EXPECT_EQ(json::diff(after, twice), json::array());
      break;
    case Outcome::kResets:
      resolves();
      EXPECT_NE(json::diff(before, after), json::array()) << "nothing was reset";
      ExpectResetKeptWhoItIs(before, after);
      EXPECT_EQ(json::diff(after, twice), json::array());
      break;
    case Outcome::kNotKept:
      refused(server ? 434 : 439);
      EXPECT_EQ(printed.Text(), "") << "a refusal is no line on the application's output";
      break;
    case Outcome::kRefused:
      refused(row.code);
      break;
    case Outcome::kNoValue:
      if (server) {
        resolves();
      } else {
        refused(row.code);
      }
      break;
    case Outcome::kReading:
      if (server) break;
      if (row.code >= 0) {
        refused(row.code == 0 ? 200 : row.code);
      } else {
        // A random reading: whichever it gives, nothing is kept.
        for (const auto& response : {set, again})
          EXPECT_TRUE(response->statusCode == 200 || response->statusCode == 439);
        EXPECT_EQ(json::diff(before, twice), json::array());
      }
      break;
    case Outcome::kRestarts:
      break;
  }
}

// One kind a test, so that each stays short under the sanitizers.
class MockWritesOfKind : public MockWritesTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(MockWritesOfKind, EverySetIsKeptOnceOrRefusedWithoutAChangeAndBothBackEndsAgree) {
  const Kind& kind = GetParam();
  {
    TempDir dir;
    std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
    const fs::path file = dir / kind.file;
    ASSERT_TRUE(mock::GenerateMockDeviceFile(kind.productType, kind.major, kind.minor, kind.patch,
                                             kind.buildType, file, kCameraPid, pids));
    auto settings = Settings();
    settings.monitorFile = true;
    StartManager(std::move(settings));
    manager_->AddManagedUvcProduct({0x5C93, kCameraPid, L"Cam"});
    ASSERT_TRUE(manager_->AddMockDirectory(dir.path().string()));
    std::vector<BackEnd> ends{{"file", Await(ConnectionType::File), [&] { return ReadJsonFile(file); }}};
    ASSERT_TRUE(ends.front().device);

    // The same document served by kelmock, under an identity of its own (one
    // identity is one device, with a connection of each kind); a generic UVC
    // camera is listed by the product managed before the session.
    KelmockSession session;
    KelmockSession::Guid kelmockId;
    json kelmockDefaults;
    {
      json served = ReadJsonFile(file);
      if (served.contains("serialNumber")) served["serialNumber"] = "KELMOCK00000001";
      if (served["state"].contains("boxAddress")) served["state"]["boxAddress"] = "0A0B0C0D0E0F";
      const auto id = kelmockId = session.CreateDocumentDevice(served);
      kelmockDefaults = ConfigurationOfDefaults(served);
      std::ostringstream messages;
      ASSERT_TRUE(manager_->AddMockServerSession(messages, "localhost", session.Port(), session.Token()));
      ends.push_back(
          {"kelmock", Await(ConnectionType::Socket), [&session, id] { return session.Document(id); }});
      ASSERT_TRUE(ends.back().device);
    }
    for (auto& end : ends) end.device->StopPollers();
    // One document taken up by the kit is one product on both, with the
    // same commands (a lone audio bar's or microphone pod's says
    // "ZEP_SystemHub", with no hub among its counts).
    const auto names = [](const Device& device) {
      std::vector<std::string> list;
      for (const auto& command : device.GetSupportedCommands()) list.push_back(command.name);
      return list;
    };
    EXPECT_EQ(ends.back().device->GetProductType(), ends.front().device->GetProductType());
    EXPECT_EQ(ends.back().device->GetFirmwareBuildType(), ends.front().device->GetFirmwareBuildType());
    EXPECT_EQ(names(*ends.back().device), names(*ends.front().device));
    // ... and the same kinds of components (getHardware's records).
    const auto components = [](const Device& device) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> kinds;
      for (const auto& component : device.GetComponents())
        kinds.emplace_back(component.first, component.second);
      return kinds;
    };
    EXPECT_FALSE(components(*ends.front().device).empty());
    EXPECT_EQ(components(*ends.back().device), components(*ends.front().device));

    const auto commands = ends.front().device->GetSupportedCommands();
    const auto descriptor = [&](const std::string& name) -> const CommandDescriptor* {
      for (const auto& command : commands) {
        if (command.name == name && command.writable) return &command;
      }
      return nullptr;
    };
    // The rows of the kind first, in their order; then every other writable
    // command, kept with a value of its range other than the one it holds.
    // A restart comes last. "devadmin_reset" restarts the device and nothing
    // else: the restart suites.
    std::set<std::string> covered{"devadmin_reset"};
    std::vector<std::pair<const Row*, const CommandDescriptor*>> restarts;
    for (const Row& row : Rows()) {
      if (!ForKind(row, kind)) continue;
      const CommandDescriptor* command = descriptor(row.command);
      // A row that names this kind stands for a command the kind has.
      if (command == nullptr) {
        EXPECT_TRUE(row.kinds == nullptr) << row.command << " is no writable command of " << kind.name;
        continue;
      }
      covered.insert(row.command);
      if (row.outcome == Outcome::kRestarts) {
        restarts.emplace_back(&row, command);
        continue;
      }
      SCOPED_TRACE(row.command);
      for (auto& end : ends) Check(row, end, *command);
    }
    for (const auto& command : commands) {
      if (!command.writable || covered.count(command.name) != 0) continue;
      SCOPED_TRACE(command.name);
      std::optional<std::int64_t> current;
      const auto got = Ask([&](auto cb) { ends.front().device->GetProperty(command.name, cb); });
      if (command.readable && got->statusCode == 200) current = got->numberValue;
      int value = command.min;
      for (int v = command.min; v <= command.max; v += std::max(command.step, 1)) {
        if (!current || v != *current) value = v;
      }
      const Row row{kind.name,
                    command.name.c_str(),
                    {value},
                    nullptr,
                    command.readable ? Outcome::kKept : Outcome::kActs,
                    0,
                    nullptr,
                    nullptr};
      for (auto& end : ends) Check(row, end, command);
    }
    for (const auto& [row, command] : restarts) {
      SCOPED_TRACE(row->command);
      for (auto& end : ends) Check(*row, end, *command);
    }
    // kelmock's own resets of the document: to its default status, and the
    // factory reset, on a document changed by the rows above and, before
    // each, in a text of the defaults' "state": after it the configuration
    // is the defaults' and who the device is stays.
    std::string member;
    for (const auto& [at, value] : kelmockDefaults.items()) {
      if (member.empty() && at.rfind("/state/", 0) == 0 && at.find('/', 7) == std::string::npos &&
          value.is_string())
        member = at.substr(7);
    }
    ASSERT_FALSE(member.empty());
    for (const std::uint8_t reset : {std::uint8_t{33}, std::uint8_t{102}}) {
      SCOPED_TRACE(reset);
      const std::string changed = kelmockDefaults["/state/" + member].get<std::string>() + "7";
      ASSERT_EQ(session.Command(kelmockId, 35, "state\\" + member, {changed.begin(), changed.end()}), 0);
      const json before = ends.back().document();
      ASSERT_EQ(before["state"][member], changed);
      ASSERT_EQ(session.Command(kelmockId, reset), 0);
      const json after = ends.back().document();
      ExpectResetKeptWhoItIs(before, after);
      EXPECT_EQ(json::diff(kelmockDefaults, Configuration(after)), json::array());
    }
    manager_.reset();
  }
}

// A manufacturing KRN160 whose serial number is empty, written a serial
// number of one byte that no document text holds: the file keeps nothing,
// so its reply carries no value, and the refusal that stands for it must not
// be the byte written, which the kit would take for an acknowledgement.
class EmptySerialNumberTest : public MockFileDeviceTest {};

TEST_F(EmptySerialNumberTest, AOneByteSerialNumberThatIsNoTextIsRefusedAndTheFileKeepsNothing) {
  json document = DefaultDocument("krn160", "manufacturing");
  document["serialNumber"] = "";
  if (document["state"].contains("serialNumber")) document["state"]["serialNumber"] = "";
  const auto device = Open(document);
  device->StopPollers();
  const json before = Document();
  for (const int byte : {128, 0xBF, 0xC3, 0xF5, 255}) {
    SCOPED_TRACE(byte);
    const DiagnosticCapture printed;
    const auto set = Ask([&](auto cb) { device->SetProperty("new_serial_number", {byte}, cb); });
    EXPECT_EQ(set->statusCode, 439) << set->statusName << ": " << set->message;
    EXPECT_EQ(json::diff(before, Document()), json::array());
    EXPECT_EQ(printed.Text(), "");
  }
  // One byte that is a text is kept, on the same road.
  const auto kept = Ask([&](auto cb) { device->SetProperty("new_serial_number", {'Z'}, cb); });
  EXPECT_EQ(kept->statusCode, 200) << kept->statusName << ": " << kept->message;
  EXPECT_EQ(Document()["serialNumber"], "Z");
}

INSTANTIATE_TEST_SUITE_P(Generated, MockWritesOfKind, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace bexlon::testing
