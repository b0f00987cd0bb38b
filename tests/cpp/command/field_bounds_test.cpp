// Every write that packs a list of numbers into bytes, two-byte fields or a
// field with a documented range, through the configuration agent and a
// scripted facade: values at the ends of each field are sent, and a value
// outside one field is refused with 417 and a message that names the field,
// and nothing reaches the facade (the value is never cut to its low bits).
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ConfigTestSupport.h"
#include "Utilities/BoundedTypes/value.h"
#include "config_nz_expectations.h"
#include "device/command/FieldBounds.h"
#include "device/configuration/Agent.h"
#include "device/configuration/Sleeper.h"
#include "device/configuration/commands_am/CommandTableAM.h"
#include "device/configuration/commands_nz/CommandTableNZ.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;
namespace cfg = device::configuration;
using namespace config_support;
using nz_expect::BAR;
using nz_expect::HUB;
using nz_expect::K120;
using nz_expect::K160;
using nz_expect::MFG;
using nz_expect::REL;
using nz_expect::Ver;

// One value out of its field: the list's value at `index` becomes `value`,
// and the refusal ends " - <field>".
struct OutOfField {
  std::size_t index;
  int value;
  int min, max;
  const char* field;  // "red is one byte"
};

struct FieldRow {
  const char* name;
  int product, build;
  Ver v;
  std::vector<int> accepted;  // every field at or near its ends
  std::vector<OutOfField> refused;
};

std::vector<int> Repeat(int value, int times) {
  return std::vector<int>(static_cast<std::size_t>(times), value);
}

// A zone: the points' coordinates at the ends of a signed 16-bit number,
// then the bit shift, priority and vertex count.
std::vector<int> Zone() {
  std::vector<int> zone;
  for (int i = 0; i < 24; ++i) zone.push_back(i % 2 == 0 ? -32768 : 32767);
  zone.insert(zone.end(), {255, 0, 8});
  return zone;
}

std::vector<int> WithLast(std::vector<int> values, int last) {
  values.back() = last;
  return values;
}

