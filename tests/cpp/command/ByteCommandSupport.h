// Argument vectors, the shared registry and a runner for the tests of the
// file, block-transfer and audio-stream commands.
#pragma once

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "ByteFacade.h"
#include "device/command/CommandRegistry.h"
#include "records/device/ProductType.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::testing {

inline const device::command::CommandRegistry& ByteRegistry() {
  static const device::command::CommandRegistry registry = device::command::BuildCommandRegistry();
  return registry;
}

inline std::shared_ptr<device::firmware::Firmware> FirmwareOf(std::int32_t product) {
  return std::make_shared<device::firmware::Firmware>(device::firmware::Firmware{product, 1, 2, 3, 0});
}

// The file-transfer agent's argument vector.
inline std::vector<std::any> FileArgs(const std::shared_ptr<protocol::channel::Facade>& facade,
                                      std::uint16_t fileId, Bytes data = {}, std::uint64_t length = 0,
                                      std::int32_t product = device::ProductType::KRN160) {
  return {FirmwareOf(product), facade, fileId, std::uint8_t{0}, std::move(data), length};
}

// Builds `name` from `args`, runs it once and returns its one response;
// checks that the callback ran exactly once and the lock was released.
inline std::shared_ptr<device::command::Response> RunCommand(const std::string& name,
                                                             std::vector<std::any> args,
                                                             const ByteFacade& facade) {
  int calls = 0;
  std::shared_ptr<device::command::Response> response;
  const auto command = device::command::CreateCommand(ByteRegistry(), name, std::move(args),
                                                      [&](std::shared_ptr<device::command::Response> r) {
                                                        ++calls;
                                                        response = std::move(r);
                                                      });
  command->Execute();
  EXPECT_EQ(calls, 1) << name;
  EXPECT_EQ(facade.LockDepth(), 0) << name;
  return response;
}

// "name code message" of a response, for one-line comparisons.
inline std::string Outcome(const device::command::Response& r) {
  return r.statusName + " " + std::to_string(r.statusCode) + " '" + r.message + "'";
}

inline std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace bexlon::testing
