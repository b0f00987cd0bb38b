// One read of every readable and one write of every writable configuration
// command N-Z through the configuration agent and a scripted facade: the
// exact request frame on the wire ("config" for the bars, "quorlink" for the
// ZEP products) and the typed value decoded from the device's reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ConfigTestSupport.h"
#include "config_nz_expectations.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
using namespace nz_expect;
using namespace config_support;

// These must equal the numeric values of the response's PayloadKind, because Check casts the kind
// to int before comparing. Renumbering that enumeration makes the rows fail here.
constexpr int kString = 0, kNumber = 1, kNumber64 = 2, kZone = 9, kRoom = 10, kSubscription = 11,
              kZepRoom = 17, kInstall = 19;
// Tells Check to skip the numeric comparison. Text rows need it to reach the `text` member that
// follows.
constexpr long long kAny = -999999;

// One command call with the bytes that must leave the host and the result the caller must see.
// Request payload and reply are kept apart because they often differ: the HUB is asked to write 0
// to "speaker_mute", answers 04, and the caller must get 4.
struct Exchange {
  // Not owned. The fixed tables use literals, and IndexedExchanges points into strings it keeps
  // for the whole run.
  const char* name;
  // Both select the device that Run pretends to be, and HeaderOf uses them to find the expected
  // frame header. The same name may have a different header or payload on another product:
  // "power_reset" sends no payload to HUB but 01 to BAR.
  int product, build;
  Ver v;
  std::vector<int> values;  // empty: a read
  // An empty string is a reply without payload, as several ZEP test commands give. The caller then
  // sees a number of -1 although the exchange itself succeeds.
  std::string reply;        // payload of the device's answer (hex)
  // '?' asks and '=' sets. It is stated per row because the values do not settle it:
  // "publish_opcode" with one value is sent as '?', and "qlp_ping" with none is sent as '='.
  char op;                  // op on the wire
  // Written out by hand rather than derived from `values`, since the encoding is what is being
  // tested. For example "zupkg" with 3 and 0x1234 must go out as 03 34 12, the second value low
  // byte first.
  std::string payload;      // request payload on the wire (hex)
  int kind;
  // The number (kind 1), the 64-bit number (kind 2) or the first field of a
  // record: point0.x (9), x_limit_left (10, 17), value32 (11), fwProg (19).
  long long number = kAny;
  // Compared whenever it is set, also for numeric kinds, where it is the name of the value, such
  // as "Off" for 255. Null skips the check.
  const char* text = nullptr;  // stringValue
};

std::string Hex(const std::string& text) { return ToHex(Bytes(text.begin(), text.end())); }

std::string Repeat(const std::string& item, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += item;
  return text;
}

// Firmware versions as major, minor and patch, so v24 is 2.4.0. Run hands them to the agent as the
// version of the connected device.
const Ver v0{0, 0, 0}, v09{0, 9, 0}, v1{1, 0, 0}, v11{1, 1, 0}, v13{1, 3, 0}, v14{1, 4, 0}, v19{1, 9, 0},
    v2{2, 0, 0}, v24{2, 4, 0}, v34{3, 4, 0};

// The room record: -1, 2 .. 9 and the orientation 2.
const std::string kRoom37 = "FFFFFFFF000000020000000300000004000000050000000600000007000000080000000902";
// Fifty bytes of 5A, the full size of the data storage. It serves as reply and as request payload,
// matching the fifty values 0x5A in the write rows.
const std::string kStorage50 = Repeat("5A", 50);
// A zone of 51 bytes: -2 as FFFE, 23 coordinates of 1, then the bytes 3, 4 and 5. IndexedExchanges
// builds the same zone as a list of values, so the two must be changed together.
const std::string kZone51 = "FFFE" + Repeat("0001", 23) + "030405";
// The text made from the reply 01 01 and the sixteen characters "HUB-0123456789AB": the first two
// bytes become the product and build names in front of the colon.
const char* const kDiscover = "ZEP_SystemHub-Release: HUB-0123456789AB";