const std::vector<FieldRow>& Rows() {
  static const std::vector<FieldRow> rows = {
      // ---- A to M ----
      {"audio_clock_vco", HUB, MFG, {0, 0, 0}, {1, 100}, {{0, 256, 0, 255, "value 0 is one byte"}}},
      {"audio_loopback",
       HUB,
       MFG,
       {0, 0, 0},
       {1, 255, 0},
       {{0, 256, 0, 255, "value 0 is one byte"},
        {1, -1, 0, 255, "value 1 is one byte"},
        {2, 256, 0, 255, "value 2 is one byte"}}},
      {"board_serial_number",
       BAR,
       MFG,
       {0, 0, 0},
       WithLast(Repeat('A', 19), 255),
       {{18, 256, 0, 255, "value 18 is one byte"}, {0, -1, 0, 255, "value 0 is one byte"}}},
      {"bar_1_info",
       HUB,
       REL,
       {1, 0, 0},
       {10, 20, 30, 255, 0, 100, 255, 0, 400, 200},
       {{3, 256, 0, 255, "orientation_to_bar0 is one byte"},
        {4, -1, 0, 255, "mount_type is one byte"},
        {6, 700, 0, 255, "wall_mount_gross is one byte"},
        {7, 1000, 0, 255, "ceiling_mount_gross is one byte"}}},
      // A single value: 258 is not sent as a factory reset (2).
      {"devadmin_reset",
       K160,
       REL,
       {1, 2, 0},
       {3},
       {{0, 258, 0, 255, "value 0 is one byte"}, {0, -1, 0, 255, "value 0 is one byte"}}},
      {"input_audio_stream_subscribe",
       HUB,
       REL,
       {0, 0, 0},
       {1, 255},
       {{1, 256, 0, 255, "value 1 is one byte"}}},
      {"led_level",
       K160,
       MFG,
       {0, 0, 0},
       {7, 255, 0, 128, 100, 0},
       {{1, 300, 0, 255, "red is one byte"},
        {2, -1, 0, 255, "green is one byte"},
        {3, 256, 0, 255, "blue is one byte"},
        {4, 1000, 0, 255, "brightness is one byte"},
        {5, 256, 0, 255, "value 5 is one byte"}}},
      {"led_level", HUB, MFG, {0, 0, 0}, {11, 255, 0, 0, 255}, {{1, 300, 0, 255, "red is one byte"}}},
      {"mac_address",
       BAR,
       MFG,
       {0, 0, 0},
       {0, 17, 34, 51, 68, 255},
       {{5, 256, 0, 255, "value 5 is one byte"}, {0, -1, 0, 255, "value 0 is one byte"}}},
      {"emac_direct_register",
       HUB,
       MFG,
       {0, 0, 0},
       {0xFFFF, 3, 0xFFFFFF},
       {{0, 0x10000, 0, 0xFFFF, "value 0 is two bytes"},
        {2, 0x1000000, 0, 0xFFFFFF, "value 2 is three bytes"},
        {2, -1, 0, 0xFFFFFF, "value 2 is three bytes"}}},
      // A count of 0 sends no byte of the value.
      {"emac_direct_register",
       HUB,
       MFG,
       {0, 0, 0},
       {0, 0, 0},
       {{2, 5, 0, 0, "value 2 must be 0 when the count (value 1) is 0"}}},
      {"emac_physical_direct_register",
       HUB,
       MFG,
       {0, 0, 0},
       {255, 0xFFFF, 0},
       {{0, 256, 0, 255, "value 0 is one byte"},
        {1, 0x10000, 0, 0xFFFF, "value 1 is two bytes"},
        {2, -1, 0, 0xFFFF, "value 2 is two bytes"}}},
      {"emac_direct_mmd_register",
       HUB,
       MFG,
       {0, 0, 0},
       {255, 0, 255, 0xFFFF},
       {{0, 256, 0, 255, "value 0 is one byte"},
        {1, -1, 0, 255, "value 1 is one byte"},
        {2, 300, 0, 255, "value 2 is one byte"},
        {3, 0x10000, 0, 0xFFFF, "value 3 is two bytes"}}},
      // ---- N to Z ----
      {"new_box_address",
       K160,
       MFG,
       {0, 0, 0},
       {255, 0, 1, 2, 3, 4},
       {{0, 256, 0, 255, "value 0 is one byte"}}},
      {"new_serial_number", K160, MFG, {0, 0, 0}, {'A', 255}, {{1, 256, 0, 255, "value 1 is one byte"}}},
      {"serial_number",
       BAR,
       MFG,
       {0, 0, 0},
       WithLast(Repeat('A', 15), 255),
       {{14, 256, 0, 255, "value 14 is one byte"}}},
      {"zupkg",
       HUB,
       REL,
       {0, 0, 0},
       {3, 0xFFFF},
       {{0, 259, 0, 255, "value 0 is one byte"},
        {1, 0x10000, 0, 0xFFFF, "value 1 is two bytes"},
        {1, -1, 0, 0xFFFF, "value 1 is two bytes"}}},
      // A read: its one value selects what is read.
      {"zupkg_stat", HUB, REL, {0, 0, 0}, {255}, {{0, 256, 0, 255, "value 0 is one byte"}}},
      {"poe_led_test",
       HUB,
       MFG,
       {0, 3, 0},
       {255, 0, 11},
       {{0, 256, 0, 255, "value 0 is one byte"},
        {1, 12, 0, 11, "value 1 is 0 to 11"},
        {2, -1, 0, 11, "value 2 is 0 to 11"},
        {2, 32, 0, 11, "value 2 is 0 to 11"}}},
      {"publish_opcode",
       BAR,
       MFG,
       {0, 0, 0},
       {0xFFFF, 255},
       {{0, 0x10000, 0, 0xFFFF, "value 0 is two bytes"}, {1, 256, 0, 255, "value 1 is one byte"}}},
      {"real_time_clock",
       HUB,
       MFG,
       {0, 0, 0},
       {0xFFFF, 12, 31, 23, 59, 255},
       {{0, 0x10000, 0, 0xFFFF, "year is two bytes"},
        {1, 256, 0, 255, "month is one byte"},
        {2, -1, 0, 255, "day is one byte"},
        {3, 300, 0, 255, "hour is one byte"},
        {4, 256, 0, 255, "minute is one byte"},
        {5, 256, 0, 255, "second is one byte"}}},
      {"room_dimensions_internal",
       K160,
       REL,
       {2, 0, 0},
       // Any byte: the device core checks the orientation a caller gives
       // (0 to 3), and sends back the device's own as it is.
       {-1, 2, 3, 4, 5, 6, 7, 8, 9, 255},
       {{9, 256, 0, 255, "bar1_to_bar0_orientation is one byte"},
        {9, -1, 0, 255, "bar1_to_bar0_orientation is one byte"}}},
      {"rpi_data_storage_1",
       K160,
       REL,
       {1, 0, 0},
       WithLast(Repeat(0, 50), 255),
       {{49, 256, 0, 255, "value 49 is one byte"}, {0, -1, 0, 255, "value 0 is one byte"}}},
      {"rpi_gpio_test",
       HUB,
       MFG,
       {0, 3, 0},
       {255, 255},
       {{0, 256, 0, 255, "value 0 is one byte"}, {1, -1, 0, 255, "value 1 is one byte"}}},
      {"rpi_led_state", K160, REL, {1, 0, 0}, {1, 2, 4, 255}, {{3, 256, 0, 255, "value 3 is one byte"}}},
      {"sticky_errors",
       HUB,
       REL,
       {0, 0, 0},
       {1, 255, 0},
       {{1, 256, 0, 255, "value 1 is one byte"}, {2, -1, 0, 255, "value 2 is one byte"}}},
      {"time", K120, REL, {1, 0, 0}, {1, 23, 59, 59, 255}, {{4, 256, 0, 255, "value 4 is one byte"}}},
      {"zone_enable", K160, REL, {1, 3, 0}, {63, 1, 255}, {{2, 256, 0, 255, "value 2 is one byte"}}},
      {"zone_type_flags",
       K160,
       REL,
       {1, 3, 0},
       {255, 0, 1},
       {{0, 256, 0, 255, "value 0 is one byte"}, {2, -1, 0, 255, "value 2 is one byte"}}},
      {"zone_definition_index3",
       K160,
       REL,
       {1, 3, 0},
       Zone(),
       {{0, -32769, -32768, 32767, "point0.x is two bytes"},
        {13, 32768, -32768, 32767, "point4.y is two bytes"},
        {23, 65535, -32768, 32767, "point7.z is two bytes"},
        {24, 256, 0, 255, "bitShift is one byte"},
        {25, -1, 0, 255, "zonePriority is one byte"},
        {26, 256, 0, 255, "numberOfVertices is one byte"}}},
  };
  return rows;
}

