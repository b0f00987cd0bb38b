// The configuration commands N-Z as the registry builds them: the names it
// lists, each product case accepted from its first firmware version (and
// below its last) with its header bytes, access, bounds, value names,
// listing and routing, refused elsewhere with the exact text; the class
// rules; the setters the factories route the requested values to; and bad
// input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <sstream>
#include <string>

#include "ConfigTestSupport.h"
#include "Utilities/BoundedTypes/value.h"
#include "Utilities/KitError.h"
#include "config_nz_expectations.h"
#include "device/command/CommandRegistry.h"
#include "device/configuration/Sleeper.h"
#include "device/configuration/commands_nz/IndexedCommandsNZ.h"
#include "device/configuration/commands_nz/SettersNZ.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
using namespace nz_expect;
using namespace config_support;
using BoundedError = utilities::BoundedValueException<int>;

// The refusal checks compare the whole message with EXPECT_STREQ, so a change of one character in
// the library's text fails them. This is the default text of ExpectRefused, used when the product,
// build or version rules a command out.
constexpr const char* kNotSupported =
    "UnsupportedCommandException: this firmware build does not support the function you are "
    "attempting to call.";
// Refusal by the access check at construction. The spi_status row further down expects a different
// wording, "read-only" with a hyphen, with source 0, so the two texts must not be merged.
constexpr const char* kReadOnly = "UnsupportedCommandException: this command is read only.";
constexpr const char* kWriteOnly = "UnsupportedCommandException: this command is write only.";
// Transports other than the HID default. They matter because the transport can change the bytes a
// setter writes: 0 to speaker_mute on the hub becomes 04 over HID but 00 over the file transport.
constexpr std::int32_t kFileTransport = 3;
constexpr std::int32_t kSocketTransport = 4;

// Holds this family alone, so a name can't be answered by a factory that another family
// registered. Each test builds its own registry and shares none with the others.
cmd::CommandRegistry NzRegistry() {
  cmd::CommandRegistry registry;
  cmd::RegisterConfigurationCommandsNZ(registry);
  return registry;
}

// A version counted as `v` by the firmware check: majors of 100 and more are
// reported as major + 100.
Ver Reported(Ver v) { return {v.major >= 100 ? v.major + 100 : v.major, v.minor, v.patch}; }

// The version just below `v` (999999 stands for "any number").
Ver JustBelow(Ver v) {
  // Stands in for the highest minor or patch when a borrow is needed: 2.7.0 gives 2.6.999999 and
  // 2.0.0 gives 1.999999.999999. A patch above 0 just drops by one, so 1.6.9 gives 1.6.8.
  constexpr int kHighest = 999999;
  if (v.patch > 0) return {v.major, v.minor, v.patch - 1};
  if (v.minor > 0) return {v.major, v.minor - 1, kHighest};
  // For 0.0.0 this would give major -1, so callers must first make sure that the version is above
  // 0.0.0.
  return {v.major - 1, kHighest, kHighest};
}

std::string Describe(const std::string& name, int product, int build, Ver v) {
  std::ostringstream out;
  out << name << " on product " << product << " build " << build << " firmware " << v.major << "." << v.minor
      << "." << v.patch;
  return out.str();
}

// Builds `name` without values and with source 0, so that neither the
// access check nor a setter takes part.
std::shared_ptr<cfg::Command> BuildPlain(const cmd::CommandRegistry& registry, const std::string& name,
                                         int product, int build, Ver v) {
  return CreateConfig(registry, name,
                      CommandArgs(Firmware(product, build, v.major, v.minor, v.patch), {}, 0));
}

// Passes only when construction throws UnsupportedCommandException with exactly the given text. An
// exception of another type isn't caught here and fails the calling test, so a bounds error can't
// pass for a refusal.
void ExpectRefused(const cmd::CommandRegistry& registry, const std::string& name, int product, int build,
                   Ver v, const char* text = kNotSupported) {
  SCOPED_TRACE(Describe(name, product, build, v));
  try {
    BuildPlain(registry, name, product, build, v);
    // ADD_FAILURE records the failure without leaving the function, so the caller's loop goes on
    // and one run shows every wrong combination.
    ADD_FAILURE() << "accepted, expected refusal";
  } catch (const cmd::UnsupportedCommandException& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

// Checks only that construction succeeds. The attributes of the command are compared once per
// combination in the table test, at the first version of the case.
void ExpectAccepted(const cmd::CommandRegistry& registry, const std::string& name, int product, int build,
                    Ver v) {
  SCOPED_TRACE(Describe(name, product, build, v));
  EXPECT_NO_THROW(BuildPlain(registry, name, product, build, v));
}

TEST(ConfigCommandsNZ, RegistryListsEveryFamilyNameInByteOrder) {
  const auto nz = NzRegistry();
  const auto expected = Names();
  EXPECT_EQ(expected.size(), 127u);
  // The set drops duplicates, so an equal size proves that no name stands twice in the expectation
  // table. The size check before it would not notice a duplicate that hides a lost name.
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), 127u);
  // The expected names are sorted in a copy. std::string compares its characters as unsigned
  // bytes, so this sort gives the same byte order that the listing promises.
  EXPECT_EQ(cmd::ListCommandNames(nz), [&] {
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }());

  cmd::CommandRegistry am;
  cmd::RegisterConfigurationCommandsAM(am);
  const auto all = cmd::ListCommandNames(cmd::BuildCommandRegistry());
  // Every family's names, each once (a name two families share keeps the
  // first family's factory).
  std::set<std::string> union_;
  // Each family fills a registry of its own, so its names are seen even where another family has
  // the same one. The set then holds every name once, which is the size the full registry must
  // have.
  for (auto* fill : {&cmd::RegisterConfigurationCommandsAM, &cmd::RegisterConfigurationCommandsNZ,
                     &cmd::RegisterFileCommands, &cmd::RegisterCameraCommands,
                     &cmd::RegisterAudioStreamCommands, &cmd::RegisterBlockTransferCommands}) {
    cmd::CommandRegistry family;
    fill(family);
    for (const auto& entry : family) union_.insert(entry.first);
  }
  // Compares sizes only, so a name swapped for another would pass here. The two loops at the end
  // of this test look up the names of the A-M and N-Z families one by one.
  EXPECT_EQ(all.size(), union_.size());
  // Byte order: unsigned byte by byte, so upper case before lower case.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise compare as
    // negative and sort before the ASCII letters.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  }));
  // Pins the start of the list. "Z" is 0x5A and "a" is 0x61, so the six ZEP names come before
  // accel_position; a sort that ignored case would put them near the end.
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 7),
            (std::vector<std::string>{"ZEP_AudioBar_0", "ZEP_AudioBar_1", "ZEP_AudioBar_2", "ZEP_AudioBar_3",
                                      "ZEP_MicPod_0", "ZEP_MicPod_1", "accel_position"}));
  // binary_search needs a sorted range, which the order check above has established under the same
  // byte order that std::string's own comparison uses.
  for (const auto& [name, factory] : am)
    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), name)) << name;
  for (const auto& name : expected) EXPECT_TRUE(std::binary_search(all.begin(), all.end(), name)) << name;
}

