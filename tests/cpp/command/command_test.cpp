// The command base (setters, firmware check, arguments) and the registry.
#include "device/command/Command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <sstream>
#include <tuple>

#include "FakeFacade.h"
#include "TestCommands.h"
#include "Utilities/BoundedTypes/value.h"
#include "Utilities/KitError.h"
#include "device/command/CommandRegistry.h"
#include "network/transport/ChannelType.h"

namespace bexlon::testing {
namespace {

using device::command::UnsupportedCommandException;
using utilities::BoundedValueException;

// The facade takes its channel type as a plain number, and a scoped enum does not convert by
// itself.
constexpr std::int32_t kHid = static_cast<std::int32_t>(network::transport::ChannelType::Hid);

// A bare command whose bounds and names each test sets.
class PlainCommand : public device::command::Command {
 public:
  using Command::Command;
  // Empty bodies are enough, because the tests use the base class's constructor, setters and
  // Validate and send nothing through the facade.
  void Execute() override {}
  void ProcessResponse(std::shared_ptr<command::Response>) override {}
};

// Make builds a command with nothing else configured. Tests then set its public fields directly,
// so each one states the access, bounds or firmware rules it depends on.
struct CommandBase : ::testing::Test {
  std::shared_ptr<ScriptedFacade> facade = std::make_shared<ScriptedFacade>("config", kHid);
  std::unique_ptr<PlainCommand> Make(std::shared_ptr<device::firmware::Firmware> fw = Krn160()) {
    // std::any gives back a value only under its exact type, so the ScriptedFacade pointer is
    // converted to a Facade pointer before it is stored. A null firmware still has the right type,
    // which lets construction succeed and leaves the refusal to Validate.
    return std::make_unique<PlainCommand>(
        std::vector<std::any>{fw, std::shared_ptr<protocol::channel::Facade>(facade)}, nullptr);
  }
};

TEST_F(CommandBase, ConstructionNeedsFirmwareAndFacade) {
  // The rows are: nothing at all, no facade, a wrong type in either place, and both arguments in
  // the wrong order. The order counts as much as the types.
  const std::vector<std::vector<std::any>> bad = {
      {}, {Krn160()}, {42, facade}, {Krn160(), 42}, {facade, Krn160()},
  };
  for (const auto& args : bad) {
    // A try block is used instead of EXPECT_THROW because the status name has to be checked as
    // well as the type.
    try {
      PlainCommand command(args, nullptr);
      FAIL() << "built with " << args.size() << " arguments";
    } catch (const utilities::KitError& e) {
      EXPECT_EQ(e.statusName(), "ErrorUnknownArgument");
    }
  }
}

TEST_F(CommandBase, SetValueChecksBoundsAndOnlyWholeValueNames) {
  auto command = Make();
  command->writable_ = true;
  command->min_ = 0;
  command->max_ = 3;
  // 5 lies outside 0 to 3 on purpose, so it can be accepted only through its name.
  command->valueNames_ = {{5, "five"}};
  command->SetValue(5);  // outside the bounds but a named value
  command->SetValue(3);
  // SetValue appends to the payload, so the two accepted values stand side by side in call order.
  EXPECT_EQ(*command->payload_, (protocol::Bytes{5, 3}));
  // 4 is just past the maximum and has no name. The other three all have 5 as their lowest byte,
  // for instance 261 = 0x105 and -251 = 0xFFFFFF05. If the name lookup used the value after it was
  // cut to a byte, they would pass as the named value 5.
  for (int refused : {4, 261, -251, 0x7FFFFF05}) {
    try {
      command->SetValue(refused);
      FAIL() << refused << " was accepted";
    } catch (const BoundedValueException<int>& e) {
      EXPECT_EQ(std::string(e.what()), "BoundedValueException: !(0<=" + std::to_string(refused) + "<=3)");
      EXPECT_EQ(e.value_, refused);
    }
  }
  EXPECT_EQ(command->payload_->size(), 2u) << "a refused value left bytes behind";
}

TEST_F(CommandBase, SettersRefuseReadOnlyAndOtherShapes) {
  auto command = Make();
  // writable_ is not set, so this command can be read but not written. The later checks in this
  // test use the same command.
  command->readable_ = true;
  command->max_ = 10;
  // Both numeric setters must refuse with the same text, before anything is added to the payload.
  for (const auto& set :
       std::vector<std::function<void()>>{[&] { command->SetValue(0); }, [&] { command->SetLongValue(0); }}) {
    try {
      set();
      FAIL() << "a read-only command took a value";
    } catch (const UnsupportedCommandException& e) {
      EXPECT_STREQ(e.what(), "UnsupportedCommandException: this command is read-only.");
    }
  }
  EXPECT_TRUE(command->payload_->empty());
  // Neither an empty list nor two values can be taken by a command with a single value.
  for (const std::vector<std::int32_t>& values :
       {std::vector<std::int32_t>{}, std::vector<std::int32_t>{1, 2}}) {
    try {
      command->SetValues(values);
      FAIL();
    } catch (const UnsupportedCommandException& e) {
      EXPECT_STREQ(e.what(), device::command::kMultipleValuesText);
    }
  }
  try {
    command->SetStringValue("x");
    FAIL();
  } catch (const UnsupportedCommandException& e) {
    EXPECT_STREQ(e.what(), "Setting a string payload is not supported for this command.");
  }
}

TEST_F(CommandBase, SetLongValueWritesEightBytesLeastSignificantFirst) {
  auto command = Make();
  command->writable_ = true;
  command->min_ = 0;
  command->max_ = INT64_MAX;
  // The value has a different digit in each byte, so a swapped or dropped byte would show: the
  // lowest, 0x08, comes first and 0x01 last.
  command->SetLongValue(0x0102030405060708);
  EXPECT_EQ(*command->payload_, (protocol::Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  command->min_ = 10;
  // The maximum is 4294967301 and the value tried below is 4294967305, four too many. The
  // comparison and the message use all 64 bits, while the exception's int fields keep 10, 5 and 9.
  // Code that catches it should take large numbers from the text, not from the fields.
  command->max_ = 0x100000005;  // the exception carries the low 32 bits
  try {
    command->SetLongValue(0x100000009);
    FAIL();
  } catch (const BoundedValueException<int>& e) {
    EXPECT_STREQ(e.what(), "BoundedValueException: !(10<=4294967305<=4294967301)");
    EXPECT_EQ(std::make_tuple(e.min_, e.max_, e.value_), std::make_tuple(10, 5, 9));
  }
  // These are the bytes of the first call, so the refused value added nothing and removed nothing.
  EXPECT_EQ(*command->payload_, (protocol::Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
}

// A command passes when product, build type and version are all accepted. The rows marked false
// each break one of the three, so no refusal can be put down to another rule.
TEST_F(CommandBase, ValidateByProductBuildAndVersion) {
  struct Case {
    int productType, major, minor, patch, buildType;
    bool supported;
  };
  const Case cases[] = {
      {2, 1, 2, 3, 0, true},                            // inside [1.2.0, 1.3.0)
      {2, 101, 2, 3, 0, true},                          // major 101 counts as 1
      {2, 1, 2, 0, 1, true},                            // minimum included
      {2, 1, 3, 0, 0, false},                           // maximum excluded
      {2, 1, 1, 9, 0, false},  {1, 1, 2, 3, 0, false},  // other product
      {2, 1, 2, 3, 2, false},                           // other build type
  };
  for (const Case& c : cases) {
    auto fw = std::make_shared<device::firmware::Firmware>(
        device::firmware::Firmware{c.productType, c.major, c.minor, c.patch, c.buildType});
    auto command = Make(fw);
    command->products_ = {2};
    command->buildTypes_ = {0, 1};
    // A range is six numbers, the lower version and then the upper one: from 1.2.0 up to but not
    // including 1.3.0. Thus 1.2.0 passes, 1.3.0 does not, and 101.2.3 is taken as 1.2.3.
    command->versionRanges_ = {{1, 2, 0, 1, 3, 0}};
    if (c.supported) {
      EXPECT_NO_THROW(command->Validate()) << c.major << "." << c.minor << "." << c.patch;
    } else {
      EXPECT_THROW(command->Validate(), UnsupportedCommandException)
          << c.productType << " " << c.major << "." << c.minor << "." << c.patch;
    }
  }
  auto restricted = Make(Krn160(1, 2, 7));
  restricted->products_ = {2};
  restricted->buildTypes_ = {0};
  restricted->versionRanges_ = {device::command::AnyVersion()};
  // With this switch on, the build number must be listed as well. The firmware was made with 7, so
  // the list with 6 refuses it although any version is allowed, and the list with 7 lets it
  // through.
  restricted->restrictToBuildNumbers_ = true;
  restricted->buildNumbers_ = {6};
  EXPECT_THROW(restricted->Validate(), UnsupportedCommandException);
  restricted->buildNumbers_ = {7};
  EXPECT_NO_THROW(restricted->Validate());
  // The build number still matches, so the refusal comes from the version range: a listed build
  // does not override it.
  restricted->versionRanges_ = {device::command::NoVersion()};
  EXPECT_THROW(restricted->Validate(), UnsupportedCommandException);
  // Missing firmware is reported as a KitError, not treated as a version that is merely
  // unsupported.
  auto noFirmware = Make(nullptr);
  EXPECT_THROW(noFirmware->Validate(), utilities::KitError);
}

// Version parts are signed in Firmware but compared as unsigned. With minor -1 the version
// 1.4294967295 is still below 2.0, because the major decides first. Major -1 is far above 2
// whether or not 100 is taken off.
TEST_F(CommandBase, ValidateComparesUnsignedWithMajorsFromOneHundredShifted) {
  struct Case {
    int major, minor;
    bool supported;
  };
  // Range [1.0.0, 2.0.0).
  const Case cases[] = {
      {100, 5, false},  // counts as 0.5
      {101, 0, true},   // counts as 1.0
      {99, 0, false},   // below 100: unchanged
      {1, -1, true},    // minor 0xFFFFFFFF, compared unsigned
      {-1, 0, false},   // major 0xFFFFFFFF
  };
  for (const Case& c : cases) {
    auto command = Make(
        std::make_shared<device::firmware::Firmware>(device::firmware::Firmware{2, c.major, c.minor, 0, 0}));
    command->products_ = {2};
    command->buildTypes_ = {0};
    command->versionRanges_ = {{1, 0, 0, 2, 0, 0}};
    try {
      command->Validate();
      EXPECT_TRUE(c.supported) << c.major << "." << c.minor;
    } catch (const UnsupportedCommandException& e) {
      EXPECT_FALSE(c.supported) << c.major << "." << c.minor;
      // The text is checked against the constant and then against the literal, so a change to the
      // constant's wording fails here too.
      EXPECT_STREQ(e.what(), device::command::kFirmwareNotSupportedText);
      EXPECT_STREQ(e.what(),
                   "UnsupportedCommandException: this firmware build does not support the "
                   "function you are attempting to call.");
    }
  }
  // A second range is tried when the first does not hold the version; an
  // empty list admits nothing.
  auto command = Make(Krn160(3, 1, 0));
  command->products_ = {2};
  command->buildTypes_ = {0};
  command->versionRanges_ = {{1, 0, 0, 2, 0, 0}, device::command::VersionFrom(3, 0, 0)};
  EXPECT_NO_THROW(command->Validate());
  // Both lists have the same type, so pointers to members let one loop empty them in turn. A new
  // command is made each time, which leaves the other list filled.
  for (auto empty : {&device::command::Command::products_, &device::command::Command::buildTypes_}) {
    auto refused = Make(Krn160(3, 1, 0));
    refused->products_ = {2};
    refused->buildTypes_ = {0};
    refused->versionRanges_ = {device::command::AnyVersion()};
    ((*refused).*empty).clear();
    EXPECT_THROW(refused->Validate(), UnsupportedCommandException);
  }
  // This command passed a moment ago with the same product and build type, so its empty range list
  // is the sole reason for the refusal.
  command->versionRanges_.clear();
  EXPECT_THROW(command->Validate(), UnsupportedCommandException);
}

TEST(TraceContextCmd, PrintsSequenceAttemptsAndReads) {
  device::command::TraceContextCmd context;
  context.flags_ = 10300;
  context.sequence = 127;
  context.attempts = 2;
  context.readsLeft = 4;
  std::ostringstream out;
  // Printing from the clone checks two things at once: Clone has to carry over the flags and the
  // three counters, and Print has to write them in this order.
  context.Clone()->Print(out);
  EXPECT_EQ(out.str(), "Ctx:Cmd-flags: 10300 S:127 A:2 R:4");
}

TEST(CommandRegistry, UnknownNameAndFactoryFailures) {
  const auto registry = TestRegistry();
  try {
    // The arguments are empty here, yet the error is about the name, so the lookup comes before
    // any use of the arguments.
    device::command::CreateCommand(registry, "no_such_name", {}, nullptr);
    FAIL();
  } catch (const UnsupportedCommandException& e) {
    EXPECT_STREQ(e.what(),
                 "no_such_name is not a command name that has been registered with the Bexlon "
                 "Device SDK.");
  }
  auto facade = std::make_shared<ScriptedFacade>("config", kHid);
  // Too few arguments keeps its type; a wrong value is a bounded-value failure.
  EXPECT_THROW(
      device::command::CreateCommand(registry, "microphone_mute",
                                     {Krn160(), std::shared_ptr<protocol::channel::Facade>(facade)}, nullptr),
      utilities::KitError);
  // microphone_mute takes 0 to 1, so the 2 in its argument list is refused while the command is
  // being built, not later when it runs.
  EXPECT_THROW(device::command::CreateCommand(registry, "microphone_mute",
                                              ConfigArgs(Krn160(), facade, 0, {2}), nullptr),
               BoundedValueException<int>);
  // Calling an empty std::function throws std::bad_function_call, which is not a
  // std::runtime_error. CreateCommand must therefore report a null factory in its own way.
  device::command::CommandRegistry broken{{"empty", nullptr}};
  EXPECT_THROW(device::command::CreateCommand(broken, "empty", {}, nullptr), std::runtime_error);
}

TEST(CommandRegistry, MergeKeepsFirstFactoryAndNamesAreOrdered) {
  device::command::CommandRegistry registry = TestRegistry();
  // target_type() names the callable that the factory holds. If the merge put the null factory in
  // its place, this name would change.
  const auto original = registry.at("microphone_mute").target_type().name();
  device::command::MergeCommandMap(registry, {{"microphone_mute", nullptr}, {"aaa", nullptr}});
  EXPECT_STREQ(registry.at("microphone_mute").target_type().name(), original);
  const auto names = device::command::ListCommandNames(registry);
  ASSERT_FALSE(names.empty());
  // A new name is added even with a null factory, and listing the names does not need to build the
  // commands.
  EXPECT_EQ(names.front(), "aaa");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST(CommandRegistry, DescriptorsByAccess) {
  auto registry = TestRegistry();
  // Descriptors are gathered from the whole registry, so these three entries are taken out before
  // the call.
  registry.erase("execute_silent");
  registry.erase("execute_throws");
  registry.erase("test_two_arguments");
  // An internal command and one that is neither readable nor writable.
  registry["zz_internal"] = [](std::vector<std::any> args, const command::ResponseCallback& cb) {
    auto c = std::make_shared<TestMicrophoneMute>(std::move(args), cb);
    // The command can still be read and written like the plain microphone_mute, so internal_ alone
    // must keep it out of the result.
    c->internal_ = true;
    return std::shared_ptr<command::Command>(c);
  };
  registry["zz_neither"] = [](std::vector<std::any> args, const command::ResponseCallback& cb) {
    auto c = std::make_shared<TestMicrophoneMute>(std::move(args), cb);
    // With both access flags off there is no way to use the command, so it gets no descriptor.
    c->readable_ = c->writable_ = false;
    return std::shared_ptr<command::Command>(c);
  };
  registry["zz_read_only"] = [](std::vector<std::any> args, const command::ResponseCallback& cb) {
    auto c = std::make_shared<TestDeviceStatus>(std::move(args), cb);
    // These bounds differ from zero on purpose: the read-only descriptor must still come out with
    // 0, 0, 0.
    c->min_ = 1;
    c->max_ = 9;
    c->step_ = 2;
    return std::shared_ptr<command::Command>(c);
  };
  registry["zz_unsupported"] = [](std::vector<std::any> args, const command::ResponseCallback& cb) {
    auto c = std::make_shared<TestMicrophoneMute>(std::move(args), cb);
    c->supported_ = false;
    return std::shared_ptr<command::Command>(c);
  };
  registry["zz_write_only"] = [](std::vector<std::any> args, const command::ResponseCallback& cb) {
    auto c = std::make_shared<TestMicrophoneMute>(std::move(args), cb);
    c->readable_ = false;
    c->min_ = -5;
    // 0x100000007 is 4294967303; its low 32 bits are 7, and that is the maximum expected in the
    // descriptor.
    c->max_ = 0x100000007;  // cut to 32 bits
    c->step_ = 5;
    return std::shared_ptr<command::Command>(c);
  };
  // The factories get an argument list without values, so building a command for its description
  // must work with no value given.
  auto facade = std::make_shared<ScriptedFacade>("config", kHid);
  const auto descriptors =
      device::command::BuildCommandDescriptors(registry, ConfigArgs(Krn160(), facade, 0, {}));
  std::vector<std::string> described;
  for (const auto& d : descriptors) described.push_back(d.name);
  EXPECT_TRUE(std::is_sorted(described.begin(), described.end()));
  // The map is for looking up by name below; the order was already checked on the vector, since a
  // map would hide it.
  std::map<std::string, device::command::CommandDescriptor> byName;
  for (const auto& d : descriptors) byName[d.name] = d;
  EXPECT_EQ(byName.count("zz_internal"), 0u);
  EXPECT_EQ(byName.count("zz_neither"), 0u);
  EXPECT_EQ(byName.count("zz_unsupported"), 0u);
  const auto& writeOnly = byName.at("zz_write_only");
  EXPECT_EQ(
      std::make_tuple(writeOnly.min, writeOnly.max, writeOnly.step, writeOnly.writable, writeOnly.readable),
      std::make_tuple(-5, 7, 5, true, false));
  const auto& readOnly = byName.at("zz_read_only");  // bounds are not reported
  EXPECT_EQ(std::make_tuple(readOnly.min, readOnly.max, readOnly.step, readOnly.writable, readOnly.readable),
            std::make_tuple(0, 0, 0, false, true));
  const auto& mute = byName.at("microphone_mute");
  EXPECT_EQ(std::make_tuple(mute.min, mute.max, mute.step, mute.writable, mute.readable),
            std::make_tuple(0, 1, 1, true, true));
  EXPECT_EQ(mute.valueNames.at(1), "true");
  // 255 has a name of its own here, as value names need not form a run from zero.
  EXPECT_EQ(byName.at("echo_reduction_level").valueNames.at(255), "Off");

  // A command that refuses the device when it is built is left out; any
  // other failure ends the gathering.
  registry["aa_refused"] = [](std::vector<std::any>,
                              const command::ResponseCallback&) -> std::shared_ptr<command::Command> {
    // UnsupportedCommandException is the one failure that means "not on this device", so the
    // gathering skips the command.
    throw UnsupportedCommandException("no");
  };
  std::vector<std::string> withRefused;
  for (const auto& d :
       device::command::BuildCommandDescriptors(registry, ConfigArgs(Krn160(), facade, 0, {}))) {
    withRefused.push_back(d.name);
  }
  // The list equals the earlier one, so the refused entry is missing and the commands around it
  // are all still there.
  EXPECT_EQ(withRefused, described);
  registry["execute_bounded"] = [](std::vector<std::any>,
                                   const command::ResponseCallback&) -> std::shared_ptr<command::Command> {
    // A bounds error is not a refusal of the device, so it must reach the caller and not quietly
    // shorten the list.
    throw BoundedValueException<int>(0, 1, 2, "BoundedValueException: !(0<=2<=1)");
  };
  EXPECT_THROW(device::command::BuildCommandDescriptors(registry, ConfigArgs(Krn160(), facade, 0, {})),
               BoundedValueException<int>);
}

TEST(CommandRegistry, SignalResponseFulfilsOnce) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  const auto callback = device::command::SignalResponse(done);
  callback(device::command::MakeResponse("Success"));
  // A wait of zero seconds shows that the promise is fulfilled inside the callback itself, with
  // nothing left to run afterwards.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // A promise can be set once, so a second response raises std::future_error. Code that uses this
  // callback has to answer exactly once.
  EXPECT_THROW(callback(nullptr), std::future_error);
}

}  // namespace
}  // namespace bexlon::testing
