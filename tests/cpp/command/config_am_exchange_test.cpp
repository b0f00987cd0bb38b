// One read of every readable and one write of every writable configuration
// command A-M through the configuration agent and a scripted "config"
// facade: the exact request frame on the wire and the typed value decoded
// from the reply.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "ConfigTestSupport.h"
#include "FakeFacade.h"
#include "config_am_expectations.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "protocol/configuration/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
using namespace am_expect;
using namespace config_support;

// These numbers are compared with payloadKind cast to int, so they have to follow the values of
// that enumeration: renumbering it would fail rows here without a compile error.
constexpr int kString = 0, kNumber = 1, kLocation = 3, kDeviceStatus = 5, kLocationEx = 6, kLocationTdoa = 7,
              kGeometry = 8, kRoomDimensions = 10, kSubscription = 11, kFrames = 12, kBlockInfo = 15,
              kZepGeometry = 16, kComponent = 18;
// Marks a row whose numberValue is left unchecked. It must stay a value that no row expects; 0 or
// -1 would not do, since microphone_mute reads as 0 and eeprom_reset expects -1.
constexpr long long kAnyNumber = -999999;

// One command run with its expected frame and result. The op is listed beside the values because
// it does not follow from them: a register read has values yet goes out as '?'. The texts are raw
// pointers, so what they point to has to outlive the table.
struct Exchange {
  const char* name;
  int product, build, major, minor, patch;
  std::vector<int> values;  // empty: a read
  // Empty in the write rows; there the expected value comes from the bytes written, as in
  // audio_attenuation, where {7} sends 07 and decodes to 7.
  const char* reply;        // payload of the device's answer to a read
  char op;                  // op on the wire
  const char* payload;      // request payload on the wire
  int kind;
  // Holds unsigned and signed results alike: the bytes FF 9C are expected as 65436 from
  // background_noise_level, but as -100 from echo_attenuation_level.
  long long number = kAnyNumber;  // numberValue (kind 1)
  // A null pointer skips the check of stringValue. Numeric rows set it too when the command also
  // names the value, such as echo_reduction_level, where FF is both 255 and "Off".
  const char* text = nullptr;     // stringValue
};

// These strings live at namespace scope because rows keep their c_str(), and a shorter-lived
// string would leave a dangling pointer. The first byte gives 1, the second 2 and the trailing 03
// the last part, hence "1.2.3".
const std::string kFirmwareHex = "01 02 00 00 00 03";
// Four 32-bit words, low byte first, holding 1, 2, 3 and 4, so the number in a result tells which
// word was taken: core_temperature on HUB expects 1, core_max_temperature 2, core1_temperature 3
// and core1_max_temperature 4.
const std::string k16 = "01000000 02000000 03000000 04000000";
// Sixteen points of 0x0400, or 1024, at two bytes each make the 32 bytes of a full segment. The
// microphone_eq_segment3 row with just 0400 shows the other case: a 2-byte answer still ends with
// status 200 and puts the complaint in the text.
const std::string kSegment =
    "0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400";
// The decoded text has a space after the last point as well, so it differs from kSegment by that
// one character and cannot be shared with it.
const char* const kSegmentText =
    "0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 0400 ";
// Two hex digits make one byte, so 56 zeros are 28 bytes, the same length as the payload that
// AllExchanges() expects when a component is written.
const std::string kComponent28 = std::string(56, '0');