// Each product case: accepted from its first version (also with the major
// reported as major + 100) with everything the case gives, refused just
// below it, refused from its last version on; "never" cases refused on any
// version; product and build combinations no case names refused.
TEST(ConfigCommandsNZ, EachProductCaseMatchesTheTables) {
  const auto registry = NzRegistry();
  // Collects the names that could be built on at least one product, build and version. The count
  // at the end compares it with the full name list.
  std::set<std::string> accepted;
  for (const Case& c : Cases()) {
    for (int product : c.products) {
      for (int build : c.builds) {
        // A case without a first version is probed with plain majors, with 101, which counts as 1,
        // and with 200, which counts as 100. Even the highest of these must not unlock it.
        if (IsNone(c.from)) {
          for (Ver v : {Ver{0, 0, 0}, Ver{1, 9, 0}, Ver{3, 5, 0}, Ver{101, 0, 0}, Ver{200, 0, 0}}) {
            ExpectRefused(registry, c.name, product, build, v);
          }
          continue;
        }
        // The first version has to be given as a device reports it. A case from 1.3.0 is built
        // with 1.3.0, while one from 100.0.0 is built with 200.0.0, because a reported 100.0.0
        // counts as 0.0.0.
        const Ver first = Reported(c.from);
        SCOPED_TRACE(Describe(c.name, product, build, first));
        std::shared_ptr<cfg::Command> command;
        // The ASSERT form leaves the test on failure, because command would still be null and the
        // checks below dereference it.
        ASSERT_NO_THROW(command = BuildPlain(registry, c.name, product, build, first));
        accepted.insert(c.name);
        EXPECT_EQ(command->name_, c.name);
        EXPECT_EQ(command->categoryId_, c.cat);
        EXPECT_EQ(command->functionId_, c.func);
        EXPECT_EQ(command->destination_, c.dest);
        // Turns the two flags into the table's notation: "R", "W" or "RW", and an empty string
        // when neither is set.
        EXPECT_EQ(std::string(command->readable_ ? "R" : "") + (command->writable_ ? "W" : ""), c.access);
        // Comparing the three numbers as one tuple puts all of them into the failure message,
        // which makes a shifted table column easy to spot.
        EXPECT_EQ(std::make_tuple(command->min_, command->max_, command->step_),
                  std::make_tuple(c.min, c.max, c.step));
        EXPECT_EQ(command->valueNames_, ParseNames(c.names));
        EXPECT_EQ(command->internal_, c.hidden);
        // A routed case must carry exactly 1, 1, 2, 2. For the others the empty initialiser gives
        // four zero bytes, so routing that is set by mistake is caught too.
        EXPECT_EQ(command->routing_,
                  c.routed ? (std::array<std::uint8_t, 4>{1, 1, 2, 2}) : (std::array<std::uint8_t, 4>{}));

        // A first version with a major under 100 can be reported in two ways, and both must be
        // accepted: 1.3.0 also as 101.3.0.
        if (c.from.major < 100) {
          ExpectAccepted(registry, c.name, product, build, {c.from.major + 100, c.from.minor, c.from.patch});
        } else {
          // Majors 100 to 199 count as 0 to 99.
          for (Ver v : {c.from, Ver{150, 0, 0}, Ver{199, 99, 99}})
            ExpectRefused(registry, c.name, product, build, v);
        }
        // Nothing lies below 0.0.0, so a case that starts there has no lower edge to test and
        // JustBelow must not be called.
        if (c.from.major > 0 || c.from.minor > 0 || c.from.patch > 0) {
          // The step down is taken on the counted version and converted afterwards. For 100.0.0 it
          // gives 99.999999.999999, which needs no conversion, as its major is under 100.
          ExpectRefused(registry, c.name, product, build, Reported(JustBelow(c.from)));
        }
        // The end of a case is exclusive: the version `below` itself is refused in both reported
        // forms, and the one just before it is still accepted.
        if (!IsNone(c.below)) {
          ExpectRefused(registry, c.name, product, build, c.below);
          ExpectRefused(registry, c.name, product, build,
                        {c.below.major + 100, c.below.minor, c.below.patch});
          ExpectAccepted(registry, c.name, product, build, JustBelow(c.below));
          // Relies on two things in the table: `below` has a minor of at least 1, and the case has
          // begun by the version one minor lower. With an end at 1.5.0 this asks for 101.4.0. An
          // entry that ends at x.0.z would ask for minor -1.
          ExpectAccepted(registry, c.name, product, build, {c.below.major + 100, c.below.minor - 1, 0});
        }
      }
    }
  }
  // Product and build combinations that no case of the name gives.
  for (const std::string& name : Names()) {
    // Walks every integer from K120 to P8 and from REL to MFG. A product or build numbered outside
    // these ends would be left out here without any failure.
    for (int product = K120; product <= P8; ++product) {
      for (int build = REL; build <= MFG; ++build) {
        // Product and build must appear in the same case. Two cases of one name that give the
        // product in one and the build in the other don't make the combination known.
        const bool named = std::any_of(Cases().begin(), Cases().end(), [&](const Case& c) {
          return c.name == name &&
                 std::find(c.products.begin(), c.products.end(), product) != c.products.end() &&
                 std::find(c.builds.begin(), c.builds.end(), build) != c.builds.end();
        });
        // Combinations from the "never" cases count as named and are skipped here, since the loop
        // above has already probed them on five versions.
        if (!named) ExpectRefused(registry, name, product, build, {5, 5, 5});
      }
    }
  }
  // Every name exists somewhere, except the zone limits of the KRN120.
  EXPECT_EQ(accepted.size(), 120u);
  for (const char* never : {"x_limit_left", "x_limit_right", "y_limit_near", "y_limit_far", "z_limit_high",
                            "z_limit_low", "zoning_flags"}) {
    EXPECT_EQ(accepted.count(never), 0u) << never;
  }
}

