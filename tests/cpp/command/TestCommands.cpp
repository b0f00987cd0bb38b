/*
 * Defines small property commands, plus the factories and registries through which an agent
 * creates them by name. A constructor passes its arguments to the configuration base, then fills
 * in the name, access, bounds, firmware support and wire bytes. A factory builds the command from
 * type-erased arguments and then applies the values they carried, so a call without values stays a
 * read. The helpers at the end build a matching argument list and firmware record.
 */
#include "TestCommands.h"

#include "device/configuration/ReplyDecoders.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {

using device::ProductType::KRN160;
namespace BuildType = device::firmware::BuildType;

namespace {

// Assigns whole lists, so anything already in them is replaced. The version range is the one part
// that differs between callers.
void CommonKrn160(configuration::Command& c, command::VersionRange range) {
  c.products_ = {KRN160};
  c.buildTypes_ = {BuildType::Release, BuildType::Development};
  c.versionRanges_ = {range};
}

template <typename T>
command::CommandFactory Factory() {
  return [](std::vector<std::any> args,
            const command::ResponseCallback& callback) -> std::shared_ptr<command::Command> {
    auto command = std::make_unique<T>(std::move(args), callback);
    // Only the first value is used: {3, 0, -3} sets 3. An empty list sets nothing.
    if (!command->values_.empty()) command->SetValue(command->values_.front());
    return command;
  };
}

}  // namespace

TestMicrophoneMute::TestMicrophoneMute(std::vector<std::any> args, command::ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "microphone_mute";
  readable_ = writable_ = true;
  min_ = 0;
  max_ = 1;
  step_ = 1;
  CommonKrn160(*this, command::VersionFrom(0, 9, 0));
  categoryId_ = destination_ = 0x08;
  functionId_ = 0x27;
  valueNames_ = {{0, "false"}, {1, "true"}};
  // Validate comes last, once the fields above describe the complete property.
  Validate();
}

void TestMicrophoneMute::ProcessResponse(std::shared_ptr<command::Response> response) {
  // The last argument is true only when the command carries a payload, so a plain read is not
  // treated as a write that must settle.
  configuration::DecodeByteAndSettle(*response, valueNames_, !payload_->empty());
}

TestDeviceStatus::TestDeviceStatus(std::vector<std::any> args, command::ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "device_status";
  readable_ = true;
  CommonKrn160(*this, command::VersionFrom(0, 10, 0));
  categoryId_ = 0x80;
  destination_ = 0x08;
  functionId_ = 0x00;
  Validate();
}

void TestDeviceStatus::ProcessResponse(std::shared_ptr<command::Response> response) {
  configuration::DecodeDeviceStatus(*response);
}

TestEchoReduction::TestEchoReduction(std::vector<std::any> args, command::ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "echo_reduction_level";
  readable_ = writable_ = true;
  min_ = 0;
  max_ = 2;
  step_ = 1;
  CommonKrn160(*this, command::VersionFrom(1, 2, 0));
  categoryId_ = 0x12;
  destination_ = 0x08;
  functionId_ = 0x02;
  valueNames_ = {{0, "Low"}, {1, "Medium"}, {2, "High"}};
  // At 1.2.0 the map keeps three names; at 1.3.0, the default of Krn160, it also gets 255.
  // firmware_ is dereferenced here, so the arguments must carry a non-null firmware.
  if (firmware_->minor > 2) valueNames_[255] = "Off";
  Validate();
}

TestPresentationMode::TestPresentationMode(std::vector<std::any> args, command::ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "presentation_mode";
  readable_ = writable_ = true;
  max_ = 3;
  CommonKrn160(*this, command::AnyVersion());
  categoryId_ = destination_ = 0x08;
  functionId_ = 0x70;
  Validate();
}

TestPresentationModeEnabled::TestPresentationModeEnabled(std::vector<std::any> args,
                                                         command::ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "presentation_mode_enabled_state";
  readable_ = writable_ = true;
  max_ = 1;
  CommonKrn160(*this, command::AnyVersion());
  categoryId_ = destination_ = 0x08;
  // Differs from the 0x70 of TestPresentationMode in the function byte alone, which keeps the two
  // properties apart on the wire.
  functionId_ = 0x71;
  Validate();
}

// Sets no products, wire bytes or bounds and skips Validate, because the overridden Execute never
// builds a request.
TestThrowingExecute::TestThrowingExecute(std::vector<std::any> args, command::ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "execute_throws";
  readable_ = true;
}

// An int is not a std::exception, so a handler for that type misses it; it takes catch (int) or
// catch (...) to stop it.
void TestThrowingExecute::Execute() { throw 42; }

TestSilentExecute::TestSilentExecute(std::vector<std::any> args, command::ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "execute_silent";
  readable_ = true;
}

// Leaves the callback untouched, so a caller that waits for a response gets none from the command
// itself.
void TestSilentExecute::Execute() {}