// Devices answered on the "config" channel.
const std::vector<Exchange>& BarExchanges() {
  // Built on the first call, when the strings and versions above are already initialised. The
  // 64-bit flag writes deserve care: the last value given becomes the lowest byte, so 0x12, 0x34
  // is sent as 34 12 and six zeros and reads back as 0x1234. A single -1 fills only 32 bits, which
  // gives FFFFFFFF00000000 and the number 0xFFFFFFFF, not all 64 bits.
  static const std::vector<Exchange> rows = {
      {"new_box_address",
       K160,
       MFG,
       v0,
       {1, 0x23, 0x45, 0x67, 0x89, 0xAB},
       "0123456789AB",
       '=',
       "0123456789AB",
       kNumber,
       1},
      {"new_serial_number", K160, MFG, v0, {65, 66}, "4142", '=', "4142", kNumber, 65},
      {"noise_reduction_level", K160, REL, v13, {}, "FF", '?', "", kNumber, 255, "Off"},
      {"noise_reduction_level", K160, REL, v13, {2}, "02", '=', "02", kNumber, 2, "High"},
      {"presentation_mode_enabled_state", K120, REL, {2, 7, 0}, {}, "01", '?', "", kNumber, 1, "Enabled"},
      {"presentation_mode_enabled_state", K150, DEV, v2, {0}, "00", '=', "00", kNumber, 0, "Disabled"},
      {"presentation_mode", K120, REL, {2, 7, 0}, {}, "02", '?', "", kNumber, 2, "Configuration"},
      {"presentation_mode", K150, REL, v2, {1}, "01", '=', "01", kNumber, 1, "Active"},
      {"presenter_bar_id", K150, REL, v2, {}, "01", '?', "", kNumber, 1, "1"},
      {"presenter_bar_id", K150, REL, v2, {0}, "00", '=', "00", kNumber, 0, "0"},
      {"poe0_status",
       K160,
       MFG,
       v0,
       {},
       "010203040506070809",
       '?',
       "",
       kString,
       kAny,
       "1, 2, 3, 4.5mA, 6.7V, 8.9W"},
      {"poe1_status",
       K160,
       MFG,
       v0,
       {},
       "0A0B0C000100020003000400050006",
       '?',
       "",
       kString,
       kAny,
       "10, 11, 12, 1.2mA, 3.4V, 5.6W"},
      {"poe_interrupt", K160, MFG, v0, {}, "05", '?', "", kNumber, 5},
      {"power_reset", K160, MFG, v0, {1}, "01", '=', "01", kNumber, 1},
      {"power_reset_state", K160, MFG, v0, {}, "01", '?', "", kNumber, 1},
      {"primary_chip_id", K160, MFG, v0, {}, "42", '?', "", kNumber, 0x42},
      {"recovery_firmware_version", K160, REL, v09, {}, "010200000003", '?', "", kString, kAny, "1.2.3"},
      {"recovery_firmware_version",
       K120,
       MFG,
       {0, 5, 0},
       {},
       "0200000000FF",
       '?',
       "",
       kString,
       kAny,
       "2.0.255"},
      {"reset_configuration", K150, REL, v2, {1}, "01", '=', "01", kNumber, 1},
      {"room_temperature", K120, REL, v1, {}, "16", '?', "", kNumber, 22},
      {"room_dimensions", K160, REL, v2, {}, "07", '?', "", kNumber, 7},
      {"room_dimensions", K160, REL, v2, {0}, "00", '=', "00", kNumber, 0},
      {"room_dimensions_internal", K160, REL, v2, {}, kRoom37, '?', "", kRoom, -1},
      {"room_dimensions_internal",
       K160,
       DEV,
       v2,
       {-1, 2, 3, 4, 5, 6, 7, 8, 9, 2},
       kRoom37,
       '=',
       kRoom37,
       kRoom,
       -1},
      {"rpi_led_state",
       K160,
       REL,
       v09,
       {1, 2, 4},
       "010204",
       '=',
       "010204",
       kString,
       kAny,
       "LED ID: 0x01, Color: red, State: pulsing"},
      {"rpi_detect_status", K160, MFG, v0, {}, "01", '?', "", kNumber, 1},
      {"rpi_detect_status", K160, REL, {200, 0, 0}, {}, "00", '?', "", kNumber, 0},
      {"rpi_running_status", K160, MFG, v09, {1}, "01", '=', "01", kNumber, 1},
      {"rpi_data_storage_1", K160, REL, v09, {}, kStorage50, '?', "", kString, kAny, nullptr},
      {"rpi_data_storage_1", K160, REL, v09, std::vector<int>(50, 0x5A), kStorage50, '=', kStorage50,
       kString},
      {"rpi_data_storage_2",
       K160,
       DEV,
       v09,
       {},
       "0102",
       '?',
       "",
       kString,
       kAny,
       "Invalid answer: only 2bytes received out of 50."},
      {"rpi_data_storage_2", K160, DEV, v09, std::vector<int>(50, 0x5A), kStorage50, '=', kStorage50,
       kString},
      {"rt60", K150, REL, v24, {}, "012C", '?', "", kNumber, 300},
      {"second_bar_info", K160, REL, v2, {}, "01", '?', "", kNumber, 1},
      {"second_bar_info", K160, REL, v2, {0}, "00", '=', "00", kNumber, 0},
      {"secondary_chip_id", K160, MFG, v0, {}, "07", '?', "", kNumber, 7},
      {"selected_motif", K120, REL, v1, {}, "03", '?', "", kNumber, 3, "DotWithTime"},
      {"selected_motif", K120, REL, v1, {1}, "01", '=', "01", kNumber, 1, "Dot"},
      {"serial_number",
       K160,
       REL,
       {0, 10, 0},
       {},
       Hex("MK160 A01B42  ") + "00",
       '?',
       "",
       kString,
       kAny,
       "MK160A01B42"},
      {"signal_to_noise_ratio", K120, REL, v13, {}, "0102", '?', "", kNumber, 258},
      {"sleep_mode", K150, REL, v2, {}, "00", '?', "", kNumber, 0, "Enabled"},
      {"sleep_mode", K150, REL, v2, {1}, "01", '=', "01", kNumber, 1, "Disabled"},
      {"speaker_bass_level", K160, REL, v09, {}, "32", '?', "", kNumber, 50},
      {"speaker_bass_level", K160, REL, v09, {100}, "64", '=', "64", kNumber, 100},
      {"speaker_input_level", K150, REL, v34, {}, "0A", '?', "", kNumber, 10},
      {"speaker_input_level", K150, REL, v34, {100}, "64", '=', "64", kNumber, 100},
      {"speaker_mute", K160, REL, v09, {}, "01", '?', "", kNumber, 1, "muted"},
      {"speaker_mute", K160, REL, v09, {0}, "00", '=', "00", kNumber, 0, "not_muted"},
      {"speaker_open", K120, REL, v14, {}, "01", '?', "", kNumber, 1, "Open"},
      {"stereophonic_output", K150, REL, {3, 2, 45}, {}, "01", '?', "", kNumber, 1, "Stereo"},
      {"stereophonic_output", K150, REL, {3, 2, 45}, {0}, "00", '=', "00", kNumber, 0, "Mono"},
      {"speaker_treble_level", K120, REL, v1, {}, "20", '?', "", kNumber, 32},
      {"speaker_treble_level", K120, REL, v1, {0}, "00", '=', "00", kNumber, 0},
      {"speaker_volume_down", K160, REL, v09, {1}, "01", '=', "01", kNumber, 1},
      {"speaker_volume", K150, REL, v24, {}, "0F", '?', "", kNumber, 15},
      {"speaker_volume_up", K120, REL, v14, {1}, "01", '=', "01", kNumber, 1},
      {"spi_status", K160, MFG, v0, {}, "01", '?', "", kString, kAny, "success"},
      {"tape_loop_mode", K160, REL, v2, {}, "07", '?', "", kNumber, 7, "Snap"},
      {"tape_loop_mode", K160, REL, v2, {3}, "03", '=', "03", kNumber, 3},
      {"time", K120, REL, v1, {}, "010D0000", '?', "", kString, kAny, "01:00:00 PM"},
      {"time", K120, REL, v1, {1, 23, 59, 59}, "01173B3B", '=', "01173B3B", kString, kAny, "11:59:59 PM"},
      {"test_aux_loopback", K160, MFG, v0, {}, "01", '?', "", kString, kAny, "success"},
      {"test_aux_loopback", K160, MFG, v0, {5}, "01", '=', "01", kString, kAny, "success"},
      {"test_eeprom", K160, MFG, v0, {}, "01", '?', "", kNumber, 1},
      {"test_eeprom", K160, MFG, v0, {1}, "01", '=', "01", kNumber, 1},
      {"test_emmc", K160, MFG, v0, {}, "0100", '?', "", kNumber, 256},
      {"test_emmc", K160, MFG, v0, {1}, "0001", '=', "0001", kNumber, 1},
      {"test_emmc_chip1", K160, MFG, v0, {}, "FFFF", '?', "", kNumber, 65535},
      {"test_emmc_chip1", K160, MFG, v0, {7}, "0001", '=', "0001", kNumber, 1},
      {"test_ethernet_loopback", K160, MFG, v0, {}, "00", '?', "", kString, kAny, "failure"},
      {"test_ethernet_loopback", K160, MFG, v0, {1}, "01", '=', "01", kString, kAny, "success"},
      {"up_time", K150, REL, {2, 5, 0}, {}, "00010000", '?', "", kNumber, 65536},
      {"up_time", K120, MFG, {0, 1, 0}, {}, "00000010", '?', "", kNumber, 16},
      {"up_time_chip1", K160, MFG, v0, {}, "00000010", '?', "", kNumber, 16},
      {"usb_input_level", K150, REL, v34, {}, "0A", '?', "", kNumber, 10},
      {"usb_input_level", K150, REL, v34, {0}, "00", '=', "00", kNumber, 0},
      {"usb_speed_mode", K160, REL, {1, 8, 0}, {}, "02", '?', "", kNumber, 2, "high"},
      {"usb_speed_mode", K120, REL, {1, 5, 0}, {1}, "01", '=', "01", kNumber, 1, "full"},
      {"usb_reset", K160, MFG, v0, {1}, "01", '=', "01", kNumber, 1},
      {"voice_amplification", K160, REL, v11, {}, "01", '?', "", kNumber, 1, "On"},
      {"voice_amplification", K160, REL, v11, {0}, "00", '=', "00", kNumber, 0, "Off"},
      {"voice_amplification_level", K150, REL, v24, {}, "28", '?', "", kNumber, 40},
      {"voice_amplification_level", K150, REL, v24, {40}, "28", '=', "28", kNumber, 40},
      {"voice_amplification_aux_in", K160, REL, v11, {}, "00", '?', "", kNumber, 0, "Line"},
      {"voice_amplification_aux_in", K160, REL, v11, {1}, "01", '=', "01", kNumber, 1, "Mic"},
      {"microphone_ducking_enabled", K160, REL, v19, {}, "01", '?', "", kNumber, 1, "Enabled"},
      {"microphone_ducking_enabled", K160, REL, v19, {0}, "00", '=', "00", kNumber, 0, "Disabled"},
      {"voice_amp_mic_gain", K160, REL, v19, {}, "14", '?', "", kNumber, 20},
      {"voice_amp_mic_gain", K160, REL, v19, {40}, "28", '=', "28", kNumber, 40},
      {"microphone_threshold", K160, REL, v19, {}, "00000100", '?', "", kNumber, 256},
      {"microphone_threshold", K160, REL, v19, {256}, "00000100", '=', "00000100", kNumber, 256},
      {"voice_amp_rms_level", K160, REL, v2, {}, "80", '?', "", kNumber, 128},
      {"maximum_bubble_distance_x", K150, REL, v2, {}, "32", '?', "", kNumber, 50},
      {"maximum_bubble_distance_x", K150, REL, v2, {100}, "64", '=', "64", kNumber, 100},
      {"maximum_bubble_distance_y", K150, DEV, v2, {}, "00", '?', "", kNumber, 0},
      {"maximum_bubble_distance_y", K150, DEV, v2, {1}, "01", '=', "01", kNumber, 1},
      {"zoning_control_mode", K160, REL, v13, {}, "02", '?', "", kNumber, 2, "Config"},
      {"zoning_control_mode", K160, REL, v13, {1}, "01", '=', "01", kNumber, 1, "Enable"},
      {"zoning_master_switch", K160, REL, v13, {}, "01", '?', "", kNumber, 1, "On"},
      {"zoning_master_switch", K160, REL, v13, {0}, "00", '=', "00", kNumber, 0, "Off"},
      {"zone_enable", K160, REL, v13, {3, 1}, "0301", '=', "0301", kNumber, 3},
      {"zone_definition_flags", K160, REL, v13, {}, "0100000000000000", '?', "", kNumber64, 1},
      {"zone_definition_flags",
       K160,
       REL,
       v13,
       {0x12, 0x34},
       "3412000000000000",
       '=',
       "3412000000000000",
       kNumber64,
       0x1234},
      {"zone_enable_flags",
       K160,
       REL,
       v13,
       {},
       "0000000000000080",
       '?',
       "",
       kNumber64,
       static_cast<long long>(0x8000000000000000ull)},
      {"zone_enable_flags", K160, REL, v13, {5}, "0500000000000000", '=', "0500000000000000", kNumber64, 5},
      {"zone_type_flags", K160, REL, v13, {}, "FF00000000000000", '?', "", kNumber64, 255},
      {"zone_type_flags",
       K160,
       REL,
       v13,
       {1, 2, 3, 4, 5, 6, 7, 8},
       "0807060504030201",
       '=',
       "0807060504030201",
       kNumber64,
       0x0102030405060708},
      {"zone_permanence_flags", K160, REL, v13, {}, "", '?', "", kNumber, -1},
      {"zone_permanence_flags",
       K160,
       REL,
       v13,
       {-1},
       "FFFFFFFF00000000",
       '=',
       "FFFFFFFF00000000",
       kNumber64,
       0xFFFFFFFF},
      {"zone_inclusion_max_gain", K160, REL, v13, {}, "F4", '?', "", kNumber, -12},
      {"zone_inclusion_max_gain", K160, REL, v13, {-12}, "F4", '=', "F4", kNumber, -12},
      {"zone_exclusion_min_gain", K160, REL, v13, {}, "0C", '?', "", kNumber, 12},
      {"zone_exclusion_min_gain", K160, REL, v13, {-1}, "FF", '=', "FF", kNumber, -1},
      {"zone_undefined_min_gain", K160, DEV, v13, {}, "FE", '?', "", kNumber, -2},
      {"zone_undefined_min_gain", K160, DEV, v13, {7}, "07", '=', "07", kNumber, 7},
  };
  return rows;
}