// With the source byte set (the agent's form), a read of a write-only
// command and a write of a read-only one are refused at construction,
// except where a class sets its own operator.
TEST(ConfigCommandsNZ, ReadOfWriteOnlyAndWriteOfReadOnlyAreRefused) {
  const auto registry = NzRegistry();
  // These two are left out of both checks because they settle the operator themselves, so the
  // general rule for reads and writes doesn't predict their outcome.
  const std::set<std::string> ownOperator{"qlp_ping", "zupkg_stat"};
  for (const Case& c : Cases()) {
    if (IsNone(c.from)) continue;
    const std::string access = c.access;
    const Ver v = Reported(c.from);
    // One product and one build per case are enough here, as the access flags were compared for
    // all combinations in the table test. The version is the first accepted one, so a refusal
    // can't come from the version check.
    auto fw = Firmware(c.products.front(), c.builds.front(), v.major, v.minor, v.patch);
    SCOPED_TRACE(Describe(c.name, c.products.front(), c.builds.front(), v));
    if (access == "W" && !ownOperator.count(c.name)) {
      try {
        // No values means a read. The source byte is left at the helper's default, which turns the
        // access check on, unlike in BuildPlain.
        CreateConfig(registry, c.name, CommandArgs(fw));
        ADD_FAILURE() << "read of a write-only command accepted";
      } catch (const cmd::UnsupportedCommandException& e) {
        EXPECT_STREQ(e.what(), kWriteOnly);
      }
    }
    // The comparison is with exactly "R", so commands that can also be written are skipped. The
    // single value 1 is what makes the request a write.
    if (access == "R" && !ownOperator.count(c.name)) {
      try {
        CreateConfig(registry, c.name, CommandArgs(fw, {1}));
        ADD_FAILURE() << "write of a read-only command accepted";
      } catch (const cmd::UnsupportedCommandException& e) {
        EXPECT_STREQ(e.what(), kReadOnly);
      }
    }
  }
}

// Access and value names that depend on the firmware beyond the case.
TEST(ConfigCommandsNZ, ClassRulesFollowTheFirmware) {
  const auto registry = NzRegistry();
  struct Rule {
    const char* name;
    int product, build;
    Ver v;
    // An empty list asks for a read and a filled one for a write, so the same name can be tested
    // both ways on one firmware.
    std::vector<int> values;
    const char* refusal;  // null: accepted
  };
  // Several rows sit on both sides of a limit: usb_speed_mode on the K120 can't be read on 1.6.9
  // but can on 1.7.0, and on the K160 the step lies at 1.8.0. On the K160 101.5.0 is accepted
  // although it would count as 1.5.0, so this read rule goes by the major as reported. For
  // rpi_detect_status 150.0.0 is refused and 200.0.0 accepted, since the case check counts them as
  // 50 and 100.
  const std::vector<Rule> rules = {
      {"usb_speed_mode", K120, REL, {1, 6, 9}, {}, kWriteOnly},
      {"usb_speed_mode", K120, REL, {1, 7, 0}, {}, nullptr},
      {"usb_speed_mode", K120, DEV, {2, 0, 0}, {}, nullptr},
      {"usb_speed_mode", K160, REL, {1, 7, 5}, {}, kWriteOnly},
      {"usb_speed_mode", K160, REL, {1, 8, 0}, {}, nullptr},
      {"usb_speed_mode", K160, REL, {101, 5, 0}, {}, nullptr},
      {"test_eeprom", BAR, MFG, {0, 0, 0}, {}, kWriteOnly},
      {"test_eeprom", HUB, MFG, {1, 0, 0}, {}, kWriteOnly},
      {"test_eeprom", K160, MFG, {0, 0, 0}, {}, nullptr},
      {"test_eeprom", K160, REL, {2, 0, 0}, {1}, kNotSupported},
      {"serial_number", K160, REL, {0, 1, 0}, {}, nullptr},
      {"serial_number", K160, REL, {0, 1, 0}, {1}, kReadOnly},
      {"serial_number", K120, MFG, {1, 0, 0}, {1}, kReadOnly},
      {"serial_number", HUB, REL, {1, 0, 0}, {1}, kReadOnly},
      {"serial_number", K150, REL, {3, 0, 0}, {}, kNotSupported},
      {"serial_number", VYC, REL, {3, 0, 0}, {}, kNotSupported},
      {"rpi_detect_status", K160, REL, {1, 5, 0}, {}, kNotSupported},
      {"rpi_detect_status", K160, REL, {150, 0, 0}, {}, kNotSupported},
      {"rpi_detect_status", K160, REL, {200, 0, 0}, {}, nullptr},
      {"rpi_running_status", K160, DEV, {200, 0, 0}, {1}, nullptr},
      {"qlp_discover", HUB, REL, {1, 0, 0}, {1}, kReadOnly},
      {"zupkg_stat", HUB, REL, {1, 0, 0}, {0, 1}, kReadOnly},
      // The subscription's parameters make it a write, which its read-only
      // row refuses; without the source byte it is built.
      {"output_audio_stream_subscribe", HUB, REL, {0, 0, 0}, {1, 2, 3, 4}, kReadOnly},
      {"presentation_mode", K120, REL, {2, 6, 9}, {}, kNotSupported},
      {"presentation_mode", K120, REL, {2, 7, 0}, {}, nullptr},
      {"sleep_mode", K160, REL, {1, 9, 0}, {}, kNotSupported},
      {"room_temperature", K160, REL, {200, 0, 0}, {}, kNotSupported},
  };
  for (const Rule& r : rules) {
    SCOPED_TRACE(Describe(r.name, r.product, r.build, r.v));
    auto args = CommandArgs(Firmware(r.product, r.build, r.v.major, r.v.minor, r.v.patch), r.values);
    // Accepted rows end here. Going on would build the command a second time from arguments that
    // have already been moved from.
    if (!r.refusal) {
      EXPECT_NO_THROW(CreateConfig(registry, r.name, std::move(args)));
      continue;
    }
    try {
      CreateConfig(registry, r.name, std::move(args));
      ADD_FAILURE() << "accepted";
    } catch (const cmd::UnsupportedCommandException& e) {
      EXPECT_STREQ(e.what(), r.refusal);
    }
  }

  // "Off" exists on a KRN160 whose minor number is above 2, whatever its
  // major number.
  for (const auto& [v, hasOff] : std::vector<std::pair<Ver, bool>>{
           {{1, 3, 0}, true}, {{2, 5, 0}, true}, {{2, 1, 0}, false}, {{1, 2, 0}, false}}) {
    // The value of "Off" is 255. The four versions separate the two numbers: 2.1.0 has the higher
    // major but no "Off", while 1.3.0 has it, so only the minor decides.
    auto c = BuildPlain(registry, "noise_reduction_level", K160, REL, v);
    EXPECT_EQ(c->valueNames_.count(255), hasOff ? 1u : 0u) << v.major << "." << v.minor;
  }
  // The rule is tied to the product too: minor 5 is above 2, yet the K120 has no "Off".
  EXPECT_EQ(BuildPlain(registry, "noise_reduction_level", K120, REL, {1, 5, 0})->valueNames_.count(255), 0u);
}

