// The configuration commands A-M as the registry builds them: per device,
// accepted with their header bytes, access, bounds, value names, listing and
// routing, or refused with the exact text; then the setters that the
// factories route the requested values to, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "ConfigTestSupport.h"
#include "FakeFacade.h"
#include "Utilities/BoundedTypes/value.h"
#include "Utilities/KitError.h"
#include "config_am_expectations.h"
#include "device/command/CommandRegistry.h"
#include "device/configuration/Command.h"
#include "device/configuration/Sleeper.h"
#include "device/configuration/commands_am/HwRegistersBase.h"
#include "device/configuration/commands_am/MicrophoneEq.h"
#include "device/configuration/commands_am/TableCommand.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
using namespace am_expect;
using namespace config_support;
using BoundedError = utilities::BoundedValueException<int>;

// Returns a fresh registry by value, filled by this one registration call, so a test can count or
// copy entries without touching what another test sees.
cmd::CommandRegistry AmRegistry() {
  cmd::CommandRegistry registry;
  cmd::RegisterConfigurationCommandsAM(registry);
  return registry;
}

// Builds the trace label that names the failing row. The word in brackets follows from whether
// values are given, not from the command's op, so a command that reads with arguments, as
// "audio_codec_register" does with two values, would still be labelled "(write)".
std::string Describe(const Expect& e) {
  std::ostringstream out;
  out << e.name << " on product " << e.product << " build " << e.build << " firmware " << e.major << "."
      << e.minor << "." << e.patch << (e.values.empty() ? " (read)" : " (write)");
  return out.str();
}

// Compares names in both directions: a registered name without a row fails, and so does a row
// without a registered name. Rows() is reduced to a set first because a name may have several
// device cases. Adding a command therefore means adding a row and raising the count.
TEST(ConfigCommandsAM, RegistersExactlyTheFamilyNames) {
  const auto registry = AmRegistry();
  // The fixed count catches what the set comparison below cannot: a name dropped from the table
  // and the registry together would leave two equal sets.
  EXPECT_EQ(registry.size(), 109u);
  std::set<std::string> expected;
  for (const Expect& e : Rows()) expected.insert(e.name);
  std::set<std::string> registered;
  for (const auto& [name, factory] : registry) registered.insert(name);
  EXPECT_EQ(registered, expected);
  // The first and last keys pin the iteration order, which the descriptor test relies on when it
  // expects its names sorted.
  EXPECT_EQ(registry.begin()->first, "accel_position");
  EXPECT_EQ(registry.rbegin()->first, "zep_geometry_info");
}

// Each row is built through the same CreateConfig path that callers of the registry use, then
// takes one of two ways: a row with a refusal text must throw exactly that text, and a row without
// one must yield a command whose fields equal the row's.
TEST(ConfigCommandsAM, EachNameOnEachDeviceCaseMatchesTheTable) {
  const auto registry = AmRegistry();
  std::set<std::string> accepted;
  for (const Expect& e : Rows()) {
    SCOPED_TRACE(Describe(e));
    auto args = CommandArgs(Firmware(e.product, e.build, e.major, e.minor, e.patch), e.values);
    // A null refusal marks an accepted row. Just the one exception type is caught here, so a
    // refusal of another type escapes the loop and fails the test.
    if (e.refusal) {
      try {
        CreateConfig(registry, e.name, std::move(args));
        ADD_FAILURE() << "accepted, expected refusal";
      } catch (const cmd::UnsupportedCommandException& ex) {
        EXPECT_STREQ(ex.what(), e.refusal);
      }
      // There is no command to inspect after a refusal, and args has been moved from, so the field
      // checks below must be skipped.
      continue;
    }
    std::shared_ptr<cfg::Command> c;
    // An assertion rather than an expectation, because the lines below dereference c, which stays
    // null if the factory throws. A failure here leaves the test, so later rows are not run.
    ASSERT_NO_THROW(c = CreateConfig(registry, e.name, std::move(args)));
    accepted.insert(e.name);
    EXPECT_EQ(c->name_, e.name);
    EXPECT_EQ(c->categoryId_, e.cat);
    EXPECT_EQ(c->functionId_, e.func);
    EXPECT_EQ(c->destination_, e.dest);
    // Folds the two flags into the table's notation: "R", "W", "RW", or "-" when the command is
    // neither readable nor writable.
    const std::string access = std::string(c->readable_ ? "R" : "") + (c->writable_ ? "W" : "");
    EXPECT_EQ(access.empty() ? "-" : access, e.access);
    EXPECT_EQ(c->min_, e.min);
    EXPECT_EQ(c->max_, e.max);
    EXPECT_EQ(c->step_, e.step);
    // The table holds the value names as one text, which ParseNames turns into the form the
    // command stores.
    EXPECT_EQ(c->valueNames_, ParseNames(e.names));
    EXPECT_EQ(c->internal_, e.hidden);
    // Unrouted rows expect four zero bytes, which the empty braces give through value
    // initialization; routed rows expect 1, 1, 2, 2.
    const std::array<std::uint8_t, 4> routing =
        e.routed ? std::array<std::uint8_t, 4>{1, 1, 2, 2} : std::array<std::uint8_t, 4>{};
    EXPECT_EQ(c->routing_, routing);
  }
  // Every registered name is accepted on at least one device, except
  // "fan_speed_rpm", whose only version range admits no firmware.
  EXPECT_EQ(accepted.size(), 108u);
  // With 109 registered names and 108 accepted, one is left over, and this line proves which one.
  // A firmware range that starts to admit "fan_speed_rpm" breaks both checks.
  EXPECT_EQ(accepted.count("fan_speed_rpm"), 0u);
}