// ZEP products, answered on the "quorlink" channel.
const std::vector<Exchange>& ZepExchanges() {
  // Here a leading value may choose the operation instead of being sent. "sticky_errors" with 0,
  // 5, 6 goes out as '?' and with 1, 5, 6 as '=', and in both cases the payload is only 05 06.
  // "real_time_clock" packs the year into two bytes, low byte first: 2024 is 0x07E8 and is sent as
  // E8 07, while the other five values take one byte each.
  static const std::vector<Exchange> rows = {
      {"zupkg", HUB, REL, v0, {3, 0x1234}, "00", '=', "033412", kNumber, 0, "Validate"},
      {"zupkg_stat", HUB, REL, v0, {}, "0080010340", '?', "", kInstall, 128},
      {"zupkg_stat", HUB, MFG, v0, {0}, "0080010340", '?', "00", kInstall, 128},
      {"noise_reduction_level", HUB, REL, v1, {}, "00", '?', "", kNumber, 0, "Low"},
      {"noise_reduction_level", HUB, REL, v1, {1}, "01", '=', "01", kNumber, 1, "Medium"},
      {"output_audio_stream_subscribe", HUB, REL, v0, {}, "010000000205001000", '?', "", kSubscription, 1},
      {"output_audio_stream_subscribe", POD, MFG, v0, {}, "FEFFFFFF", '?', "", kNumber, -2},
      {"presentation_mode_enabled_state", HUB, REL, v1, {1}, "01", '=', "01", kNumber, 1, "Enabled"},
      {"presentation_mode", HUB, DEV, v1, {0}, "00", '=', "00", kNumber, 0, "Off"},
      {"poe_reset", HUB, MFG, {0, 3, 0}, {1}, "", '=', "01", kNumber, -1},
      {"poe_runctrl", HUB, MFG, v0, {}, "01", '?', "", kString, kAny, "PoE Run Control: active"},
      {"poe_runctrl", HUB, MFG, v0, {0}, "00", '=', "00", kString, kAny, "PoE Run Control: not active"},
      {"poe_data_test", HUB, MFG, v0, {1}, "", '=', "01", kNumber, -1},
      {"poe_led_test", HUB, MFG, {0, 3, 0}, {1, 0, 11}, "", '=', "010108", kNumber, -1},
      {"poe_global_status",
       HUB,
       MFG,
       v0,
       {},
       "0A20001027E803",
       '?',
       "",
       kString,
       kAny,
       "Fault mask: 0xa, PoE Temperature: 32, PoE Main Voltage(mV): 10000, PoE Total Power(mW): 1000"},
      {"power_reset", HUB, MFG, v0, {1}, "", '=', "", kNumber, -1},
      {"power_reset", BAR, MFG, v0, {1}, "", '=', "01", kNumber, -1},
      {"publish_opcode",
       BAR,
       MFG,
       v0,
       {0x1234},
       "341205",
       '?',
       "3412",
       kString,
       kAny,
       "Token: 0x1234 State: 5\n"},
      {"publish_opcode",
       HUB,
       REL,
       v0,
       {0x1234, 7},
       "341207",
       '=',
       "341207",
       kString,
       kAny,
       "Token: 0x1234 State: 7\n"},
      {"real_time_clock", HUB, MFG, v0, {}, "E80703050D2D3B", '?', "", kString, kAny, "2024-03-05 13:45:59"},
      {"real_time_clock",
       HUB,
       REL,
       v0,
       {2024, 3, 5, 13, 45, 59},
       "E80703050D2D3B",
       '=',
       "E80703050D2D3B",
       kString,
       kAny,
       "2024-03-05 13:45:59"},
      {"zep_room_dimensions",
       HUB,
       REL,
       v1,
       {},
       "FFFFFFFF0000000200000003000000040000000500000006",
       '?',
       "",
       kZepRoom,
       -1},
      {"zep_room_dimensions",
       HUB,
       REL,
       v1,
       {1, 2, 3, 4, 5, 6},
       "000000010000000200000003000000040000000500000006",
       '=',
       "000000010000000200000003000000040000000500000006",
       kZepRoom,
       1},
      {"rpi_gpio_test", HUB, MFG, {0, 3, 0}, {1, 7}, "", '=', "0107", kNumber, -1},
      {"rt60", HUB, REL, v1, {}, "0100", '?', "", kNumber, 256},
      {"serial_number", HUB, REL, v1, {}, Hex("SN 12345"), '?', "", kString, kAny, "SN12345"},
      {"serial_number", BAR, MFG, v0, std::vector<int>(15, 'B'), Hex(std::string(15, 'B')), '=',
       Hex(std::string(15, 'B')), kString, kAny, "BBBBBBBBBBBBBBB"},
      {"signal_to_noise_ratio", HUB, REL, v1, {}, "0010", '?', "", kNumber, 16},
      {"speaker_bass_level", HUB, REL, v1, {50}, "32", '=', "32", kNumber, 50},
      {"speaker_connect", BAR, MFG, v0, {5}, "", '=', "05", kNumber, -1},
      {"speaker_enable", POD, MFG, v0, {255}, "", '=', "FF", kNumber, -1},
      {"speaker_mute", HUB, REL, v0, {}, "04", '?', "", kNumber, 4},
      {"speaker_mute", HUB, REL, v0, {0}, "04", '=', "04", kNumber, 4},
      {"speaker_treble_level", HUB, REL, v1, {}, "05", '?', "", kNumber, 5},
      {"speaker_volume_down", HUB, REL, v0, {1}, "02", '=', "02", kNumber, 2},
      {"speaker_volume", HUB, REL, v0, {}, "0A", '?', "", kNumber, 10},
      {"speaker_volume_up", HUB, DEV, v0, {9}, "01", '=', "01", kNumber, 1},
      {"sticky_errors", HUB, REL, v0, {0, 5, 6}, "0005AABB", '?', "0506", kNumber64, 0xBB00AA},
      {"sticky_errors", BAR, MFG, v0, {1, 5, 6}, "00", '=', "0506", kNumber64, -1},
      {"tape_loop_mode", HUB, REL, v1, {7}, "07", '=', "07", kNumber, 7, "Snap"},
      {"test_eeprom", BAR, MFG, v0, {1}, "", '=', "", kNumber, -1},
      {"qlp_discover", HUB, REL, v0, {}, "0101" + Hex("HUB-0123456789AB"), '?', "", kString, kAny, kDiscover},
      {"qlp_ping", POD, REL, v0, {}, "", '=', "", kNumber, -1},
      {"usb_reset", HUB, MFG, v0, {1}, "", '=', "01", kNumber, -1},
      {"voice_amplification", HUB, REL, v1, {1}, "01", '=', "01", kNumber, 1, "On"},
      {"voice_amplification_level", HUB, REL, v1, {}, "10", '?', "", kNumber, 16},
      {"voice_amplification_aux_in", HUB, REL, v1, {}, "01", '?', "", kNumber, 1, "Mic"},
      {"microphone_ducking_enabled", HUB, REL, v2, {1}, "01", '=', "01", kNumber, 1, "Enabled"},
      {"voice_lift_enabled", HUB, REL, v1, {}, "01", '?', "", kNumber, 1, "Enabled"},
      {"voice_lift_enabled", HUB, REL, v1, {0}, "00", '=', "00", kNumber, 0, "Disabled"},
      {"reset_configuration", HUB, REL, v1, {1}, "01", '=', "01", kNumber, 1},
  };
  return rows;
}