// One request and its expected outcome. The values, source and transport go into the command's
// arguments; payload and op are compared only when error is null, so refused rows leave the
// payload empty.
struct Written {
  const char* name;
  int product, build;
  Ver v;
  std::vector<int> values;
  // Byte order differs by command, so it can't be carried over from one row to another.
  // microphone_threshold sends 256 as 00000100, high byte first, while publish_opcode sends 0x1234
  // as 3412. The zone flag commands send eight bytes, low byte first: the single value -1 fills
  // only the lower four (FFFFFFFF00000000), and a list such as 0x12, 0x34 is read as 0x1234 and
  // sent as 3412 followed by zeros.
  std::string payload;  // hex, when accepted
  const char* error;    // the refusal's what(), or null when accepted
  // The operator expected afterwards, not one that is passed in. It can depend on the values:
  // publish_opcode ends with '\0' for none, '?' for one and '=' for two, and for sticky_errors a
  // first value of 0 gives '?' and 1 gives '='.
  char op = '=';
  // 0 skips the access check, which is how the subscription rows reach a setter that a read-only
  // command otherwise never gets to. In the accepted rows with source 0 the operator stays at
  // 0xFF.
  std::uint8_t source = 1;
  std::int32_t transport = kHidTransport;
};

// Builds long hex payloads from one item, so Repeat("AB", 50) is 50 bytes in 100 digits. A count
// of 0 or less gives an empty string.
std::string Repeat(const std::string& item, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += item;
  return text;
}