// Builds the table on the first call and returns a reference to it. The order of the rows carries
// no meaning, since the test starts a new agent and facade for each one.
const std::vector<Exchange>& Exchanges() {
  // Multi-byte values differ in byte order from command to command, so a new row has to follow its
  // own command: ambient_light_sensor reads 00 00 01 02 as 258, high byte first, while
  // poe_direct_register reads 34 12 as 0x1234, low byte first.
  static const std::vector<Exchange> rows = {
      {"accel_position", BAR, MFG, 0, 0, 0, {}, "41 42", '?', "", kString, kAnyNumber, "AB"},
      {"accel_temp", BAR, MFG, 0, 0, 0, {}, "32 35", '?', "", kString, kAnyNumber, "25"},
      {"active_boot_image", K160, REL, 1, 0, 0, {}, "02", '?', "", kNumber, 2, "F2"},
      {"ambient_light_sensor", K120, REL, 1, 0, 0, {}, "00 00 01 02", '?', "", kNumber, 258},
      {"amp_voltage", POD, MFG, 0, 0, 0, {}, "33 2E 33", '?', "", kString, kAnyNumber, "3.3"},
      {"api_compat_ver",
       HUB,
       REL,
       0,
       0,
       0,
       {},
       "01 00 02 00",
       '?',
       "",
       kString,
       kAnyNumber,
       "Ver: 1 CompatVer: 2"},
      {"audio_attenuation", HUB, MFG, 0, 0, 0, {}, "05", '?', "", kNumber, 5},
      {"audio_attenuation", HUB, MFG, 0, 0, 0, {7}, "", '=', "07", kNumber, 7},
      {"audio_clock_vco",
       HUB,
       MFG,
       0,
       0,
       0,
       {},
       "00 1F",
       '?',
       "",
       kString,
       kAnyNumber,
       "VCO enabled.Value: 1f"},
      {"audio_clock_vco",
       HUB,
       MFG,
       0,
       0,
       0,
       {1, 50},
       "",
       '=',
       "01 32",
       kString,
       kAnyNumber,
       "VCO disabled.Value: 32"},
      {"audio_loopback", HUB, MFG, 0, 0, 0, {1, 2, 3}, "", '=', "01 02 03", kNumber, 1},
      {"audio_stream_frames", HUB, REL, 0, 0, 0, {}, "AA BB", '?', "", kFrames},
      {"audio_stream_unsubscribe", BAR, REL, 0, 0, 0, {0x01020304}, "", '=', "04 03 02 01", kNumber, 4},
      {"aux_in_detect", K160, MFG, 0, 0, 0, {}, "01", '?', "", kNumber, 1},
      {"aux_in_detect", K160, MFG, 0, 0, 0, {1}, "", '=', "01", kNumber, 1},
      {"aux_out_detect", K160, MFG, 0, 0, 0, {}, "00", '?', "", kNumber, 0},
      {"aux_out_detect", K160, MFG, 0, 0, 0, {1}, "", '=', "01", kNumber, 1},
      {"auxiliary_input_state", K150, REL, 2, 4, 0, {}, "01", '?', "", kNumber, 1, "Input-mic-level"},
      {"auxiliary_input_state", K150, REL, 2, 4, 0, {0}, "", '=', "00", kNumber, 0, "Input-line-level"},
      {"auxiliary_output_state", K160, DEV, 0, 9, 0, {}, "03", '?', "", kNumber, 3, "Speaker-out"},
      {"auxiliary_output_state", K160, DEV, 0, 9, 0, {4}, "", '=', "04", kNumber, 4, "Speaker-reference"},
      {"background_noise_level", K150, DEV, 2, 4, 0, {}, "FF 9C", '?', "", kNumber, 65436},
      {"backlight_level", K120, MFG, 0, 0, 0, {}, "C8", '?', "", kNumber, 200},
      {"backlight_level", K120, MFG, 0, 0, 0, {200}, "", '=', "C8", kNumber, 200},
      {"bar_address_primary", K150, REL, 2, 0, 0, {}, "00 1A 2B", '?', "", kString, kAnyNumber, "001a2b"},
      {"bar_address_secondary", K160, REL, 1, 0, 0, {}, "0A 0B", '?', "", kString, kAnyNumber, "0a0b"},
      {"block_transfer_info", HUB, MFG, 0, 0, 0, {}, "01 02 00 02 04 03 02 01", '?', "", kBlockInfo},
      {"board_serial_number",
       BAR,
       MFG,
       0,
       0,
       0,
       {},
       "41 42 20 31 32 00",
       '?',
       "",
       kString,
       kAnyNumber,
       "AB12"},
      {"board_serial_number",
       BAR,
       MFG,
       0,
       0,
       0,
       {65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83},
       "",
       '=',
       "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 52 53",
       kString,
       kAnyNumber,
       "ABCDEFGHIJKLMNOPQRS"},
      {"boot02_firmware_version",
       K160,
       REL,
       0,
       9,
       0,
       {},
       kFirmwareHex.c_str(),
       '?',
       "",
       kString,
       kAnyNumber,
       "1.2.3"},
      {"boot03_firmware_version",
       K120,
       MFG,
       0,
       0,
       0,
       {},
       kFirmwareHex.c_str(),
       '?',
       "",
       kString,
       kAnyNumber,
       "1.2.3"},
      {"bootloader_version",
       K160,
       MFG,
       0,
       0,
       0,
       {},
       kFirmwareHex.c_str(),
       '?',
       "",
       kString,
       kAnyNumber,
       "1.2.3"},
      {"bootloader_version_chip1",
       K160,
       MFG,
       0,
       0,
       0,
       {},
       kFirmwareHex.c_str(),
       '?',
       "",
       kString,
       kAnyNumber,
       "1.2.3"},
      {"box_address", K160, REL, 0, 9, 0, {}, "00 1A 2B", '?', "", kString, kAnyNumber, "001A2B"},
      {"location_information", K160, DEV, 0, 10, 0, {}, k16.c_str(), '?', "", kLocation},
      {"bar_0_info_calibrated", HUB, REL, 1, 0, 0, {}, kComponent28.c_str(), '?', "", kComponent},
      {"bar_1_info_calibrated", HUB, DEV, 1, 0, 0, {}, kComponent28.c_str(), '?', "", kComponent},
      {"bar_2_info_calibrated", HUB, REL, 1, 0, 0, {}, kComponent28.c_str(), '?', "", kComponent},
      {"bar_3_info_calibrated", HUB, REL, 1, 0, 0, {}, kComponent28.c_str(), '?', "", kComponent},
      {"pod_0_info_calibrated", HUB, REL, 1, 0, 0, {}, kComponent28.c_str(), '?', "", kComponent},
      {"pod_1_info_calibrated", HUB, REL, 1, 0, 0, {}, kComponent28.c_str(), '?', "", kComponent},
      {"calibrated_second_bar_info",
       K160,
       REL,
       2,
       0,
       0,
       {},
       "00000001 00000002 00000003 01",
       '?',
       "",
       kRoomDimensions},
      {"clock_12mhz", K160, MFG, 0, 0, 0, {}, "32", '?', "", kNumber, 50},
      {"clock_12mhz", K160, MFG, 0, 0, 0, {50}, "", '=', "32", kNumber, 50},
      {"dynamic_boost_enabled", K160, REL, 1, 9, 0, {}, "01", '?', "", kNumber, 1, "Enabled"},
      {"dynamic_boost_enabled", K160, REL, 1, 9, 0, {0}, "", '=', "00", kNumber, 0, "Disabled"},
      {"core1_temperature", HUB, MFG, 0, 0, 0, {}, k16.c_str(), '?', "", kNumber, 3},
      {"core1_max_temperature", HUB, MFG, 0, 0, 0, {}, k16.c_str(), '?', "", kNumber, 4},
      {"core_temperature", HUB, DEV, 2, 0, 0, {}, k16.c_str(), '?', "", kNumber, 1},
      {"core_temperature", K160, REL, 1, 0, 0, {}, "00 00 00 2A", '?', "", kNumber, 42},
      {"core_max_temperature", POD, MFG, 2, 0, 0, {}, k16.c_str(), '?', "", kNumber, 2},
      {"devadmin_reset", K160, REL, 1, 2, 0, {2}, "", '=', "02", kNumber, 2, "factory"},
      {"device_status", K160, REL, 0, 10, 0, {}, k16.c_str(), '?', "", kDeviceStatus},
      {"display_brightness", K120, REL, 1, 0, 0, {}, "0F A0", '?', "", kNumber, 4000},
      {"display_brightness", K120, REL, 1, 0, 0, {4000}, "", '=', "0F A0", kNumber, 4000},
      {"echo_attenuation_level", K160, DEV, 1, 1, 0, {}, "FF 9C", '?', "", kNumber, -100},
      {"echo_reduction_level", K160, REL, 1, 3, 0, {}, "FF", '?', "", kNumber, 255, "Off"},
      {"echo_reduction_level", K160, REL, 1, 3, 0, {255}, "", '=', "FF", kNumber, 255, "Off"},
      // No setter: an empty payload, which the configuration packet sends
      // as a read (over QLP the op stays '=').
      {"eeprom_reset", HUB, MFG, 0, 0, 0, {1}, "", '?', "", kNumber, -1},
      {"emac_snake_test", HUB, MFG, 0, 0, 0, {1}, "", '=', "01", kNumber, 1},
      {"factory_restore_switch", K160, MFG, 0, 0, 0, {}, "01", '?', "", kNumber, 1},
      {"fan_speed_percentage", K160, MFG, 0, 0, 0, {50}, "", '=', "32", kNumber, 50},
      {"fast_calibration", K160, REL, 0, 9, 0, {1}, "", '=', "01", kNumber, 1},
      {"firmware_version", K150, REL, 0, 0, 0, {}, "01 02 03 04", '?', "", kString, kAnyNumber, "1.2.4"},
      {"firmware_version",
       HUB,
       REL,
       0,
       0,
       0,
       {},
       "00 00 00 00 02 01 00 00 00 07 00 00 00 00 00 00",
       '?',
       "",
       kString,
       kAnyNumber,
       "2.1.7"},
      {"firmware_version_chip1",
       K160,
       MFG,
       0,
       0,
       0,
       {},
       kFirmwareHex.c_str(),
       '?',
       "",
       kString,
       kAnyNumber,
       "1.2.3"},
      {"geometry_info", K160, REL, 1, 1, 206439, {}, "00", '?', "", kGeometry},
      {"zep_geometry_info", HUB, REL, 1, 0, 0, {}, "00", '?', "", kZepGeometry},
      {"gpio_calib_button", HUB, MFG, 0, 0, 0, {}, "01", '?', "", kString, kAnyNumber, "status: active"},
      {"gpio_status", K160, MFG, 0, 0, 0, {}, "00", '?', "", kString, kAnyNumber, "GPIO status: not active"},
      {"audio_codec_register", HUB, MFG, 0, 0, 0, {1, 5}, "01 05 2A", '?', "01 05", kNumber, 42},
      {"audio_codec_register", HUB, MFG, 0, 0, 0, {1, 5, 42}, "", '=', "01 05 2A", kNumber, 42},
      {"poe_direct_register", HUB, MFG, 0, 0, 0, {0, 3}, "00 03 34 12", '?', "00 03", kNumber, 0x1234},
      {"poe_direct_register", HUB, MFG, 0, 0, 0, {0, 3, 0x1234}, "", '=', "00 03 34 12", kNumber, 0x1234},
      {"emac_direct_register", HUB, MFG, 0, 0, 0, {0x10, 2}, "78 56", '?', "10 00 02", kNumber, 0x5678},
      {"emac_direct_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {0x10, 2, 0x5678},
       "",
       '=',
       "10 00 02 78 56",
       kNumber,
       0x78020056},  // bytes 10 00 02 78 56, byte 4 ORed into bits 0-7
      {"emac_physical_direct_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {1, 2},
       "00 00 00 34 12",
       '?',
       "01 02 00",
       kNumber,
       0x1234},
      {"emac_physical_direct_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {1, 2, 0x3456},
       "",
       '=',
       "01 02 00 34 56",
       kNumber,
       0x5634},
      {"emac_direct_mmd_register", HUB, MFG, 0, 0, 0, {1, 2, 3}, "34 12", '?', "01 02 03", kNumber, 0x1234},
      {"emac_direct_mmd_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {1, 2, 3, 0x0A0B},
       "",
       '=',
       "01 02 03 0A 0B",
       kNumber,
       0x0201},
      {"hw_revision", K160, REL, 0, 0, 0, {}, "03", '?', "", kNumber, 3},
      {"hw_revision", HUB, REL, 0, 0, 0, {}, "04", '?', "", kNumber, 4},
      {"hw_revision_chip1", K160, MFG, 0, 0, 0, {}, "05", '?', "", kNumber, 5},
      {"identify_bar_led", K160, REL, 1, 6, 255368, {1}, "", '=', "01", kNumber, 1},
      {"identify_bar_0", HUB, REL, 1, 0, 0, {1}, "", '=', "01", kNumber, 1},
      {"identify_bar_1", HUB, REL, 1, 0, 0, {1}, "", '=', "01", kNumber, 1},
      {"identify_bar_2", HUB, DEV, 1, 0, 0, {1}, "", '=', "01", kNumber, 1},
      {"identify_bar_3", HUB, REL, 1, 0, 0, {1}, "", '=', "01", kNumber, 1},
      {"identify_pod_0", HUB, REL, 1, 0, 0, {1}, "", '=', "01", kNumber, 1},
      {"identify_pod_1", HUB, REL, 1, 0, 0, {1}, "", '=', "01", kNumber, 1},
      {"input_audio_stream_subscribe",
       HUB,
       REL,
       0,
       0,
       0,
       {},
       "01000000 05 0200 0300",
       '?',
       "",
       kSubscription},
      {"input_audio_stream_subscribe",
       HUB,
       REL,
       0,
       0,
       0,
       {1, 2},
       "01000000 05 0200 0300",
       '?',
       "01 02",
       kSubscription},
      {"jtag_lock",
       BAR,
       MFG,
       0,
       0,
       0,
       {},
       "01 05",
       '?',
       "",
       kString,
       kAnyNumber,
       "Lock status: Locked, OCOTP Error code: 5"},
      {"lcd_colour", K120, MFG, 0, 0, 0, {}, "03", '?', "", kNumber, 3},
      {"lcd_colour", K120, MFG, 0, 0, 0, {7}, "", '=', "07", kNumber, 7},
      {"lcd_control", K120, MFG, 0, 0, 0, {}, "00", '?', "", kNumber, 0, "Off"},
      {"lcd_control", K120, MFG, 0, 0, 0, {1}, "", '=', "01", kNumber, 1, "On"},
      {"led_flags", K160, MFG, 0, 0, 0, {}, "81", '?', "", kNumber, 129},
      {"led_flags", K160, MFG, 0, 0, 0, {255}, "", '=', "FF", kNumber, 255},
      {"led_level",
       K160,
       MFG,
       0,
       0,
       0,
       {5, 255, 128, 0, 100},
       "",
       '=',
       "05 FF 80 00 64",
       kString,
       kAnyNumber,
       "LED ID: 0x05, RED Level: 255, GREEN Level: 128, BLUE Level: 0, Brightness: 100"},
      {"location_infoext", K160, REL, 1, 1, 206439, {}, "00", '?', "", kLocationEx},
      {"location_infoext", HUB, REL, 1, 0, 0, {}, "00", '?', "", kLocationEx},
      {"location_info_tdoa", K160, REL, 2, 0, 0, {}, "00", '?', "", kLocationTdoa},
      {"low_power_mode", K160, MFG, 0, 0, 0, {}, "01", '?', "", kNumber, 1},
      {"low_power_mode_chip1", K160, MFG, 0, 0, 0, {}, "00", '?', "", kNumber, 0},
      {"mac_address",
       BAR,
       MFG,
       0,
       0,
       0,
       {},
       "00 1A 2B 3C 4D 5E",
       '?',
       "",
       kString,
       kAnyNumber,
       "001a2b3c4d5e"},
      {"mac_address",
       BAR,
       MFG,
       0,
       0,
       0,
       {0, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
       "",
       '=',
       "00 1A 2B 3C 4D 5E",
       kString,
       kAnyNumber,
       "001a2b3c4d5e"},
      {"mag_position", BAR, MFG, 0, 0, 0, {}, "4E", '?', "", kString, kAnyNumber, "N"},
      {"mic_enable", POD, MFG, 0, 0, 0, {3}, "", '=', "03", kNumber, 3},
      {"mic_enable_all", BAR, MFG, 0, 0, 0, {1}, "", '?', "", kNumber, -1},
      {"microphone_array_mute", K160, DEV, 1, 1, 0, {}, "01", '?', "", kNumber, 1, "true"},
      {"microphone_array_mute", K160, DEV, 1, 1, 0, {0}, "", '=', "00", kNumber, 0, "false"},
      {"microphone_eq_segment3",
       K160,
       REL,
       1,
       9,
       0,
       {},
       "0400",
       '?',
       "",
       kString,
       kAnyNumber,
       "Invalid answer: 2bytes received instead of 32."},
      {"microphone_gain", K160, REL, 1, 3, 0, {}, "0C", '?', "", kNumber, 12},
      {"microphone_gain", K160, REL, 1, 3, 0, {18}, "", '=', "12", kNumber, 18},
      {"microphone_input_level", K150, REL, 3, 4, 0, {}, "07", '?', "", kNumber, 7},
      {"microphone_mute", K160, REL, 0, 9, 0, {}, "00", '?', "", kNumber, 0, "false"},
      {"microphone_mute", K160, REL, 0, 9, 0, {1}, "", '=', "01", kNumber, 1, "true"},
      {"microphonic_pickup", K120, REL, 1, 0, 0, {}, "01", '?', "", kNumber, 1, "Stereo"},
      {"microphonic_pickup", K120, REL, 1, 0, 0, {0}, "", '=', "00", kNumber, 0, "Mono"},
      {"microphone_select", K120, MFG, 0, 0, 0, {}, "09", '?', "", kNumber, 9},
      {"microphone_select", K120, MFG, 0, 0, 0, {9}, "", '=', "09", kNumber, 9},
      {"microphone_open", K160, REL, 0, 9, 0, {}, "01", '?', "", kNumber, 1, "Open"},
      {"microphone_volume", K150, REL, 2, 4, 0, {}, "14", '?', "", kNumber, 20},
  };
  return rows;
}

// The rows of the indexed families, one read and one write of each name.
std::vector<Exchange> AllExchanges() {
  // Works on a copy, so the appended rows never reach the static table and a second call does not
  // add them twice.
  std::vector<Exchange> rows = Exchanges();
  // 1024 is 0x0400, so these sixteen values must come out as exactly the bytes of kSegment.
  const std::vector<int> points(16, 1024);
  for (int n = 0; n < 8; ++n) {
    static const char* names[] = {"microphone_eq_segment0", "microphone_eq_segment1",
                                  "microphone_eq_segment2", "microphone_eq_segment3",
                                  "microphone_eq_segment4", "microphone_eq_segment5",
                                  "microphone_eq_segment6", "microphone_eq_segment7"};
    // On the device of the segment's first accepted table row.
    const Expect* device = nullptr;
    // The first row that is not a refusal supplies a product and firmware version to run with,
    // which keeps the version gates in one table. The name is wrapped in a std::string because
    // comparing two char pointers would compare addresses.
    for (const Expect& e : Rows()) {
      if (!e.refusal && std::string(e.name) == names[n]) {
        device = &e;
        break;
      }
    }
    // A name without an accepted row is passed over quietly. Nothing goes missing by that, because
    // the coverage check in the test skips refusals as well and so never asks for such a name.
    if (!device) continue;
    rows.push_back({names[n],
                    device->product,
                    REL,
                    device->major,
                    device->minor,
                    0,
                    {},
                    kSegment.c_str(),
                    '?',
                    "",
                    kString,
                    kAnyNumber,
                    kSegmentText});
    // In the read above, kSegment is the device's answer; here it is the expected request payload.
    // The build is DEV here and REL above, and HeaderOf() treats the two as the same when it looks
    // for the header bytes.
    rows.push_back({names[n], device->product, DEV, device->major, device->minor, 0, points, "", '=',
                    kSegment.c_str(), kString, kAnyNumber, kSegmentText});
  }
  for (const char* name :
       {"bar_0_info", "bar_1_info", "bar_2_info", "bar_3_info", "pod_0_info", "pod_1_info"}) {
    rows.push_back({name, HUB, REL, 1, 0, 0, {}, kComponent28.c_str(), '?', "", kComponent});
    // The ten values are packed high byte first in widths of 4, 4, 4, 1, 1, 4, 1, 1, 4 and 4
    // bytes, 28 in all. Numbering them 1 to 10 makes a swapped or misplaced field show up in the
    // frame.
    rows.push_back({name,
                    HUB,
                    REL,
                    1,
                    0,
                    0,
                    {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                    "",
                    '=',
                    "00000001 00000002 00000003 04 05 00000006 07 08 00000009 0000000A",
                    kComponent});
  }
  for (const char* name : {"bar_0_info_calibrated", "bar_1_info_calibrated", "bar_2_info_calibrated",
                           "bar_3_info_calibrated", "pod_0_info_calibrated", "pod_1_info_calibrated"}) {
    rows.push_back({name, HUB, DEV, 1, 0, 0, {}, kComponent28.c_str(), '?', "", kComponent});
  }
  return rows;
}

// Finds the destination, category and function bytes for a frame in the first accepted row of that
// name, product and build, or returns null when there is none. Firmware versions are not compared.
// The result points into what Rows() yields, so that table has to outlive the call.
const Expect* HeaderOf(const std::string& name, int product, int build) {
  for (const Expect& e : Rows()) {
    // Release and development builds share their bytes everywhere.
    const bool sameBuild = e.build == build || (e.build <= DEV && build <= DEV);
    // The build test relies on the numbering: REL has to lie below DEV and MFG above it. A REL
    // request may then use a DEV row and the reverse, while an MFG request matches an MFG row
    // alone.
    if (!e.refusal && name == e.name && e.product == product && sameBuild) return &e;
  }
  return nullptr;
}

class ConfigExchangeAM : public ::testing::Test {
 protected:
  // The sleeper is set through a free function and not per agent, so it must be in place before
  // Run() invokes anything; otherwise waits in the command path would take real time.
  void SetUp() override {
    cfg::SetSleeper([](std::chrono::milliseconds) {});
  }
  // Withdraws the lambda so that it does not stay set for other tests in the same process.
  void TearDown() override { cfg::SetSleeper({}); }

  // Runs `name` once through a fresh agent bound to `facade` under "hid".
  std::shared_ptr<cmd::Response> Run(const std::shared_ptr<ScriptedFacade>& facade,
                                     const std::shared_ptr<device::firmware::Firmware>& fw,
                                     const std::string& name, const std::vector<int>& values) {
    // A new agent per run also fixes the sequence number. The test compares the whole frame with
    // ConfigFrame(), which is given no sequence number, so a second command on the same agent
    // would no longer match.
    cfg::Agent agent(fw->productType);
    agent.SetFirmware(fw);
    agent.AddChannel("hid", facade);
    std::shared_ptr<cmd::Response> result;
    // The callback stores into a local by reference, so it has to fire before Invoke() returns. If
    // it has not fired by then, the caller gets a null pointer.
    agent.Invoke(name, values, [&result](std::shared_ptr<cmd::Response> r) { result = r; });
    return result;
  }
};

// Runs the rows one by one and collects their names as it goes. The loop at the end holds those
// names against Rows(), so a command accepted there without a row here makes the test fail.
TEST_F(ConfigExchangeAM, ReadsAndWritesOfEveryNameOnTheWire) {
  std::set<std::string> read, written;
  for (const Exchange& x : AllExchanges()) {
    // The label goes by the values alone, so a register read that carries its address shows up as
    // "write" in a failure message.
    SCOPED_TRACE(std::string(x.name) + (x.values.empty() ? " read" : " write"));
    const Expect* header = HeaderOf(x.name, x.product, x.build);
    if (header == nullptr) {
      // Records the failure and goes on, so one bad row does not hide the results of the rest. The
      // ASSERT lines below leave the test at once, because the code after them dereferences the
      // response or indexes the frames.
      ADD_FAILURE() << "no accepted table row for this device";
      continue;
    }
    // A new facade per row keeps the list of writes to this command alone, which the count of
    // exactly one frame depends on.
    auto facade = std::make_shared<ScriptedFacade>("config", kHidTransport);
    facade->SetResponder(ReadAnswers(FromHex(x.reply)));
    auto response = Run(facade, Firmware(x.product, x.build, x.major, x.minor, x.patch), x.name, x.values);
    ASSERT_TRUE(response);
    // Status 200 says that the exchange worked, not that the content was usable: the short
    // microphone_eq_segment3 answer passes here too, and its text check tells the difference.
    EXPECT_EQ(response->statusCode, 200)
        << response->statusName << " " << response->message << " " << response->details;
    EXPECT_EQ(response->message, "success");
    const auto writes = facade->Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(ToHex(writes[0]),
              ToHex(ConfigFrame(header->dest, header->cat, header->func, x.op, FromHex(x.payload))));
    EXPECT_EQ(static_cast<int>(response->payloadKind), x.kind);
    // Tests against the sentinel and not against zero, because 0 is an expected result in rows
    // such as aux_out_detect.
    if (x.number != kAnyNumber) {
      EXPECT_EQ(response->numberValue, x.number);
    }
    if (x.text) {
      EXPECT_EQ(response->stringValue, x.text);
    }
    // A register read carries its address: a read with values.
    const bool isRead = x.values.empty() || (x.op == '?' && x.payload[0] != '\0');
    (isRead ? read : written).insert(x.name);
  }
  // Every readable name was read and every writable one written.
  for (const Expect& e : Rows()) {
    // A refused row asks for no exchange. The name still has to be covered if another of its rows
    // is accepted.
    if (e.refusal) continue;
    const std::string access = e.access;
    const std::string name = e.name;
    // Neither fits the rule of one frame per command: microphone_eq sends eight segments and
    // fw_build_type sends nothing.
    if (name == "microphone_eq" || name == "fw_build_type") continue;  // own tests
    // Access is searched for letters and not compared whole, so a name with both R and W has to
    // turn up in both sets.
    if (access.find('R') != std::string::npos) {
      EXPECT_TRUE(read.count(name)) << name << " never read";
    }
    // mic_enable_all and eeprom_reset count as written although their op is '?', since they have
    // values and an empty payload.
    if (access.find('W') != std::string::npos) {
      EXPECT_TRUE(written.count(name)) << name << " never written";
    }
  }
}

// The answer comes from the build type in the firmware description, so no frame is needed. An
// unknown type such as 7 is not an error: the status stays 200 and the text is empty.
TEST_F(ConfigExchangeAM, BuildTypeAnswersWithoutAnyExchange) {
  for (const auto& [build, text] : std::vector<std::pair<int, std::string>>{
           {REL, "release"}, {DEV, "development"}, {MFG, "manufacturing"}, {7, ""}}) {
    auto facade = std::make_shared<ScriptedFacade>("config", kHidTransport);
    auto response = Run(facade, Firmware(VYC, build, 1, 0, 0), "fw_build_type", {});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 200);
    EXPECT_EQ(response->stringValue, text);
    EXPECT_TRUE(facade->Writes().empty());
  }
}

// Covers two refusals that happen before sending: a name that this product and build do not
// support, and an argument out of range.
TEST_F(ConfigExchangeAM, RefusedNamesAnswerWithoutAnyExchange) {
  auto facade = std::make_shared<ScriptedFacade>("config", kHidTransport);
  auto response = Run(facade, Firmware(K160, MFG, 1, 0, 0), "fan_speed_rpm", {});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusName, "ErrorUnsupportedCommand");
  EXPECT_EQ(response->message, kNotSupported);
  EXPECT_EQ(response->details, "Command: fan_speed_rpm");
  // 19 lies one above the upper limit of 18, which the main table writes successfully, so this
  // marks the exact edge.
  response = Run(facade, Firmware(K160, REL, 1, 3, 0), "microphone_gain", {19});
  EXPECT_EQ(response->statusName, "ErrorUnknownArgument");
  EXPECT_EQ(response->message, "BoundedValueException: !(0<=19<=18)");
  // Both runs share one facade, so this one check covers them both.
  EXPECT_TRUE(facade->Writes().empty());
}