TEST(ConfigCommandsAM, DescriptorsLeaveOutHiddenCommandsAndReadOnlyBounds) {
  const auto registry = AmRegistry();
  // Only names that exist on a ZEP hub with a manufacturing build, so that
  // every one of them is described.
  cmd::CommandRegistry hub;
  // The names are given out of alphabetical order on purpose of the check below, which expects
  // them back sorted. The factories are copied from the full registry, so the real ones are under
  // test.
  for (const char* name :
       {"block_transfer_info", "audio_attenuation", "poe_direct_register", "input_audio_stream_subscribe"}) {
    hub[name] = registry.at(name);
  }
  // No requested values are passed, so the commands are described as they stand without any setter
  // having run.
  const auto descriptors = cmd::BuildCommandDescriptors(hub, CommandArgs(Firmware(HUB, MFG, 2, 0, 0)));
  std::vector<std::string> names;
  for (const auto& d : descriptors) names.push_back(d.name);
  // Four names go in and three come out: "input_audio_stream_subscribe" is the hidden one that
  // must be left out.
  EXPECT_EQ(names,
            (std::vector<std::string>{"audio_attenuation", "block_transfer_info", "poe_direct_register"}));
  // Index 0 is "audio_attenuation" because the descriptors follow the sorted names checked just
  // above.
  const auto& attenuation = descriptors[0];
  EXPECT_EQ(std::make_tuple(attenuation.min, attenuation.max, attenuation.step), std::make_tuple(0, 15, 1));

  // On a release build "block_transfer_info" runs but is not listed.
  cmd::CommandRegistry release{{"block_transfer_info", registry.at("block_transfer_info")}};
  // The same command was listed for the MFG build above, so the build alone decides between listed
  // and unlisted here; product and version are unchanged.
  EXPECT_TRUE(cmd::BuildCommandDescriptors(release, CommandArgs(Firmware(HUB, REL, 2, 0, 0))).empty());
}