TEST(ConfigCommandsNZ, FactoriesHandTheValuesToTheirSetters) {
  const auto registry = NzRegistry();
  const Ver v0{0, 0, 0}, v1{1, 0, 0}, v13{1, 3, 0}, v19{1, 9, 0}, v2{2, 0, 0};
  // A zone takes 27 integers. The first 24 are x, y and z for 8 points and go out as two bytes
  // each, high byte first; the last three go out as one byte each, which makes 51 bytes.
  std::vector<int> zone(27, 0x0102);
  // A negative coordinate shows the two's complement form: -2 becomes FFFE at the start of the
  // payload. The 23 coordinates after it stay 0102.
  zone[0] = -2;
  // The first of the one-byte values; 44 is 2C in the expected text. It differs from the two after
  // it, so a change in their order would show.
  zone[24] = 44;
  zone[25] = zone[26] = 2;
  std::vector<int> chars15(15, 'A');
  // Some payloads are worked out from the request. A PoE status read sends the port number (port 5
  // is 05), while voltage and current send a bit for the port (port 5 is 20, port 2 is 04). In
  // poe_led_test a first value other than 0 becomes 01, and each further value n sets bit n % 8 of
  // mask byte n / 8: 0 and 11 give 01 and 08. Naming 3 twice still gives 08, so the bits are
  // combined and not added.
  const std::vector<Written> cases = {
      // One value; more are refused, not dropped.
      {"noise_reduction_level", K160, REL, v13, {2, 1}, "", cmd::kMultipleValuesText},
      {"noise_reduction_level", K160, REL, v13, {255}, "FF", nullptr},
      {"noise_reduction_level", K160, REL, {2, 1, 0}, {255}, "", "BoundedValueException: !(0<=255<=2)"},
      // All values, to a setter that takes exactly one.
      {"zone_inclusion_max_gain", K160, REL, v13, {-12}, "F4", nullptr},
      {"zone_inclusion_max_gain", K160, REL, v13, {13}, "", "BoundedValueException: !(-12<=13<=12)"},
      {"zone_exclusion_min_gain", K160, REL, v13, {3, 4}, "", cmd::kMultipleValuesText},
      {"zone_undefined_min_gain", K160, DEV, v13, {-1, 0}, "", cmd::kMultipleValuesText},
      {"room_dimensions", K160, REL, v2, {0, 1}, "", cmd::kMultipleValuesText},
      {"second_bar_info", K160, DEV, v2, {0, 0}, "", cmd::kMultipleValuesText},
      // ZEP hub rules.
      {"speaker_volume_up", HUB, REL, v1, {7}, "01", nullptr},
      {"speaker_volume_up", K160, REL, v1, {7}, "", "BoundedValueException: !(1<=7<=1)"},
      {"speaker_volume_down", HUB, DEV, v1, {7}, "02", nullptr},
      {"speaker_mute", HUB, REL, v1, {0}, "04", nullptr},
      {"speaker_mute", HUB, REL, v1, {0}, "00", nullptr, '=', 1, kFileTransport},
      {"speaker_mute", HUB, REL, v1, {1}, "01", nullptr, '=', 1, kSocketTransport},
      {"speaker_mute", K160, REL, v1, {1}, "01", nullptr},
      {"power_reset", HUB, MFG, v0, {7}, "", nullptr},
      {"power_reset", K160, MFG, v0, {1}, "01", nullptr},
      {"power_reset", K160, MFG, v0, {2}, "", "BoundedValueException: !(1<=2<=1)"},
      // The command's own maximum instead of the value given.
      {"test_aux_loopback", K160, MFG, v0, {9}, "01", nullptr},
      {"test_ethernet_loopback", K160, MFG, v0, {0}, "01", nullptr},
      {"test_emmc", K160, MFG, v0, {9}, "0001", nullptr},
      {"test_emmc_chip1", K160, MFG, v0, {-5}, "0001", nullptr},
      {"test_eeprom", K160, MFG, v0, {5}, "01", nullptr},
      {"test_eeprom", BAR, MFG, v0, {5}, "", nullptr},
      {"spi_status",
       K160,
       MFG,
       v0,
       {5},
       "",
       "UnsupportedCommandException: this command is read-only.",
       '=',
       0},
      // Selector bytes of every PoE read, values or not.
      {"poe_status_2", HUB, MFG, v0, {}, "02", nullptr, '?'},
      {"poe_current_2", HUB, MFG, v0, {}, "04", nullptr, '?'},
      {"poe_status_5", HUB, MFG, v0, {}, "05", nullptr, '?'},
      {"poe_voltage_5", HUB, MFG, v0, {}, "20", nullptr, '?'},
      {"poe_current_5", HUB, MFG, v0, {}, "20", nullptr, '?'},
      {"poe_voltage_0", HUB, MFG, v0, {}, "01", nullptr, '?'},
      {"poe_status_0", HUB, MFG, v0, {9}, "", kReadOnly},
      // No setter at all.
      {"qlp_ping", BAR, REL, v0, {}, "", nullptr},
      {"qlp_ping", POD, MFG, v0, {5, 6}, "", nullptr},
      {"qlp_discover", HUB, REL, v0, {}, "", nullptr, '?'},
      // Package update.
      {"zupkg", HUB, REL, v0, {3, 0x1234}, "033412", nullptr},
      {"zupkg",
       HUB,
       MFG,
       v0,
       {259, 0x1234},
       "",
       "BoundedValueException: !(0<=259<=255) - value 0 is one byte"},
      {"zupkg", HUB, REL, v0, {3}, "", "UnsupportedCommandException: invalid number of arguments. "},
      {"zupkg", HUB, REL, v0, {4}, "", "UnsupportedCommandException: invalid action type. "},
      {"zupkg", HUB, REL, v0, {0, 1}, "", "UnsupportedCommandException: not implemented. "},
      {"zupkg", HUB, REL, v0, {1, 1}, "", "UnsupportedCommandException: not implemented. "},
      {"zupkg", HUB, REL, v0, {2}, "", "UnsupportedCommandException: not implemented. "},
      {"zupkg", HUB, REL, v0, {}, "", nullptr, char(0xFF), 0},
      {"zupkg_stat", HUB, REL, v0, {0}, "00", nullptr, '?'},
      {"zupkg_stat", HUB, REL, v0, {}, "", nullptr, '?'},
      // Operator rules.
      {"publish_opcode", BAR, MFG, v0, {}, "", nullptr, '\0'},
      {"publish_opcode", BAR, REL, v0, {0x1234}, "3412", nullptr, '?'},
      {"publish_opcode", HUB, REL, v0, {0x1234, 7}, "341207", nullptr, '='},
      {"sticky_errors", HUB, REL, v0, {0, 5, 6}, "0506", nullptr, '?'},
      {"sticky_errors", POD, MFG, v0, {1, 5, 6, 7}, "0506", nullptr, '='},
      {"sticky_errors", BAR, DEV, v0, {1, 5}, "", nullptr, '='},
      {"sticky_errors", HUB, REL, v0, {}, "", nullptr, '?'},
      // Records.
      {"real_time_clock", HUB, MFG, v0, {2024, 3, 5, 13, 45, 59}, "E80703050D2D3B", nullptr},
      {"real_time_clock",
       HUB,
       REL,
       v0,
       {2024, 3, 5, 13, 45},
       "",
       "UnsupportedCommandException: this function requires in order the values of: year, month, day, hour, "
       "minute, second."},
      {"room_dimensions_internal",
       K160,
       REL,
       v2,
       {-1, 2, 3, 4, 5, 6, 7, 8, 9, 2},
       "FFFFFFFF000000020000000300000004000000050000000600000007000000080000000902",
       nullptr},
      {"room_dimensions_internal",
       K160,
       REL,
       v2,
       {1, 2, 3, 4, 5, 6, 7, 8, 9},
       "",
       "UnsupportedCommandException: this function requires 10 integers as its arguments. "},
      {"zep_room_dimensions",
       HUB,
       REL,
       v1,
       {1, 2, 3, 4, 5, 6},
       "000000010000000200000003000000040000000500000006",
       nullptr},
      {"zep_room_dimensions",
       HUB,
       REL,
       v1,
       {1, 2, 3, 4, 5},
       "",
       "UnsupportedCommandException: this function requires 6 integers as its arguments. "},
      {"output_audio_stream_subscribe",
       HUB,
       REL,
       v0,
       {2, 1, -1, 256},
       "0201000000FFFFFFFF00010000",
       nullptr,
       char(0xFF),
       0},
      // Refused whole rather than cut (the agent never writes it: its values
      // make it a refused write).
      {"output_audio_stream_subscribe",
       HUB,
       REL,
       v0,
       {256, 1, -1, 256},
       "",
       "BoundedValueException: !(0<=256<=255) - value 0 is one byte",
       char(0xFF),
       0},
      {"output_audio_stream_subscribe",
       POD,
       REL,
       v0,
       {1, 2, 3},
       "",
       "UnsupportedCommandException: this function requires a vector of four integers.",
       char(0xFF),
       0},
      {"zone_definition_index0", K160, REL, v13, zone, "FFFE" + Repeat("0102", 23) + "2C0202", nullptr},
      {"zone_definition_index7", K160, DEV, v13, std::vector<int>(26, 1), "",
       "UnsupportedCommandException: this function requires the x,y,z byte values for each of the zone's 8 "
       "points, plus the byte values of the 'bit shift', 'zone priority' and 'number of vertices'(27 "
       "values). "},
      // Test and LED vectors.
      {"poe_led_test", HUB, MFG, {0, 3, 0}, {1, 0, 11}, "010108", nullptr},
      {"poe_led_test", HUB, MFG, {0, 3, 0}, {0, 3}, "000800", nullptr},
      {"poe_led_test", HUB, MFG, {0, 3, 0}, {2, 3, 3}, "010800", nullptr},
      {"rpi_gpio_test", HUB, MFG, {0, 3, 0}, {0, 7}, "0007", nullptr},
      {"rpi_gpio_test", HUB, MFG, {0, 3, 0}, {2, 255}, "01FF", nullptr},
      {"rpi_gpio_test",
       HUB,
       MFG,
       {0, 3, 0},
       {1},
       "",
       "UnsupportedCommandException: this function requires the enable/disable argument and the test mode "
       "argument."},
      {"rpi_led_state", K160, REL, v1, {1, 2, 4, 9, 10}, "010204090A", nullptr},
      {"rpi_led_state",
       K160,
       REL,
       v1,
       {2, 2, 4},
       "",
       "BoundedValueException: !(0<=2<=1) - BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29"},
      {"rpi_led_state",
       K160,
       REL,
       v1,
       {-1, 0, 0},
       "",
       "BoundedValueException: !(0<=-1<=1) - BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29"},
      {"rpi_led_state",
       K160,
       REL,
       v1,
       {1, 3, 0},
       "",
       "BoundedValueException: !(0<=3<=2) - BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29"},
      {"rpi_led_state",
       K160,
       REL,
       v1,
       {1, 2},
       "",
       "UnsupportedCommandException: this function requires a vector of 3 (three) integers as its "
       "argument. "},
      {"rpi_data_storage_1", K160, REL, v1, std::vector<int>(50, 0xAB), Repeat("AB", 50), nullptr},
      {"rpi_data_storage_2", K160, REL, v1, std::vector<int>(49, 1), "",
       "UnsupportedCommandException: this function requires a vector of 50 integers as its argument. "
       "Received "
       "only 49"},
      {"rpi_data_storage_1", K160, REL, v1, std::vector<int>(51, 1), "",
       "UnsupportedCommandException: this function requires a vector of 50 integers as its argument. "
       "Received "
       "only 51"},
      // Identity writes.
      {"serial_number", BAR, MFG, v0, chars15, "414141414141414141414141414141", nullptr},
      {"serial_number", POD, MFG, v0, std::vector<int>(14, 'A'), "",
       "UnsupportedCommandException: this function requires a string of exactly 15 characters as its "
       "argument. "},
      {"new_serial_number", K160, MFG, v0, {'A', 'B'}, "4142", nullptr},
      {"new_serial_number", K160, MFG, v0, std::vector<int>(17, 'A'), "",
       "UnsupportedCommandException: this function requires a string of maximum 16 characters as its "
       "argument. "},
      {"new_box_address", K160, MFG, v0, {1, 0x23, 0x45, 0x67, 0x89, 0xAB}, "0123456789AB", nullptr},
      {"new_box_address",
       K160,
       MFG,
       v0,
       {1},
       "",
       "UnsupportedCommandException: this function requires a vector of six integers."},
      // Own single-value setters and their bounds.
      {"tape_loop_mode", K160, REL, v2, {3}, "03", nullptr},
      {"tape_loop_mode", HUB, REL, v1, {8}, "", "BoundedValueException: !(0<=8<=7)"},
      {"tape_loop_mode", HUB, REL, v1, {-1}, "", "BoundedValueException: !(0<=-1<=7)"},
      {"microphone_threshold", K160, REL, v19, {256}, "00000100", nullptr},
      {"microphone_threshold", K160, REL, v19, {257}, "", "BoundedValueException: !(0<=257<=256)"},
      {"time", K120, REL, v1, {1, 23, 59, 59}, "01173B3B", nullptr},
      {"time", K120, REL, v1, {2, 0, 0, 0, 9}, "0200000009", nullptr},
      {"time",
       K120,
       REL,
       v1,
       {3, 0, 0, 0},
       "",
       "BoundedValueException: !(1<=3<=2) - BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29"},
      {"time",
       K120,
       REL,
       v1,
       {1, 24, 0, 0},
       "",
       "BoundedValueException: !(0<=24<=23) - BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29"},
      {"time",
       K120,
       REL,
       v1,
       {1, 0, -1, 0},
       "",
       "BoundedValueException: !(0<=-1<=59) - BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29"},
      {"time",
       K120,
       REL,
       v1,
       {1, 2, 3},
       "",
       "UnsupportedCommandException: this function requires a vector of 4 (four) integers as its argument. "},
      {"zone_enable", K160, REL, v13, {3, 1}, "0301", nullptr},
      {"zone_enable",
       K160,
       REL,
       v13,
       {64, 1},
       "",
       "BoundedValueException: !(0<=64<=63) - BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29"},
      {"zone_enable",
       K160,
       REL,
       v13,
       {3, 2},
       "",
       "BoundedValueException: !(0<=2<=1) - BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29"},
      {"zone_enable",
       K160,
       REL,
       v13,
       {3},
       "",
       "UnsupportedCommandException: this function requires the zone index and state integers as its "
       "arguments. "},
      {"zone_definition_flags", K160, REL, v13, {0x01020304}, "0403020100000000", nullptr},
      {"zone_enable_flags", K160, REL, v13, {-1}, "FFFFFFFF00000000", nullptr},
      {"zone_type_flags", K160, REL, v13, {0x12, 0x34}, "3412000000000000", nullptr},
      {"zone_permanence_flags", K160, REL, v13, {1, 2, 3, 4, 5, 6, 7, 8}, "0807060504030201", nullptr},
      {"zone_permanence_flags", K160, REL, v13, std::vector<int>(9, 1), "",
       "UnsupportedCommandException: this function requires a UINT64 as its argument. "},
  };
  for (const Written& w : cases) {
    // Name and values together identify the row, since many rows share a name and differ only in
    // their values.
    SCOPED_TRACE(std::string(w.name) + " " + ::testing::PrintToString(w.values));
    auto args = CommandArgs(Firmware(w.product, w.build, w.v.major, w.v.minor, w.v.patch), w.values, w.source,
                            w.transport);
    if (w.error) {
      try {
        CreateConfig(registry, w.name, std::move(args));
        ADD_FAILURE() << "accepted, expected " << w.error;
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), w.error);
      }
      // A refused row has no command to look at, so the payload and operator checks are skipped.
      continue;
    }
    std::shared_ptr<cfg::Command> c;
    // Leaves the test when a row that should be accepted throws, because c would be null in the
    // two checks below.
    ASSERT_NO_THROW(c = CreateConfig(registry, w.name, std::move(args)));
    EXPECT_EQ(ToHex(*c->payload_), w.payload);
    EXPECT_EQ(c->op_, w.op);
  }
}