TestProperty::TestProperty(std::vector<std::any> args, command::ResponseCallback callback, std::string name,
                           bool readable, bool writable, int max)
    : Command(std::move(args), std::move(callback)) {
  name_ = std::move(name);
  readable_ = readable;
  writable_ = writable;
  max_ = max;
  CommonKrn160(*this, command::AnyVersion());
  categoryId_ = destination_ = 0x08;
  // Every TestProperty shares these bytes, whatever its name, so a written frame does not tell
  // which of them sent it.
  functionId_ = 0x7E;
  Validate();
}

command::CommandFactory PropertyFactory(std::string name, bool readable, bool writable, int max,
                                        bool routed) {
  // Captures by copy because the factory outlives this call. The name is copied again for each
  // command, so one factory can build many.
  return [=](std::vector<std::any> args,
             const command::ResponseCallback& callback) -> std::shared_ptr<command::Command> {
    auto command = std::make_unique<TestProperty>(std::move(args), callback, name, readable, writable, max);
    if (routed) command->SetRoutingBytes();
    if (!command->values_.empty()) command->SetValue(command->values_.front());
    return command;
  };
}

TestMacAddress::TestMacAddress(std::vector<std::any> args, command::ResponseCallback callback)
    : Command(std::move(args), std::move(callback)) {
  name_ = "test_mac_address";
  readable_ = writable_ = true;
  CommonKrn160(*this, command::AnyVersion());
  categoryId_ = destination_ = 0x08;
  functionId_ = 0x7D;
  Validate();
}

// Takes the whole list, while RefuseSingleValue turns down the one-value path below. A factory for
// this class must therefore call SetValues.
void TestMacAddress::SetValues(const std::vector<std::int32_t>& values) { SetSixByteValues(values); }

void TestMacAddress::SetValue(std::int32_t) { RefuseSingleValue(); }

command::CommandRegistry TestRegistry() {
  return {
      {"room_dimensions", PropertyFactory("room_dimensions", true, true, 100)},
      {"room_dimensions_internal", PropertyFactory("room_dimensions_internal", true, true, 100)},
      {"test_mac_address",
       [](std::vector<std::any> args,
          const command::ResponseCallback& callback) -> std::shared_ptr<command::Command> {
         // Factory<T> would not do here: it passes the first value to SetValue, which this class
         // refuses.
         auto command = std::make_unique<TestMacAddress>(std::move(args), callback);
         if (!command->values_.empty()) command->SetValues(command->values_);
         return command;
       }},
      // A family whose factory cannot use the configuration arguments.
      {"test_two_arguments",
       [](std::vector<std::any> args,
          const command::ResponseCallback& callback) -> std::shared_ptr<command::Command> {
         // Of the arguments in ConfigArgs order, only the firmware and the facade remain; the
         // sequence, source and values are cut off before the constructor sees them.
         args.resize(2);
         return std::make_unique<TestMacAddress>(std::move(args), callback);
       }},
      {"device_status", Factory<TestDeviceStatus>()},
      {"echo_reduction_level", Factory<TestEchoReduction>()},
      {"execute_silent", Factory<TestSilentExecute>()},
      {"execute_throws", Factory<TestThrowingExecute>()},
      {"microphone_mute", Factory<TestMicrophoneMute>()},
      {"presentation_mode", Factory<TestPresentationMode>()},
      {"presentation_mode_enabled_state", Factory<TestPresentationModeEnabled>()},
  };
}

command::CommandRegistry LevelRegistry() {
  // Being static, the lookup in the full registry happens once, on the first call, and later calls
  // copy the kept factory. at() throws std::out_of_range if the name is not registered.
  static const command::CommandFactory equalizer = command::BuildCommandRegistry().at("microphone_eq");
  command::CommandRegistry registry = TestRegistry();
  // The registry is a fresh map from TestRegistry, so these additions do not reach other callers.
  registry["zz_level"] = PropertyFactory("zz_level", true, true, 1000);
  registry["zz_routed"] = PropertyFactory("zz_routed", true, true, 1000, true);
  registry["microphone_eq"] = equalizer;
  return registry;
}

std::vector<std::any> ConfigArgs(std::shared_ptr<device::firmware::Firmware> firmware,
                                 std::shared_ptr<protocol::channel::Facade> facade, std::uint8_t sequence,
                                 std::vector<int> values, std::uint8_t source) {
  // std::any keeps the exact type, and a cast to another type fails. The version is therefore
  // written as std::uint8_t{1}, since a plain 1 would be stored as an int. The order of the six
  // entries matters too, as they are told apart by position.
  return {std::move(firmware), std::move(facade), std::uint8_t{1}, sequence, source, std::move(values)};
}

// The default 1.3.0 lies above the lowest versions used here (0.9.0, 0.10.0 and 1.2.0).
// microphone_eq starts at 1.9.0, so a test of it must pass a later version, such as 2.1.0.
std::shared_ptr<device::firmware::Firmware> Krn160(int major, int minor, int patch, int buildType) {
  auto firmware = std::make_shared<device::firmware::Firmware>();
  firmware->productType = KRN160;
  firmware->major = major;
  firmware->minor = minor;
  firmware->patch = patch;
  firmware->buildType = buildType;
  return firmware;
}

}  // namespace bexlon::testing