// The lowest firmware version of each product case: accepted there and
// refused just below it (cases whose minimum the table above does not
// already bracket).
TEST(ConfigCommandsAM, MinimumVersionsAreExact) {
  // Every minimum is tried twice on a REL build: at the version itself, which must be accepted,
  // and at the closest version below it, which must be refused.
  const auto registry = AmRegistry();
  struct Minimum {
    const char* name;
    int product;
    int major, minor, patch;
    // Requested values, needed by "fast_calibration" and "identify_bar_0", whose rows write a 1.
    // The other rows leave the list empty and test a read.
    std::vector<int> values;
  };
  const std::vector<Minimum> minima = {
      {"auxiliary_output_state", K150, 2, 0, 0, {}}, {"auxiliary_output_state", HUB, 1, 0, 0, {}},
      {"background_noise_level", K120, 1, 3, 0, {}}, {"background_noise_level", K150, 2, 4, 0, {}},
      {"background_noise_level", HUB, 1, 0, 0, {}},  {"bar_address_primary", K150, 2, 0, 0, {}},
      {"bar_address_secondary", K150, 2, 0, 0, {}},  {"bar_address_secondary", K160, 0, 11, 196188, {}},
      {"location_information", K150, 2, 0, 0, {}},   {"location_information", K160, 0, 10, 0, {}},
      {"bar_0_info_calibrated", HUB, 1, 0, 0, {}},   {"bar_0_info", HUB, 1, 0, 0, {}},
      {"dynamic_boost_enabled", K160, 1, 9, 0, {}},  {"echo_attenuation_level", K120, 1, 3, 0, {}},
      {"echo_attenuation_level", K150, 2, 4, 0, {}}, {"echo_attenuation_level", K160, 1, 1, 0, {}},
      {"echo_attenuation_level", HUB, 1, 0, 0, {}},  {"echo_reduction_level", K120, 1, 0, 0, {}},
      {"echo_reduction_level", K150, 2, 0, 0, {}},   {"echo_reduction_level", HUB, 1, 0, 0, {}},
      {"fast_calibration", K120, 1, 0, 0, {1}},      {"fast_calibration", K150, 2, 0, 0, {1}},
      {"zep_geometry_info", HUB, 1, 0, 0, {}},       {"identify_bar_0", HUB, 1, 0, 0, {1}},
      {"location_infoext", K160, 1, 1, 206439, {}},  {"location_infoext", HUB, 1, 0, 0, {}},
      {"location_info_tdoa", K160, 2, 0, 0, {}},     {"microphone_array_mute", K160, 1, 1, 0, {}},
      {"microphone_eq_segment1", K160, 1, 9, 0, {}}, {"microphone_eq_segment0", HUB, 2, 0, 0, {}},
      {"microphone_eq", HUB, 1, 0, 0, {}},           {"microphone_gain", HUB, 1, 0, 0, {}},
      {"microphone_mute", K120, 1, 4, 0, {}},        {"microphone_mute", K160, 0, 9, 0, {}},
      {"microphone_mute", HUB, 1, 0, 0, {}},         {"microphonic_pickup", K120, 1, 0, 0, {}},
      {"microphonic_pickup", K150, 2, 0, 0, {}},     {"microphonic_pickup", HUB, 1, 0, 0, {}},
      {"microphone_open", K120, 1, 4, 0, {}},        {"microphone_open", K150, 2, 4, 0, {}},
      {"microphone_open", K160, 0, 9, 0, {}},        {"microphone_volume", K120, 1, 3, 0, {}},
      {"microphone_volume", K150, 2, 4, 0, {}},
  };
  // Stands for the largest minor or patch number when the step below a version has to borrow from
  // the part above it.
  constexpr int kHighest = 999999;
  for (const Minimum& m : minima) {
    SCOPED_TRACE(std::string(m.name) + " on product " + std::to_string(m.product));
    EXPECT_NO_THROW(CreateConfig(registry, m.name,
                                 CommandArgs(Firmware(m.product, REL, m.major, m.minor, m.patch), m.values)));
    // Steps down one version as in subtraction with borrowing: 0.11.196188 becomes 0.11.196187,
    // 1.3.0 becomes 1.2.999999, and 2.0.0 becomes 1.999999.999999. No row may have 0.0.0 as its
    // minimum, since major would then become -1.
    int major = m.major, minor = m.minor, patch = m.patch;
    if (patch > 0) {
      --patch;
    } else if (minor > 0) {
      --minor;
      patch = kHighest;
    } else {
      --major;
      minor = patch = kHighest;
    }
    try {
      CreateConfig(registry, m.name, CommandArgs(Firmware(m.product, REL, major, minor, patch), m.values));
      ADD_FAILURE() << "accepted below its minimum";
    } catch (const cmd::UnsupportedCommandException& e) {
      // Comparing the text shows that the version caused the refusal, and not, for instance, a
      // read-only command being given a value.
      EXPECT_STREQ(e.what(), kNotSupported);
    }
  }
}

// ---- setters and the factory's routing of the requested values ----

struct Written {
  const char* name;
  // Passed to Firmware() in this order: product and build choose the device case, and the three
  // numbers are its version.
  int product, build, major, minor, patch;
  std::vector<int> values;
  // Null and "" mean different things: null expects a refusal, while "" expects an accepted
  // command with an empty payload, as "eeprom_reset" gives for {7}.
  const char* payload;  // hex, or null when refused
  const char* error;    // expected what() when refused
  // '=' for a write and '?' for a read. Refused rows hold 0, which is not looked at because no
  // command exists to compare it with.
  char op;
};