bool IsZep(int product) { return product == HUB || product == BAR || product == nz_expect::POD; }

class FieldBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg::SetSleeper([](std::chrono::milliseconds) {});
  }
  void TearDown() override { cfg::SetSleeper({}); }

  // One call of the agent on a fresh facade that echoes writes.
  std::shared_ptr<cmd::Response> Invoke(const FieldRow& row, const std::vector<int>& values,
                                        std::shared_ptr<ScriptedFacade>& facade) {
    const bool zep = IsZep(row.product);
    facade = std::make_shared<ScriptedFacade>(zep ? "quorlink" : "config", kHidTransport);
    facade->SetResponder(ReadAnswers(Bytes(64, 0)));
    cfg::Agent agent(row.product);
    agent.SetFirmware(Firmware(row.product, row.build, row.v.major, row.v.minor, row.v.patch));
    agent.AddChannel(zep ? "hid-qlp" : "hid", facade);
    std::shared_ptr<cmd::Response> result;
    agent.Invoke(row.name, values, [&result](std::shared_ptr<cmd::Response> r) { result = std::move(r); });
    return result;
  }
};

TEST_F(FieldBounds, AValueOutsideItsFieldIsRefusedNamedAndNeverSent) {
  for (const FieldRow& row : Rows()) {
    SCOPED_TRACE(std::string(row.name) + " on product " + std::to_string(row.product));
    EXPECT_FALSE(row.refused.empty()) << "a row shows a value refused";
    std::shared_ptr<ScriptedFacade> facade;
    const auto accepted = Invoke(row, row.accepted, facade);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->statusCode, 200) << accepted->statusName << " " << accepted->message;
    EXPECT_EQ(facade->Writes().size(), 1u) << "the fields at their ends are sent";
    for (const OutOfField& out : row.refused) {
      std::vector<int> values = row.accepted;
      values.at(out.index) = out.value;
      SCOPED_TRACE("value " + std::to_string(out.index) + " = " + std::to_string(out.value));
      const auto refused = Invoke(row, values, facade);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->statusCode, 417) << refused->statusName << " " << refused->message;
      EXPECT_EQ(refused->statusName, "ErrorUnknownArgument");
      EXPECT_EQ(refused->message, "BoundedValueException: !(" + std::to_string(out.min) +
                                      "<=" + std::to_string(out.value) + "<=" + std::to_string(out.max) +
                                      ") - " + out.field);
      EXPECT_TRUE(facade->Writes().empty()) << "nothing is sent";
    }
  }
}