// The zone limits exist on no firmware, so their setter is reached only
// directly: bounds of the row, then 16 bits big-endian.
TEST(ConfigCommandsNZ, ZoneLimitSetterSendsTwosComplement) {
  // Any command that can be built on this firmware serves as the carrier. It is created without
  // values, so its payload is empty before the setter is called directly.
  auto c = CreateConfig(NzRegistry(), "zone_inclusion_max_gain", CommandArgs(Firmware(K160, REL, 1, 3, 0)));
  // The setter takes its limits from the command, so the row's bounds are put in place of those
  // the gain command came with.
  c->min_ = -2250;
  c->max_ = 2250;
  cfg::nz::ZoneLimitsValue(*c, -2);
  cfg::nz::ZoneLimitsValue(*c, 2250);
  // Each call appends to the payload: -2 gives FFFE, and 2250, which is 0x08CA, gives 08CA. Both
  // ends of the order are visible because neither value has two equal bytes.
  EXPECT_EQ(ToHex(*c->payload_), "FFFE08CA");
  try {
    cfg::nz::ZoneLimitsValue(*c, 2251);
    ADD_FAILURE();
  } catch (const BoundedError& e) {
    EXPECT_STREQ(e.what(), "BoundedValueException: !(-2250<=2251<=2250)");
  }
}

