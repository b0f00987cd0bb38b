// The commands a device supports follow its product, build and firmware
// version; a mock facade knows the same list; a failed rebuild keeps the list
// the device had.
#include "DevicePropsSupport.h"
#include "device/command/CommandRegistry.h"
#include "device/configuration/Agent.h"
#include "mock/channel/Mock.h"

namespace bexlon::testing {
namespace {

// One device to open and a sample of command names it must have or must lack. The two name lists
// need not be complete, since the test compares the whole list separately.
struct FirmwareRow {
  const char* type;
  const char* build;
  const char* version;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// Compares field by field, so a field added to the descriptor goes unchecked until it is added
// here too.
bool Same(const device::command::CommandDescriptor& a, const device::command::CommandDescriptor& b) {
  return a.name == b.name && a.min == b.min && a.max == b.max && a.step == b.step &&
         a.writable == b.writable && a.readable == b.readable && a.valueNames == b.valueNames;
}

// The size test must come first: this form of std::equal reads as many elements from b as a holds
// and would run past the end of a shorter b. Order counts, so the same commands in another
// sequence are a mismatch.
bool SameList(const std::vector<device::command::CommandDescriptor>& a,
              const std::vector<device::command::CommandDescriptor>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), Same);
}

// Used for the failure text only. When descriptors differ in a range or flag but not in name, the
// printed names look right.
std::vector<std::string> Names(const std::vector<device::command::CommandDescriptor>& list) {
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d.name);
  return names;
}

class CommandsTest : public MockFileDeviceTest {};

TEST_F(CommandsTest, TheListFollowsProductBuildAndFirmware) {
  // Neighbouring rows isolate one condition each. For krn120 release, "presentation_mode" is
  // absent at 2.6.9 and present at 2.7.0; for krn160 at 2.0.0, "microphone_eq" is present in the
  // development build and absent in the manufacturing one.
  const std::vector<FirmwareRow> rows = {
      {"krn120",
       "release",
       "2.6.9",
       {"microphone_gain", "reset_configuration"},
       {"presentation_mode", "microphone_eq"}},
      {"krn120",
       "release",
       "2.7.0",
       {"presentation_mode", "presentation_mode_enabled_state"},
       {"microphone_eq"}},
      {"krn160",
       "release",
       "1.9.4",
       {"noise_reduction_level", "reset_configuration"},
       {"microphone_eq", "room_dimensions", "presenter_bar_id"}},
      {"krn160", "development", "2.0.0", {"microphone_eq", "room_dimensions"}, {"room_dimensions_internal"}},
      {"krn160",
       "manufacturing",
       "2.0.0",
       {"new_serial_number", "new_box_address"},
       {"reset_configuration", "microphone_eq"}},
      {"krn150", "release", "2.1.0", {"presenter_bar_id", "presentation_mode"}, {"microphone_eq"}},
      {"ZEP_SystemHub", "release", "1.10.7", {"presentation_mode", "reset_configuration"}, {"microphone_eq"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.build + " " + row.version);
    const auto device =
        Open(DefaultDocument(row.type, row.build, row.version), std::string(row.type) + ".json");
    device->StopPollers();
    const auto list = device->GetSupportedCommands();
    for (const auto& name : row.present) EXPECT_TRUE(device->HasCommand(name)) << name;
    for (const auto& name : row.absent) EXPECT_FALSE(device->HasCommand(name)) << name;

    // The list is the registry's descriptors for this firmware and channel,
    // in the registry's order, and the mock facade holds the same.
    const auto agent = device->GetConfigurationAgent();
    const auto facade = agent->GetChannel("quorlink", "config");
    // Built here from the device's own firmware and facade, so a wrong range or order shows up
    // even where the row's names all pass.
    const auto expected = device::command::BuildCommandDescriptors(
        device::command::BuildCommandRegistry(), {device->GetFirmware(), facade, std::uint8_t{255},
                                                  std::uint8_t{1}, std::uint8_t{0}, std::vector<int>{}});
    EXPECT_TRUE(SameList(list, expected)) << ::testing::PrintToString(Names(list));
    const auto mock = std::dynamic_pointer_cast<protocol::channel::Mock>(facade);
    // Must be an ASSERT, because the next line dereferences the cast's result; a failure also ends
    // the remaining rows.
    ASSERT_TRUE(mock);
    EXPECT_TRUE(SameList(mock->GetCommandDescriptors(), list));
    device_.reset();
  }
}

TEST_F(CommandsTest, LookUpIsExactAndAFailedRebuildKeepsTheList) {
  device::DeviceServices services;
  services.clock = clock_;
  // Only the clock is set and no configuration agent is created, so the list starts empty and a
  // load leaves it so.
  const auto fresh = std::make_shared<Device>(services);
  EXPECT_TRUE(fresh->GetSupportedCommands().empty());
  EXPECT_FALSE(fresh->HasCommand("speaker_treble_level"));
  fresh->LoadSupportedCommands();  // no agent yet: nothing to load
  EXPECT_TRUE(fresh->GetSupportedCommands().empty());

  const auto device = Open(DefaultDocument("krn160"));
  device->StopPollers();
  const auto before = device->GetSupportedCommands();
  // Two empty lists would compare equal at the end and prove nothing.
  ASSERT_FALSE(before.empty());
  EXPECT_TRUE(device->HasCommand("speaker_treble_level"));
  // Wrong case, a trailing space, a missing last letter and the empty name: the look-up neither
  // folds case, trims nor matches prefixes.
  for (const char* near : {"Speaker_treble_level", "speaker_treble_level ", "speaker_treble_leve", ""}) {
    EXPECT_FALSE(device->HasCommand(near)) << near;
  }

  // Without a connection the new agent has no channel: the rebuild fails and
  // the old list stays.
  device->OnConnectionRemoved(connection_);
  // The connection has to go before this call. An agent created with a channel could rebuild the
  // same list, and the last check would pass without any failed rebuild.
  device->CreateConfigurationAgent();
  device->LoadSupportedCommands();
  EXPECT_TRUE(SameList(device->GetSupportedCommands(), before));
}

TEST_F(CommandsTest, TheLoadReadsTheContextOfRestrictedCommands) {
  // "presentation_mode" may be written only while its enabled state reads 1;
  // the load's read is what the agent checks the write against.
  for (const char* enabled : {"Enabled", "Disabled"}) {
    SCOPED_TRACE(enabled);
    // Version 2.7.0 matters: at 2.6.9 this product and build lacks "presentation_mode" altogether.
    json document = DefaultDocument("krn120", "release", "2.7.0");
    // Set before the device opens, so that the load already finds this value.
    document["state"]["presentationModeEnabledState"] = enabled;
    const auto device = Open(document, std::string(enabled) + ".json");
    const auto written = Ask([&](auto cb) { device->SetStringProperty("presentation_mode", "Active", cb); });
    // The conversion to std::string makes this compare text; two const char pointers would compare
    // addresses.
    EXPECT_EQ(written->statusName, std::string(enabled) == "Enabled" ? "Success" : "ErrorInvalidCmdContext")
        << written->message;
    device_.reset();
  }
}

}  // namespace
}  // namespace bexlon::testing