// The table holds a row for every vector setter of the command rows, so that
// a setter added later is not left out: each row's setter (its enum value
// or its hook) is the setter of some name in the table. Two are not: the ZEP
// room's six values go out as four bytes each, and the output stream
// subscription is never written through the agent (its values make it a
// refused write; config_nz_table_test checks its byte).
TEST(FieldBoundsTable, HasARowForEveryVectorSetter) {
  using Setter = std::pair<cfg::table::ValuesSetter, cfg::table::ValuesHook>;
  const auto rowOf = [](const std::string& name) {
    const cfg::table::CommandRow* row = cfg::am::FindCommandRowAM(name);
    return row ? row : cfg::nz::FindCommandRowNZ(name);
  };
  const auto setterOf = [](const cfg::table::CommandRow& row) {
    return Setter{row.valuesSetter, row.valuesHook};
  };
  std::set<Setter> tabled;
  for (const FieldRow& row : Rows()) {
    if (const cfg::table::CommandRow* commandRow = rowOf(row.name)) tabled.insert(setterOf(*commandRow));
  }
  const std::set<std::string> exempt = {"zep_room_dimensions", "output_audio_stream_subscribe"};
  std::size_t setters = 0;
  for (const auto* rows : {&cfg::am::CommandRowsAM(), &cfg::nz::CommandRowsNZ()}) {
    for (const cfg::table::CommandRow& row : *rows) {
      const Setter setter = setterOf(row);
      if (setter == Setter{cfg::table::ValuesSetter::Default, nullptr} || exempt.count(row.name)) continue;
      ++setters;
      EXPECT_TRUE(tabled.count(setter)) << row.name << "'s vector setter has no row in the table";
    }
  }
  EXPECT_GT(setters, 30u);
}

// The field helpers on their own: the ends pass, one past them is refused.
TEST(FieldBoundsHelpers, EndsPassAndOnePastIsRefused) {
  EXPECT_EQ(cmd::ByteField(255, "f"), 255);
  EXPECT_EQ(cmd::UnsignedField(0xFFFFFF, 3, "f"), 0xFFFFFFu);
  EXPECT_EQ(cmd::UnsignedField(-1, 4, "f"), 0xFFFFFFFFu);
  EXPECT_EQ(cmd::SignedWordField(-32768, "f"), 0x8000);
  EXPECT_THROW(cmd::SignedWordField(32768, "f"), utilities::BoundedValueException<int>);
  try {
    cmd::CheckByteFields({0, 255, 256}, 1);
    ADD_FAILURE() << "accepted";
  } catch (const utilities::BoundedValueException<int>& e) {
    EXPECT_STREQ(e.what(), "BoundedValueException: !(0<=256<=255) - value 2 is one byte");
    EXPECT_EQ(e.value_, 256);
  }
}

}  // namespace
}  // namespace bexlon::testing