TEST(ConfigCommandsNZ, IndexedNamesBuildTheirFamilyClassWithTheirIndex) {
  const auto registry = NzRegistry();
  // Goes through the registry by name and returns the base type, so the casts below prove which
  // class the factory chose and with which index.
  auto build = [&](const char* name, int product, int build, Ver v) {
    return cmd::CreateCommand(registry, name,
                              CommandArgs(Firmware(product, build, v.major, v.minor, v.patch)),
                              cmd::DiscardResponse);
  };
  // Bars and pods share one index range: ZEP_AudioBar_0 is 0 and ZEP_MicPod_1 is 5, the highest
  // index the family accepts. The function id is one more than the index in both samples, 0x01 and
  // 0x06.
  auto pod = std::dynamic_pointer_cast<cfg::PodGetterBase>(build("ZEP_MicPod_1", HUB, REL, {0, 0, 0}));
  // A failed dynamic_pointer_cast gives null, so the test has to stop here before the fields are
  // read.
  ASSERT_TRUE(pod);
  EXPECT_EQ(std::make_pair(pod->index_, int{pod->functionId_}), std::make_pair(5, 0x06));
  pod = std::dynamic_pointer_cast<cfg::PodGetterBase>(build("ZEP_AudioBar_0", HUB, MFG, {0, 0, 0}));
  ASSERT_TRUE(pod);
  EXPECT_EQ(std::make_pair(pod->index_, int{pod->functionId_}), std::make_pair(0, 0x01));
  auto poe = std::dynamic_pointer_cast<cfg::PoEStatusBase>(build("poe_voltage_3", HUB, MFG, {0, 0, 0}));
  ASSERT_TRUE(poe);
  EXPECT_EQ(std::make_pair(poe->port_, poe->kind_), std::make_pair(3, cfg::PoEStatusKind::Voltage));
  auto zone = std::dynamic_pointer_cast<cfg::ZoneDefinitionBase>(
      build("zone_definition_index7", K160, REL, {1, 3, 0}));
  ASSERT_TRUE(zone);
  EXPECT_EQ(zone->index_, 7);
  try {
    // One integer can't describe a zone, which needs 27, so the single-value entry point has to
    // refuse with the same text as a list of the wrong length.
    zone->SetValue(1);
    ADD_FAILURE() << "a zone from one integer";
  } catch (const cmd::UnsupportedCommandException& e) {
    EXPECT_STREQ(e.what(), cfg::nz::kZoneDefinitionText);
  }
}

TEST(ConfigCommandsNZ, IndexOutsideItsFamilyTableIsRefusedBeforeBuilding) {
  auto hub = Firmware(HUB, MFG, 1, 0, 0);
  auto bar = Firmware(K160, REL, 1, 3, 0);
  auto cb = cmd::DiscardResponse;
  // Takes the construction as a callable so that the throw happens inside the try block. Both the
  // exception's own numbers and its full text are compared, the text being put together from the
  // same three numbers.
  auto expectBounds = [](auto build, int min, int max, int value) {
    try {
      build();
      ADD_FAILURE() << "index " << value << " accepted";
    } catch (const BoundedError& e) {
      EXPECT_EQ(std::make_tuple(e.min_, e.max_, e.value_), std::make_tuple(min, max, value));
      EXPECT_EQ(std::string(e.what()), "BoundedValueException: !(" + std::to_string(min) +
                                           "<=" + std::to_string(value) + "<=" + std::to_string(max) +
                                           ") - BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29");
    }
  };
  // The tests use the first index past the end and a negative one. The valid ranges are 0 to 5 for
  // bars and pods, 0 to 7 for zones and 0 to 5 for PoE ports.
  expectBounds([&] { cfg::PodGetterBase(6, CommandArgs(hub), cb); }, 0, 5, 6);
  expectBounds([&] { cfg::PodGetterBase(-1, CommandArgs(hub), cb); }, 0, 5, -1);
  expectBounds([&] { cfg::ZoneDefinitionBase(8, CommandArgs(bar), cb); }, 0, 7, 8);
  expectBounds([&] { cfg::ZoneDefinitionBase(-8, CommandArgs(bar), cb); }, 0, 7, -8);
  expectBounds([&] { cfg::PoEStatusBase(6, 0, CommandArgs(hub), cb); }, 0, 5, 6);
  expectBounds([&] { cfg::PoEStatusBase(-1, 1, CommandArgs(hub), cb); }, 0, 5, -1);
  // Port 0 is valid here, so the refusal must come from the second argument, the kind, which runs
  // from 0 to 2.
  expectBounds([&] { cfg::PoEStatusBase(0, 3, CommandArgs(hub), cb); }, 0, 2, 3);
}