// The values travel inside the argument list, so creating the command already runs its setter. The
// test then reads the payload and op that the setter left behind, or the text of the exception it
// threw; nothing is sent to a device.
TEST(ConfigCommandsAM, FactoriesHandTheValuesToTheirSetters) {
  const auto registry = AmRegistry();
  // Byte order and width belong to each command, so keep them when changing a setter.
  // "display_brightness" sends 4000 high byte first as 0FA0, while "poe_direct_register" sends
  // 0x1234 low byte first as 3412. "emac_physical_direct_register" mixes both: 0x1234 becomes 3412
  // but 0x5678 stays 5678. In "bar_2_info" the 4th, 5th, 7th and 8th values take one byte and the
  // other six take four, which makes 28 bytes. "audio_loopback" drops what follows a leading 0, so
  // {0, 2, 3} gives 00.
  const std::vector<Written> cases = {
      // Default SetValue: one value; more are refused, not dropped.
      {"echo_reduction_level", K160, REL, 1, 3, 0, {2, 1, 0}, nullptr, cmd::kMultipleValuesText, 0},
      {"echo_reduction_level", K160, REL, 1, 3, 0, {255}, "FF", nullptr, '='},
      {"echo_reduction_level", K160, REL, 1, 2, 0, {255}, nullptr, "BoundedValueException: !(0<=255<=2)", 0},
      {"echo_reduction_level", K160, REL, 2, 2, 0, {255}, nullptr, "BoundedValueException: !(0<=255<=2)", 0},
      {"microphone_gain", K160, REL, 1, 3, 0, {19}, nullptr, "BoundedValueException: !(0<=19<=18)", 0},
      // No setter: the value only makes the command a write.
      {"eeprom_reset", HUB, MFG, 0, 0, 0, {7}, "", nullptr, '='},
      {"mic_enable_all", BAR, MFG, 0, 0, 0, {7, 8}, "", nullptr, '='},
      // SetLongValue on a read-only command: refused at construction already.
      {"gpio_status", K160, MFG, 0, 0, 0, {1}, nullptr, kReadOnly, 0},
      {"fw_build_type",
       K160,
       REL,
       1,
       0,
       0,
       {1},
       nullptr,
       "UnsupportedCommandException: this command is read-only.",
       0},
      // Own setters.
      {"audio_clock_vco", HUB, MFG, 0, 0, 0, {1, 50}, "0132", nullptr, '='},
      {"audio_clock_vco", HUB, MFG, 0, 0, 0, {0}, "00", nullptr, '='},
      {"audio_clock_vco",
       HUB,
       MFG,
       0,
       0,
       0,
       {1},
       nullptr,
       "UnsupportedCommandException: this function requires either \"0\" as argument or \"1\" "
       "and a percentage value. ",
       0},
      {"audio_clock_vco", HUB, MFG, 0, 0, 0, {1, 101}, nullptr, "BoundedValueException: !(0<=101<=100)", 0},
      {"audio_loopback", HUB, MFG, 0, 0, 0, {1, 2, 3}, "010203", nullptr, '='},
      {"audio_loopback", HUB, MFG, 0, 0, 0, {0, 2, 3}, "00", nullptr, '='},
      {"audio_loopback", HUB, MFG, 0, 0, 0, {1, 2}, "01", nullptr, '='},
      {"audio_stream_unsubscribe", HUB, REL, 0, 0, 0, {0x01020304}, "04030201", nullptr, '='},
      {"board_serial_number",
       BAR,
       MFG,
       0,
       0,
       0,
       {65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83},
       "4142434445464748494A4B4C4D4E4F50515253",
       nullptr,
       '='},
      {"board_serial_number",
       BAR,
       MFG,
       0,
       0,
       0,
       {65, 66},
       nullptr,
       "UnsupportedCommandException: this function requires a string of exactly 19 characters "
       "as its argument. ",
       0},
      {"bar_2_info",
       HUB,
       REL,
       1,
       0,
       0,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, -1},
       "000000010000000200000003040500000006070800000009FFFFFFFF",
       nullptr,
       '='},
      {"bar_2_info",
       HUB,
       REL,
       1,
       0,
       0,
       {1, 2, 3, 4, 5, 6},
       nullptr,
       "UnsupportedCommandException: this function requires 6 integers as its arguments. ",
       0},
      {"devadmin_reset", K160, REL, 1, 2, 0, {3}, "03", nullptr, '='},
      {"devadmin_reset",
       K160,
       REL,
       1,
       2,
       0,
       {5},
       nullptr,
       "UnsupportedCommandException: invalid value for this hardware type. ",
       0},
      {"display_brightness", K120, REL, 1, 0, 0, {4000}, "0FA0", nullptr, '='},
      {"display_brightness",
       K120,
       REL,
       1,
       0,
       0,
       {4001},
       nullptr,
       "BoundedValueException: !(0<=4001<=4000) - BOUNDED_VALUE_ASSERTION at "
       "Utilities/BoundedTypes/value:29",
       0},
      {"led_level", K160, MFG, 0, 0, 0, {7, 255, 128, 0, 100}, "07FF800064", nullptr, '='},
      {"led_level",
       K160,
       MFG,
       0,
       0,
       0,
       {8, 255, 128, 0, 100},
       nullptr,
       "BoundedValueException: !(0<=8<=7) - BOUNDED_VALUE_ASSERTION at "
       "Utilities/BoundedTypes/value:29",
       0},
      {"led_level",
       HUB,
       MFG,
       0,
       0,
       0,
       {1, 2, 3, 4},
       nullptr,
       "UnsupportedCommandException: this function requires a vector of 5 (five) integers as "
       "its argument. ",
       0},
      {"mac_address", BAR, MFG, 0, 0, 0, {1, 0x23, 0x45, 0x67, 0x89, 0xAB}, "0123456789AB", nullptr, '='},
      {"mac_address",
       BAR,
       MFG,
       0,
       0,
       0,
       {1, 2, 3, 4, 5},
       nullptr,
       "UnsupportedCommandException: this function requires a vector of six integers.",
       0},
      // Always a read, so its values do not make it a refused write.
      {"input_audio_stream_subscribe", HUB, REL, 0, 0, 0, {1, 2}, "0102", nullptr, '?'},
      {"input_audio_stream_subscribe",
       HUB,
       REL,
       0,
       0,
       0,
       {1, 2, 3},
       nullptr,
       "UnsupportedCommandException: this function requires a vector of an even number of "
       "integers.",
       0},
      {"identify_pod_1", HUB, REL, 1, 0, 0, {1}, "01", nullptr, '='},
      {"identify_bar_2", HUB, REL, 1, 0, 0, {1, 1}, nullptr, cmd::kMultipleValuesText, 0},
      {"identify_bar_2", HUB, REL, 1, 0, 0, {2}, nullptr, "BoundedValueException: !(1<=2<=1)", 0},
      // Register banks: a read that carries its register address, else a write.
      {"audio_codec_register", HUB, MFG, 0, 0, 0, {1, 109}, "016D", nullptr, '?'},
      {"audio_codec_register", HUB, MFG, 0, 0, 0, {1, 5, 255}, "0105FF", nullptr, '='},
      {"audio_codec_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {2, 5},
       nullptr,
       "InvalidCommandArgument: the first argument of this command should be either 0 (Codec A) "
       "or 1 (Codec B). ",
       0},
      {"audio_codec_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {0, 110},
       nullptr,
       "InvalidCommandArgument: the second argument of this command (Register#) should be "
       "between: 0 and 109. ",
       0},
      {"audio_codec_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {0, 1, 256},
       nullptr,
       "InvalidCommandArgument: the third argument of this command (Register value) should be "
       "between: 0 and 255. ",
       0},
      {"audio_codec_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {0},
       nullptr,
       "UnsupportedCommandException: this function requires 2 (two) integer arguments for "
       "\"Get\" and 3 (three) for \"Set\". ",
       0},
      {"poe_direct_register", HUB, MFG, 0, 0, 0, {1, 200}, "01C8", nullptr, '?'},
      {"poe_direct_register", HUB, MFG, 0, 0, 0, {1, 200, 0x1234}, "01C83412", nullptr, '='},
      {"poe_direct_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {3, 200},
       nullptr,
       "InvalidCommandArgument: the first argument of this command should be either 0 (Sel A) or "
       "1 (Sel B). ",
       0},
      {"emac_direct_register", HUB, MFG, 0, 0, 0, {0x1234, 3, 0x00ABCDEF}, "341203EFCDAB", nullptr, '='},
      // The count is checked as given: 260 is not taken as its low byte, 4.
      {"emac_direct_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {0, 260, 1},
       nullptr,
       "InvalidCommandArgument: the second argument of this command (Register#) should be between: 0 and 4. ",
       0},
      {"emac_physical_direct_register", HUB, MFG, 0, 0, 0, {7, 0x1234, 0x5678}, "0734125678", nullptr, '='},
      {"emac_direct_mmd_register", HUB, MFG, 0, 0, 0, {1, 2, 3}, "010203", nullptr, '?'},
      {"emac_direct_mmd_register", HUB, MFG, 0, 0, 0, {1, 2, 3, 0x0A0B}, "0102030A0B", nullptr, '='},
      {"emac_direct_mmd_register",
       HUB,
       MFG,
       0,
       0,
       0,
       {1, 2},
       nullptr,
       "UnsupportedCommandException: this function requires 3 (three) integer arguments for "
       "\"Get\" and 4 (four) for \"Set\". ",
       0},
      // Equalizer segments: sixteen points of 256..4096.
      {"microphone_eq_segment5",
       K160,
       REL,
       1,
       9,
       0,
       {256, 4096, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024},
       "0100100004000400040004000400040004000400040004000400040004000400",
       nullptr,
       '='},
      {"microphone_eq_segment5",
       K160,
       REL,
       1,
       9,
       0,
       {1024, 1024},
       nullptr,
       "UnsupportedCommandException: this function requires 16 integer values corresponding to "
       "their respective segment frequency bins as its arguments. ",
       0},
      {"microphone_eq_segment0",
       HUB,
       REL,
       2,
       0,
       0,
       {255, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024},
       nullptr,
       "UnsupportedCommandException: each EQ bin has a range of . ",
       0},
      // The equalizer itself takes three or five values.
      {"microphone_eq",
       K160,
       REL,
       2,
       0,
       0,
       {1, 2},
       nullptr,
       "UnsupportedCommandException: this function requires 3 integer values corresponding to "
       "the desired low, medium and high frequency as its arguments. ",
       0},
      {"microphone_eq", K160, REL, 2, 0, 0, {0, 13, 0}, nullptr, "BoundedValueException: !(-12<=13<=12)", 0},
      {"microphone_eq",
       K160,
       REL,
       2,
       0,
       0,
       {0, 0, 0, 30, 30},
       nullptr,
       "UnsupportedCommandException: the mid bins limits values should be between 1 and 126 ",
       0},
      {"microphone_eq",
       K160,
       REL,
       2,
       0,
       0,
       {0, 0, 0, 0, 30},
       nullptr,
       "UnsupportedCommandException: the mid bins limits values should be between 1 and 126 ",
       0},
      {"microphone_eq",
       K160,
       REL,
       2,
       0,
       0,
       {0, 0, 0, 5, 127},
       nullptr,
       "UnsupportedCommandException: the mid bins limits values should be between 1 and 126 ",
       0},
      // Checked as given: 261 and 286 are not taken as their low bytes, 5 and 30.
      {"microphone_eq",
       K160,
       REL,
       2,
       0,
       0,
       {0, 0, 0, 261, 286},
       nullptr,
       "UnsupportedCommandException: the mid bins limits values should be between 1 and 126 ",
       0},
  };
  for (const Written& w : cases) {
    // Several rows share a command name, so the values are printed too in order to tell them
    // apart.
    SCOPED_TRACE(std::string(w.name) + " " + ::testing::PrintToString(w.values));
    auto args = CommandArgs(Firmware(w.product, w.build, w.major, w.minor, w.patch), w.values);
    if (!w.payload) {
      try {
        CreateConfig(registry, w.name, std::move(args));
        ADD_FAILURE() << "accepted, expected " << w.error;
      } catch (const std::exception& ex) {
        EXPECT_STREQ(ex.what(), w.error);
      }
      continue;
    }
    std::shared_ptr<cfg::Command> c;
    // Must stop the test on failure, as the next lines dereference both c and its payload.
    ASSERT_NO_THROW(c = CreateConfig(registry, w.name, std::move(args)));
    EXPECT_EQ(ToHex(*c->payload_), w.payload);
    // For the register banks the number of values decides the op: "audio_codec_register" with {1,
    // 109} is a read that carries its address, and with {1, 5, 255} it is a write.
    EXPECT_EQ(c->op_, w.op);
  }
  // A limit pair that breaks the rule leaves the process-wide pair as it was.
  const auto limits = cfg::MicrophoneEq::CurrentMidBinLimits();
  // Had 261 and 286 been cut to their low bytes, the pair would now be 5 and 30. The check also
  // needs every earlier test in the process to leave 5 and 22 in place, which is why the sweep
  // further down puts them back.
  EXPECT_EQ(std::make_pair(limits.lower, limits.upper), std::make_pair(std::uint8_t{5}, std::uint8_t{22}));
}

