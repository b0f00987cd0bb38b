// Small leaf commands for the framework tests, with the wire identity of real
// properties on a KRN160 (category, function, destination, bounds, value
// names), plus a few misbehaving commands. TestRegistry() holds them all.
#pragma once

#include <any>
#include <memory>
#include <vector>

#include "device/command/CommandRegistry.h"
#include "device/configuration/Command.h"
#include "protocol/channel/Facade.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::testing {

namespace command = device::command;
namespace configuration = device::configuration;

// "microphone_mute" on a KRN160: 0x08/0x27, RW 0..1, 0 "false" 1 "true",
// firmware >= 0.9.0, release and development builds; settles 100 ms after a
// write.
class TestMicrophoneMute : public configuration::Command {
 public:
  TestMicrophoneMute(std::vector<std::any> args, command::ResponseCallback callback);
  void ProcessResponse(std::shared_ptr<command::Response> response) override;
};

// "device_status" on a KRN160: 0x80 to 0x08, function 0x00, read-only.
class TestDeviceStatus : public configuration::Command {
 public:
  TestDeviceStatus(std::vector<std::any> args, command::ResponseCallback callback);
  void ProcessResponse(std::shared_ptr<command::Response> response) override;
};

// "echo_reduction_level" on a KRN160: 0x12 to 0x08, function 0x02, RW 0..2,
// "Low" "Medium" "High", and 255 "Off" from minor version 3 on.
class TestEchoReduction : public configuration::Command {
 public:
  TestEchoReduction(std::vector<std::any> args, command::ResponseCallback callback);
};

// The context pair of the agent's one rule (bytes of our own choosing).
class TestPresentationMode : public configuration::Command {
 public:
  TestPresentationMode(std::vector<std::any> args, command::ResponseCallback callback);
};
class TestPresentationModeEnabled : public configuration::Command {
 public:
  TestPresentationModeEnabled(std::vector<std::any> args, command::ResponseCallback callback);
};

// "execute_throws": Execute throws an int. "execute_silent": Execute returns
// without calling back.
class TestThrowingExecute : public configuration::Command {
 public:
  TestThrowingExecute(std::vector<std::any> args, command::ResponseCallback callback);
  void Execute() override;
};
class TestSilentExecute : public configuration::Command {
 public:
  TestSilentExecute(std::vector<std::any> args, command::ResponseCallback callback);
  void Execute() override;
};

// Any KRN160 property of our own bytes (0x08/0x7E): `name`, access and
// bounds 0..max as given.
class TestProperty : public configuration::Command {
 public:
  TestProperty(std::vector<std::any> args, command::ResponseCallback callback, std::string name,
               bool readable, bool writable, int max);
};
// With `routed`, its QLP requests carry the routing bytes of its transport
// (SetRoutingBytes: over HID 1, 1, 2, 2), as those to a hub's second chip.
command::CommandFactory PropertyFactory(std::string name, bool readable, bool writable, int max,
                                        bool routed = false);

// "test_mac_address": takes exactly six values (SetValues).
class TestMacAddress : public configuration::Command {
 public:
  TestMacAddress(std::vector<std::any> args, command::ResponseCallback callback);
  void SetValues(const std::vector<std::int32_t>& values) override;
  void SetValue(std::int32_t) override;
};

command::CommandRegistry TestRegistry();
// TestRegistry with "zz_level" (read/write 0..1000, TestProperty),
// "zz_routed" (the same with routing) and the real "microphone_eq" (eight
// segment exchanges; KRN160 from 1.9.0).
command::CommandRegistry LevelRegistry();

// The six configuration arguments.
std::vector<std::any> ConfigArgs(std::shared_ptr<device::firmware::Firmware> firmware,
                                 std::shared_ptr<protocol::channel::Facade> facade, std::uint8_t sequence,
                                 std::vector<int> values, std::uint8_t source = 1);

std::shared_ptr<device::firmware::Firmware> Krn160(int major = 1, int minor = 3, int patch = 0,
                                                   int buildType = 0);

}  // namespace bexlon::testing