// The indexed families: every component slot and PoE reading, a read and a
// write of every zone.
std::vector<Exchange> IndexedExchanges(bool zep) {
  // Returned by value, so a caller can loop over the result directly. For the ZEP channel it holds
  // 24 rows, 6 component slots and 18 PoE readings; for the bars it holds 16, a read and a write
  // for 8 zones.
  std::vector<Exchange> rows;
  // Static because the rows keep only the c_str() of these names. With a local list the pointers
  // would dangle as soon as the function returned. The list is complete before the first pointer
  // is taken and is never changed afterwards.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const char* family : {"ZEP_AudioBar_", "ZEP_MicPod_"}) {
      // The character after "ZEP_" tells the families apart: 'A' for the audio bars with slots 0
      // to 3, otherwise the microphone pods with slots 0 and 1.
      for (int i = 0; i < (family[4] == 'A' ? 4 : 2); ++i) n.push_back(family + std::to_string(i));
    }
    for (const char* kind : {"status", "voltage", "current"}) {
      for (int port = 0; port < 6; ++port)
        n.push_back(std::string("poe_") + kind + "_" + std::to_string(port));
    }
    for (int zone = 0; zone < 8; ++zone) n.push_back("zone_definition_index" + std::to_string(zone));
    return n;
  }();
  // The 27 values of a zone write: 24 coordinates, sent as two bytes each, and three values sent
  // as one byte each, 51 bytes in all. With the entries set below they must encode to exactly
  // kZone51.
  std::vector<int> zoneValues(27, 1);
  zoneValues[0] = -2;
  zoneValues[24] = 3;
  zoneValues[25] = 4;
  zoneValues[26] = 5;
  for (const std::string& name : names) {
    const char* n = name.c_str();
    if (name.rfind("ZEP_", 0) == 0 && zep) {
      // The reply has a blank in the middle and two NUL bytes at the end; neither may appear in
      // the serial number reported.
      rows.push_back({n, HUB, REL, v0, {}, Hex("AB 12") + "0000", '?', "", kString, kAny, "AB12"});
    } else if (name.rfind("poe_", 0) == 0 && zep) {
      // Takes the port from the last character, which works while the ports have a single digit.
      const int port = name.back() - '0';
      const bool status = name.find("status") != std::string::npos;
      // The request names the port in two ways. A status read sends the port number, the voltage
      // and current reads send a mask with the port's bit set: port 3 is 03 in the first case and
      // 1 << 3 = 08 in the second. Port 0 shows the difference too, as 00 against 01.
      const std::string selector = ToHex({static_cast<std::uint8_t>(status ? port : 1 << port)});
      if (status) {
        rows.push_back(
            {n,
             HUB,
             MFG,
             v0,
             {},
             "0001020003450101 0001",
             '?',
             selector,
             kString,
             kAny,
             "Is Fault: Y, Detect Discovery: 2, Detect Good Status: N, Classify Discovery: 3, A/P "
             "Classification: 4, Class Good Status: Y, Power Enabled Status: Y, Power Good Status: N, "
             "Power Valid Flag: Y"});
      } else {
        // Voltage and current share one reply, B8 0B for 3000, so only the label and unit in the
        // text can tell whether the right reading was decoded.
        rows.push_back({n,
                        HUB,
                        MFG,
                        v0,
                        {},
                        "00B80B",
                        '?',
                        selector,
                        kString,
                        kAny,
                        name.find("voltage") != std::string::npos ? "PoE Port Voltage(mV): 3000"
                                                                  : "PoE Port Current(mA): 3000"});
      }
    } else if (name.rfind("zone_", 0) == 0 && !zep) {
      // The read runs on the release build and the write on the development build, so that the
      // zone commands are tried on both.
      rows.push_back({n, K160, REL, v13, {}, kZone51, '?', "", kZone, -2});
      rows.push_back({n, K160, DEV, v13, zoneValues, kZone51, '=', kZone51, kZone, -2});
    }
  }
  return rows;
}