// Covers the setters that take text, which the integer lists above cannot reach. The commands are
// created without values, so the payload comes from the explicit setter call.
TEST(ConfigCommandsAM, TextSetters) {
  const auto registry = AmRegistry();
  auto mac = CreateConfig(registry, "mac_address", CommandArgs(Firmware(BAR, MFG, 0, 0, 0)));
  mac->SetStringValue("01:23:45:67:89:ab");
  EXPECT_EQ(ToHex(*mac->payload_), "0123456789AB");
  // The bad addresses are, in order, one group short, one digit too long, not hexadecimal in the
  // last group, and empty.
  for (const char* bad : {"01:23:45:67:89", "01:23:45:67:89:abc", "01:23:45:67:89:zz", ""}) {
    // A new command for each input, so that the payload starts empty and bytes from an earlier
    // input cannot hide a mistake.
    auto c = CreateConfig(registry, "mac_address", CommandArgs(Firmware(BAR, MFG, 0, 0, 0)));
    EXPECT_THROW(c->SetStringValue(bad), cmd::UnsupportedCommandException) << bad;
    // Parsing must finish before anything is stored. A setter that appended as it went would leave
    // five bytes behind for "01:23:45:67:89:zz".
    EXPECT_TRUE(c->payload_->empty());
  }
  auto serial = CreateConfig(registry, "board_serial_number", CommandArgs(Firmware(POD, MFG, 0, 0, 0)));
  serial->SetStringValue("ABCDEFGHIJKLMNOPQRS");
  // One byte for each of the 19 characters, with no terminator or length added.
  EXPECT_EQ(serial->payload_->size(), 19u);
  try {
    serial->SetStringValue("SHORT");
    ADD_FAILURE();
  } catch (const cmd::UnsupportedCommandException& e) {
    EXPECT_STREQ(e.what(),
                 "UnsupportedCommandException: this function requires a string of exactly 19 "
                 "characters as its argument. ");
  }
  try {
    // A single integer is refused whatever its value. Its text differs from the wrong-length one
    // by the missing word "exactly", so the two messages cannot be merged without changing this
    // test.
    serial->SetValue(1);
    ADD_FAILURE();
  } catch (const cmd::UnsupportedCommandException& e) {
    EXPECT_STREQ(e.what(),
                 "UnsupportedCommandException: this function requires a string of 19 characters "
                 "as its argument. ");
  }
}