TEST(ConfigCommandsNZ, DescriptorsLeaveOutUnlistedAndUnsupportedCommands) {
  const auto registry = NzRegistry();
  // Builds the descriptor list for one firmware and indexes it by name. Source 0 keeps the access
  // check out, so write-only commands such as reset_configuration can still be described.
  auto names = [&](int product, int build, Ver v) {
    std::map<std::string, cmd::CommandDescriptor> byName;
    for (auto& d : cmd::BuildCommandDescriptors(
             registry, CommandArgs(Firmware(product, build, v.major, v.minor, v.patch), {}, 0))) {
      byName[d.name] = d;
    }
    return byName;
  };
  // Kept in a named variable because the reference taken from it below has to stay valid until its
  // fields are compared.
  const auto hubRelease = names(HUB, REL, {2, 0, 0});
  for (const char* unlisted :
       {"zupkg", "zupkg_stat", "output_audio_stream_subscribe", "ZEP_AudioBar_0", "publish_opcode",
        "real_time_clock", "sticky_errors", "qlp_discover", "qlp_ping"}) {
    EXPECT_EQ(hubRelease.count(unlisted), 0u) << unlisted;
  }
  EXPECT_EQ(hubRelease.count("speaker_mute"), 1u);
  const auto& mute = hubRelease.at("speaker_mute");
  // The upper bound of 4 goes with the hub's speaker_mute setter, which turns a 0 into 4 over HID.
  EXPECT_EQ(std::make_tuple(mute.min, mute.max, mute.step, mute.readable, mute.writable),
            std::make_tuple(0, 4, 1, true, true));
  // The same command is left out on the release build above but listed on the manufacturing build,
  // so listing depends on the build and not on the name alone.
  EXPECT_EQ(names(HUB, MFG, {2, 0, 0}).count("real_time_clock"), 1u);

  const auto bar = names(K160, REL, {2, 0, 0});
  EXPECT_EQ(bar.count("room_dimensions_internal"), 0u);
  EXPECT_EQ(bar.count("room_dimensions"), 1u);
  EXPECT_EQ(bar.count("second_bar_info"), 1u);
  const auto& reset = bar.at("reset_configuration");
  EXPECT_EQ(std::make_tuple(reset.min, reset.max, reset.step, reset.readable, reset.writable),
            std::make_tuple(1, 1, 1, false, true));
  const auto& rms = bar.at("voice_amp_rms_level");
  // A command that can't be written has no range to offer, so its descriptor gives zero for
  // minimum, maximum and step.
  EXPECT_EQ(std::make_tuple(rms.min, rms.max, rms.step), std::make_tuple(0, 0, 0)) << "read-only";
  EXPECT_EQ(bar.at("zone_exclusion_min_gain").min, -12);
  for (const char* never : {"presentation_mode", "sleep_mode", "room_temperature"}) {
    EXPECT_EQ(bar.count(never), 0u) << never;
  }
  const auto oldBar = names(K120, REL, {9, 0, 0});
  // Counts can't be negative, so a sum of 0 means that both are absent, even on a version as high
  // as 9.0.0.
  EXPECT_EQ(oldBar.count("x_limit_left") + oldBar.count("zoning_flags"), 0u);
  // Shows that the list is not simply empty, which would also satisfy the check before it.
  EXPECT_EQ(oldBar.count("selected_motif"), 1u);
}

// Every name on every product, build and a few versions, with value lists of
// every shape: each builds or is refused with one of the family's exception
// types, and a built one runs to exactly one response whatever the length of
// the device's reply.
TEST(ConfigCommandsNZ, EveryNameOnEveryDeviceBuildsOrRefusesCleanly) {
  // Waits return at once, as thousands of commands are run below. The setting is not tied to this
  // test's scope, so it has to be taken back at the end.
  cfg::SetSleeper([](std::chrono::milliseconds) {});
  const auto registry = NzRegistry();
  // The lengths match what particular setters want, for example 4 for time, 6 for the clock, 10
  // for the internal room dimensions, 15 for a serial number, 27 for a zone and 50 for the data
  // storage. That takes some requests past the length checks, while the same lists are wrong for
  // other names.
  const std::vector<std::vector<int>> valueLists = {{},
                                                    {0},
                                                    {1},
                                                    {-1},
                                                    {3, 0x1234},
                                                    {1, 2, 3, 4},
                                                    {2024, 3, 5, 13, 45, 59},
                                                    std::vector<int>(10, 7),
                                                    std::vector<int>(15, 65),
                                                    std::vector<int>(27, -1),
                                                    std::vector<int>(50, 1)};
  const std::vector<std::size_t> replyLengths = {0, 1, 2, 3, 4, 7, 8, 9, 10, 17, 18, 24, 37, 50, 51, 52};
  int built = 0;
  // Runs on through all the loops and is never reset. With 11 value lists and 16 lengths, which
  // have no common factor, every list meets every length within 176 rounds.
  std::size_t lengthIndex = 0;
  for (const auto& [name, factory] : registry) {
    for (int product = K120; product <= P8; ++product) {
      for (int build = REL; build <= MFG; ++build) {
        // 201 counts as 101 in the firmware check, so commands that start at major 100 are built
        // as well. 0 and 2 cover the low versions.
        for (int major : {0, 2, 201}) {
          for (const auto& values : valueLists) {
            // The index moves on before the command is built, so refused combinations use up a
            // length too and the pairing doesn't depend on what is accepted.
            const std::size_t length = replyLengths[lengthIndex++ % replyLengths.size()];
            auto facade = std::make_shared<ScriptedFacade>("config", kHidTransport);
            facade->SetResponder([length](const protocol::Packet* request) {
              // The responder can be called without a request. It then returns 64 zero bytes, as
              // there is no packet from which ReplyTo could form an answer.
              return request ? ReplyTo(*request, Bytes(length, 0xA5)) : std::make_shared<Bytes>(64, 0);
            });
            // std::any gives a value back only as the exact type that was stored. The facade is
            // therefore converted to its base pointer here, and the numbers are written as uint8_t
            // rather than int.
            std::vector<std::any> args{
                std::shared_ptr<device::firmware::Firmware>(Firmware(product, build, major, 9, 0)),
                std::shared_ptr<protocol::channel::Facade>(facade),
                std::uint8_t{1},
                std::uint8_t{3},
                std::uint8_t{1},
                values};
            // The callback holds a reference to this counter. The counter is declared before the
            // command, so it outlives the command that may still hold the callback.
            int responses = 0;
            std::shared_ptr<cmd::Command> command;
            try {
              command = cmd::CreateCommand(registry, name, args,
                                           [&responses](std::shared_ptr<cmd::Response>) { ++responses; });
            } catch (const cmd::UnsupportedCommandException&) {
              continue;
            } catch (const BoundedError&) {
              continue;
            }
            ++built;
            command->Execute();
            // Catches both a command that never reports back on a short or overlong reply and one
            // that reports twice.
            EXPECT_EQ(responses, 1) << name;
          }
        }
      }
    }
  }
  // Takes the do-nothing function out again, so that it doesn't stay in place for tests that run
  // later in the same process.
  cfg::SetSleeper({});
  // Without this the test would also pass if every combination were refused and nothing had been
  // executed.
  EXPECT_GT(built, 500);
}

}  // namespace
}  // namespace bexlon::testing