// Looks up the frame header expected for a command on one product and build. The first match wins
// and the firmware version plays no part. The result points into the list from Cases() and is
// valid only as long as that list exists.
const Case* HeaderOf(const std::string& name, int product, int build) {
  for (const Case& c : Cases()) {
    // Entries whose `from` is none do not count as supported. The coverage loop at the end leaves
    // them out by the same test, so both agree on which commands need an exchange.
    if (name == c.name && !IsNone(c.from) &&
        std::find(c.products.begin(), c.products.end(), product) != c.products.end() &&
        std::find(c.builds.begin(), c.builds.end(), build) != c.builds.end()) {
      return &c;
    }
  }
  return nullptr;
}

// Replaces the real waiting of the configuration code with a list of the pauses asked for. The
// tests therefore run without delay and can still check how long a command would have waited.
class ConfigExchangeNZ : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sleeper is set outside the fixture and the lambda keeps `this`, so it must not stay
    // installed after the test. TearDown replaces it for that reason.
    cfg::SetSleeper([this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mutex_);
      pauses_.push_back(d.count());
    });
  }
  void TearDown() override { cfg::SetSleeper({}); }

  // Runs one exchange through a fresh agent bound to `facade` under `label`.
  std::shared_ptr<cmd::Response> Run(const std::shared_ptr<ScriptedFacade>& facade, const std::string& label,
                                     const Exchange& x) {
    {
      // Clears what an earlier exchange left, so that the pauses seen later belong to this one
      // alone. The inner block matters: the lock must be released before Invoke, because the
      // sleeper takes the same non-recursive mutex and would otherwise block.
      std::lock_guard<std::mutex> lock(mutex_);
      pauses_.clear();
    }
    // A new agent for every exchange keeps context values, firmware and channels of one row from
    // influencing the next.
    cfg::Agent agent(x.product);
    agent.SetFirmware(Firmware(x.product, x.build, x.v.major, x.v.minor, x.v.patch));
    // The label is the name under which the agent knows the channel, "hid" or "hid-qlp" here. It
    // is separate from the protocol name given to the facade, "config" or "quorlink".
    agent.AddChannel(label, facade);
    // "presentation_mode" is written only while presentation mode is enabled.
    agent.SetContextValue("presentation_mode_enabled_state", 1);
    std::shared_ptr<cmd::Response> result;
    // The callback has to run before Invoke returns, because it writes through a reference to a
    // local variable. If it is not called, the result stays null, which the callers test before
    // using the response.
    agent.Invoke(x.name, x.values, [&result](std::shared_ptr<cmd::Response> r) { result = std::move(r); });
    return result;
  }

  // Returns a copy made under the lock, so the caller can examine it without holding the mutex.
  std::vector<std::int64_t> Pauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }

  // Runs one row from request to decoded result and notes its name as read or written. The fatal
  // assertions leave only this function, so the remaining rows still run; a row that stops early
  // is not noted and may therefore show up again as missing in the coverage check.
  void Check(const Exchange& x, bool zep, std::set<std::string>& read, std::set<std::string>& written) {
    SCOPED_TRACE(std::string(x.name) + (x.values.empty() ? " read" : " write") + " on product " +
                 std::to_string(x.product));
    // The row supplies the payload and the case list supplies the header. Without a header there
    // is no frame to compare with, so the row ends here if the command is not listed for this
    // product and build.
    const Case* header = HeaderOf(x.name, x.product, x.build);
    ASSERT_NE(header, nullptr) << "no accepted case for this device";
    auto facade = std::make_shared<ScriptedFacade>(zep ? "quorlink" : "config", kHidTransport);
    const Bytes reply = FromHex(x.reply);
    // The reply is captured by value because the facade keeps the function. When there is a
    // request, the answer is built from it with the row's payload; a call without one gets 64 zero
    // bytes.
    facade->SetResponder([reply](const protocol::Packet* request) -> protocol::SharedBytes {
      return request ? ReplyTo(*request, reply) : std::make_shared<Bytes>(64, 0);
    });
    const auto response = Run(facade, zep ? "hid-qlp" : "hid", x);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 200) << response->statusName << " " << response->message;
    const auto writes = facade->Writes();
    // Exactly one frame may be sent, so a repeated request or an extra query counts as an error.
    // Being fatal, the check also protects the access to writes[0] below.
    ASSERT_EQ(writes.size(), 1u);
    const Bytes payload = FromHex(x.payload);
    // The two channels frame a command differently: the ZEP frame depends on whether the command
    // is routed, the bar frame on its destination. Category, function, operation and payload are
    // common to both.
    const Bytes expected = zep ? QlpFrame(header->cat, header->func, x.op, payload, header->routed)
                               : ConfigFrame(header->dest, header->cat, header->func, x.op, payload);
    // What was written may be longer than the frame itself, so only as many bytes as the expected
    // frame has are compared. Taking the smaller size keeps the range inside a write that is too
    // short; its hex text is then shorter than expected and the comparison fails.
    EXPECT_EQ(
        ToHex(Bytes(writes[0].begin(), writes[0].begin() + std::min(writes[0].size(), expected.size()))),
        ToHex(expected));
    EXPECT_EQ(static_cast<int>(response->payloadKind), x.kind);
    if (x.number != kAny) {
      // For records only one field is compared, enough to show that the reply reached the right
      // decoder. The decoder tests cover the other fields.
      switch (x.kind) {
        case kNumber:
          EXPECT_EQ(response->numberValue, x.number);
          break;
        case kNumber64:
          EXPECT_EQ(response->number64Value, x.number);
          break;
        case kZone:
          EXPECT_EQ(response->zoneDefinition.point0.x, x.number);
          break;
        case kRoom:
          EXPECT_EQ(response->roomDimensions.x_limit_left, x.number);
          break;
        case kZepRoom:
          EXPECT_EQ(response->zepRoomDimensions.x_limit_left, x.number);
          break;
        case kSubscription:
          EXPECT_EQ(response->audioSubscription.value32, x.number);
          break;
        case kInstall:
          EXPECT_EQ(response->zupkgStatus.fwProg, x.number);
          break;
        // Kinds without a numeric field, such as text, have nothing to compare here.
        default:
          break;
      }
    }
    if (x.text) {
      EXPECT_EQ(response->stringValue, x.text);
    }
    const auto pauses = Pauses();
    if (std::string(x.name) == "output_audio_stream_subscribe") {
      EXPECT_TRUE(pauses.empty()) << "replies are read without a pause";
    }
    // Applies to writes only; a read of the same command has no required pause.
    if (std::string(x.name) == "room_dimensions_internal" && !x.values.empty()) {
      // Pauses are kept in the order they were requested, in milliseconds, so the wait of two
      // seconds has to come first. Later pauses are not restricted.
      EXPECT_EQ(pauses.front(), 2000) << "the device applies the room before it answers";
    }
    // The operation decides, not the presence of values: "zupkg_stat" with the value 0 is still a
    // read because it is sent as '?', and "qlp_ping" without values is a write because it is sent
    // as '='.
    const bool isRead = x.op == '?' || (x.values.empty() && x.op != '=');
    (isRead ? read : written).insert(x.name);
  }

  // Guards pauses_, which the sleeper fills while a command runs and the test reads afterwards.
  std::mutex mutex_;
  std::vector<std::int64_t> pauses_;
};