// Constructs the family base classes directly, because the registered names supply their own valid
// index and could not reach these checks. An index that got through would be used to look up a
// table entry that does not exist.
TEST(ConfigCommandsAM, IndexOutsideItsFamilyTableIsRefusedBeforeBuilding) {
  auto fw = Firmware(HUB, REL, 2, 0, 0);
  // Takes the construction as a callable so that the exception is thrown inside this try block. It
  // compares the numbers carried by the exception rather than its text, which shows that the index
  // was refused and against which range.
  auto expectBounds = [](auto build, int min, int max, int value) {
    try {
      build();
      ADD_FAILURE() << "index " << value << " accepted";
    } catch (const BoundedError& e) {
      EXPECT_EQ(std::make_tuple(e.min_, e.max_, e.value_), std::make_tuple(min, max, value));
    }
  };
  auto cb = cmd::DiscardResponse;
  // Indexes 0 and 1 are valid here, so 2 is the first one past the end; the next line tries the
  // other side with -1.
  expectBounds([&] { cfg::BarAddressBase(2, CommandArgs(Firmware(K160, REL, 1, 0, 0)), cb); }, 0, 1, 2);
  expectBounds([&] { cfg::BarAddressBase(-1, CommandArgs(Firmware(K160, REL, 1, 0, 0)), cb); }, 0, 1, -1);
  // This family has six entries, 0 to 5. The device is one that supports it, which leaves the
  // index as the reason for refusal.
  expectBounds([&] { cfg::ComponentInfoBase(6, CommandArgs(fw), cb); }, 0, 5, 6);
  expectBounds([&] { cfg::CalibratedComponentInfoBase(-3, CommandArgs(fw), cb); }, 0, 5, -3);
  expectBounds([&] { cfg::IdentifyZEPSoundModuleBase(6, CommandArgs(fw, {1}), cb); }, 0, 5, 6);
  // Uses an MFG firmware instead of the shared fw, which is a REL build, in line with the register
  // rows of the setter test.
  expectBounds([&] { cfg::HwRegistersBase(5, CommandArgs(Firmware(HUB, MFG, 0, 0, 0)), cb); }, 0, 4, 5);
  try {
    // Here the index is the last constructor argument, and the refusal has its own wording, so the
    // text is compared instead of the three numbers. Segments run from 0 to 7.
    cfg::MicrophoneEQSegment(CommandArgs(Firmware(K160, REL, 1, 9, 0)), cb, 8);
    ADD_FAILURE();
  } catch (const BoundedError& e) {
    EXPECT_STREQ(e.what(), "BoundedValueException: Segment not in range (0 <=8<= 7)");
  }
  // Inside the tables the index chooses the name (and, for the bar
  // addresses, the bytes).
  cfg::BarAddressBase secondary(1, CommandArgs(Firmware(K150, REL, 2, 0, 0)), cb);
  EXPECT_EQ(secondary.name_, "bar_address_secondary");
  // Index 1 must give the second address byte as well as the second name, so the two columns of
  // the table cannot drift apart unnoticed.
  EXPECT_EQ(secondary.destination_, 0x11);
}