// Over QLP the register banks 1 to 4 and the secondary-chip commands carry
// the transport's routing bytes; bank 0 carries none. Get-only and register
// reads keep the op '?' with their values in the payload.
TEST_F(ConfigExchangeAM, QuorlinkRoutingAndOps) {
  struct Case {
    const char* name;
    int product, build;
    std::vector<int> values;
    bool routed;
    char op;
  };
  // Some rows form pairs. poe_direct_register with two values is a read and with three a write,
  // whereas emac_direct_mmd_register is still a read with three. firmware_version_chip1 is routed
  // on HUB but not on K160, so routing depends on the product and not just on the name.
  const std::vector<Case> cases = {
      {"audio_codec_register", HUB, MFG, {0, 1}, false, '?'},
      {"poe_direct_register", HUB, MFG, {0, 1}, true, '?'},
      {"poe_direct_register", HUB, MFG, {0, 1, 2}, true, '='},
      {"emac_direct_mmd_register", HUB, MFG, {1, 2, 3}, true, '?'},
      {"gpio_calib_button", HUB, MFG, {}, true, '?'},
      {"firmware_version_chip1", HUB, MFG, {}, true, '?'},
      {"firmware_version_chip1", K160, MFG, {}, false, '?'},
      {"emac_snake_test", HUB, MFG, {1}, true, '='},
      {"input_audio_stream_subscribe", HUB, REL, {1, 2}, false, '?'},
      {"mic_enable_all", BAR, MFG, {1}, false, '='},
      {"eeprom_reset", HUB, MFG, {1}, false, '='},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto facade = std::make_shared<ScriptedFacade>("quorlink", kHidTransport);
    // These nine bytes are filler to complete the exchange; the decoded response is not checked in
    // this test.
    facade->SetResponder(ReadAnswers({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    cfg::Agent agent(c.product);
    agent.SetFirmware(Firmware(c.product, c.build, 2, 0, 0));
    agent.AddChannel("hid-qlp", facade);
    std::shared_ptr<cmd::Response> response;
    agent.Invoke(c.name, c.values, [&](std::shared_ptr<cmd::Response> r) { response = r; });
    const auto writes = facade->Writes();
    // Just the first frame is examined; the number of frames is left open, unlike in the
    // configuration test above.
    ASSERT_FALSE(writes.empty());
    protocol::quor_link::Packet frame(std::make_shared<Bytes>(writes[0]));
    ASSERT_TRUE(frame.valid);
    EXPECT_EQ(frame.routing != nullptr, c.routed);
    ASSERT_EQ(frame.messages.size(), 1u);
    // Bit 6 of a request message's first byte marks a read.
    EXPECT_EQ((*frame.messages[0] & 0x40) != 0, c.op == '?');
  }
}

}  // namespace
}  // namespace bexlon::testing