TEST_F(ConfigExchangeNZ, ReadsAndWritesOfEveryNameOnTheWire) {
  // Shared by all four loops, so a command counts as covered when any product has read or written
  // it.
  std::set<std::string> read, written;
  // The flag must match the table: false uses the "config" channel and its frames, true the
  // "quorlink" one. The same flag passed to IndexedExchanges selects the rows that belong to that
  // channel.
  for (const Exchange& x : BarExchanges()) Check(x, false, read, written);
  for (const Exchange& x : IndexedExchanges(false)) Check(x, false, read, written);
  for (const Exchange& x : ZepExchanges()) Check(x, true, read, written);
  for (const Exchange& x : IndexedExchanges(true)) Check(x, true, read, written);
  // Every readable name was read and every writable one written (on some
  // device: "serial_number" is writable on the ZEP products only).
  for (const Case& c : Cases()) {
    // Commands without a starting version cannot be exchanged, so no row is demanded for them.
    if (IsNone(c.from)) continue;
    const std::string access = c.access;
    // The access text may contain R, W or both, and each letter is checked on its own. A new entry
    // in the case list therefore fails this test until the tables have a row for every access it
    // allows.
    if (access.find('R') != std::string::npos) {
      EXPECT_TRUE(read.count(c.name)) << c.name << " never read";
    }
    if (access.find('W') != std::string::npos) {
      EXPECT_TRUE(written.count(c.name)) << c.name << " never written";
    }
  }
}

TEST_F(ConfigExchangeNZ, AShortPoEReplyFailsInsteadOfReportingPartOfAStatus) {
  auto facade = std::make_shared<ScriptedFacade>("quorlink", kHidTransport);
  // Three bytes of a status that needs ten. They would be enough for the first fields, "Is Fault:
  // Y, Detect Discovery: 2", which is what makes a partial result possible.
  facade->SetResponder(ReadAnswers({0x00, 0x01, 0x02}));
  // Run uses only the name, device, version and values of the row. The reply, operation, payload
  // and kind are placeholders here, since the responder was set above and Check is not called.
  const auto response = Run(facade, "hid-qlp", {"poe_status_1", HUB, MFG, v0, {}, "", '?', "01", kString});
  ASSERT_TRUE(response);
  // The decoder reports the missing bytes with an exception. It must not reach the caller as such
  // but end as a failed exchange with this status.
  EXPECT_EQ(response->statusName, "ErrorTransport");
  // Text already put together before the missing byte was noticed must not be handed out, as it
  // would look like a valid status.
  EXPECT_TRUE(response->stringValue.empty());
}

}  // namespace
}  // namespace bexlon::testing