// Every name on every product, build and a few versions, with value lists of
// every shape: each either builds or is refused with one of the family's
// exception types, and a built one runs to exactly one response even when
// the device answers with a reply too short for its decoder.
TEST(ConfigCommandsAM, EveryNameOnEveryDeviceBuildsOrRefusesCleanly) {
  // Replaces the process-wide wait with one that returns at once; otherwise any pause inside a
  // command would be repeated over thousands of runs.
  device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  const auto registry = AmRegistry();
  // Beyond the empty list and single values in range, below zero and too big for a byte, three
  // lists have the exact shape a setter wants: five values with limits 5 and 22 for
  // "microphone_eq", sixteen of 1024 for its segments, and nineteen of 65 for
  // "board_serial_number". Without them those setters would refuse every write and their payloads
  // would not be run.
  const std::vector<std::vector<int>> valueLists = {
      {}, {1}, {-1}, {256}, {0, 0, 0, 5, 22}, std::vector<int>(16, 1024), std::vector<int>(19, 65)};
  int built = 0;
  for (const auto& [name, factory] : registry) {
    // Nine products, four builds, three versions and seven value lists make 756 runs for each
    // name, or 82404 for the 109 names. Keep that in mind before adding another dimension.
    for (int product = 0; product <= 8; ++product) {
      for (int build = 0; build <= 3; ++build) {
        for (int major : {0, 2, 101}) {
          for (const auto& values : valueLists) {
            // Each run gets its own facade, so no request or reply is carried over from the
            // previous command.
            auto facade = std::make_shared<ScriptedFacade>("config", kHidTransport);
            // A request is answered with a single data byte, too short for decoders that expect
            // more. With a null request there is no packet to derive a reply from, so 64 zero
            // bytes are returned instead.
            facade->SetResponder([](const protocol::Packet* request) {
              return request ? ReplyTo(*request, {0x01}) : std::make_shared<protocol::Bytes>(64, 0);
            });
            // The factories read this list by position. A std::any gives back just the exact type
            // that was stored, hence the explicit conversions: a ScriptedFacade pointer or a plain
            // int would not be found as a Facade pointer or a std::uint8_t.
            std::vector<std::any> args{
                std::shared_ptr<device::firmware::Firmware>(Firmware(product, build, major, 0, 0)),
                std::shared_ptr<protocol::channel::Facade>(facade),
                std::uint8_t{1},
                std::uint8_t{3},
                std::uint8_t{1},
                values};
            // Declared before the command, so it is still alive whenever the callback that refers
            // to it can run, including while the command is being destroyed.
            int responses = 0;
            std::shared_ptr<cmd::Command> command;
            try {
              command = cmd::CreateCommand(registry, name, args,
                                           [&responses](std::shared_ptr<cmd::Response>) { ++responses; });
            } catch (const cmd::UnsupportedCommandException&) {
              // A refusal is a valid outcome here. Exceptions of types other than these two are
              // not caught and fail the test.
              continue;
            } catch (const BoundedError&) {
              continue;
            }
            ++built;
            // Runs outside the try block, so an exception thrown while sending or decoding counts
            // as a failure and not as a refusal.
            command->Execute();
            // Zero would leave a caller waiting for an answer, and two would answer the same
            // request twice.
            EXPECT_EQ(responses, 1) << name;
          }
        }
      }
    }
  }
  // Takes the no-op out again, since the sleeper is shared by the whole process.
  device::configuration::SetSleeper({});
  // The sweep may have executed or built "microphone_eq" with new limits, so the pair that the
  // setter test expects is put back for tests that run later or repeatedly.
  cfg::MicrophoneEq::ReplaceMidBinLimits(5, 22);
  // Guards against an empty success: if every combination were refused, the response check above
  // would not run at all.
  EXPECT_GT(built, 1000);
}

// Argument lists that are too short or hold a null firmware must end in a KitError, not in a null
// access, and must do so before a command exists.
TEST(ConfigCommandsAM, MissingArgumentsAreAClearFailure) {
  const auto registry = AmRegistry();
  // Holds the firmware alone, where the full list in the sweep above has six entries.
  std::vector<std::any> tooFew{std::shared_ptr<device::firmware::Firmware>(Firmware(K160, REL, 1, 3, 0))};
  EXPECT_THROW(cmd::CreateCommand(registry, "microphone_mute", tooFew, cmd::DiscardResponse),
               utilities::KitError);
  // Here the list has its full length and the firmware entry itself is null, so a check of the
  // length would not be enough.
  auto noFirmware = CommandArgs(nullptr);
  EXPECT_THROW(cmd::CreateCommand(registry, "microphone_mute", noFirmware, cmd::DiscardResponse),
               utilities::KitError);
  EXPECT_THROW(cmd::CreateCommand(registry, "microphone_eq", CommandArgs(nullptr), cmd::DiscardResponse),
               utilities::KitError);
}

}  // namespace
}  // namespace bexlon::testing
