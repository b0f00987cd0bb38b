// The byte-moving families in the registry: their names, and their place
// in descriptor gathering, whose probe arguments they do not take.
#include <gtest/gtest.h>

#include <algorithm>

#include "ByteCommandSupport.h"
#include "Utilities/KitError.h"

namespace bexlon::testing {
namespace {

namespace cmd = device::command;

// Has to stay in ascending order: the descriptor check below runs std::binary_search on it, and a
// name out of place could be missed without any failure.
const std::vector<std::string> kByteCommands = {"audio_read_stream",
                                                "audio_write_stream",
                                                "bt_abort",
                                                "bt_exec",
                                                "bt_init",
                                                "bt_xfer",
                                                "cancel_file_transfer",
                                                "close_file",
                                                "open_file_for_read",
                                                "open_file_for_write",
                                                "read_payload",
                                                "request_delete_file",
                                                "request_file_transfer_status",
                                                "write_file_short",
                                                "write_payload"};

// The device core's probe: version 255, sequence 1, source 0, no values.
std::vector<std::any> Probe(const std::shared_ptr<protocol::channel::Facade>& facade) {
  // Slot 4 is a byte where the bt_ commands expect their transfer record, and slot 5 is one
  // vector, not separate values.
  return {FirmwareOf(device::ProductType::ZEPSystemHub),
          facade,
          std::uint8_t{255},
          std::uint8_t{1},
          std::uint8_t{0},
          std::vector<std::int32_t>{}};
}

TEST(ByteCommandRegistry, EveryNameIsRegisteredAndNoneIsADeviceProperty) {
  const auto names = cmd::ListCommandNames(ByteRegistry());
  for (const auto& name : kByteCommands) {
    // The binary search relies on ListCommandNames returning its names in sorted order.
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name)) << name;
  }
  auto facade = std::make_shared<ByteFacade>("quorlink");
  std::vector<cmd::CommandDescriptor> descriptors;
  // Gathering tries the probe on every factory and has to pass over those that refuse their
  // arguments. An ASSERT is used because a throw would leave descriptors empty, and the loop below
  // would then pass without checking anything.
  ASSERT_NO_THROW(descriptors = cmd::BuildCommandDescriptors(ByteRegistry(), Probe(facade)));
  for (const auto& d : descriptors) {
    EXPECT_FALSE(std::binary_search(kByteCommands.begin(), kByteCommands.end(), d.name)) << d.name;
  }
  // Every one of them refuses the probe's layout as an argument failure.
  for (const auto& name : kByteCommands) {
    try {
      cmd::CreateCommand(ByteRegistry(), name, Probe(facade), cmd::DiscardResponse);
      // Reached only if no exception came. ADD_FAILURE records the failure and lets the loop go on
      // to the remaining names.
      ADD_FAILURE() << name << " was built from the probe";
    } catch (const utilities::KitError& e) {
      EXPECT_EQ(e.statusName(), "ErrorUnknownArgument") << name;
    }
  }
}

TEST(ByteCommandRegistry, OtherKitErrorsStillEndDescriptorGathering) {
  // A local registry with a single throwing factory, so the shared one from ByteRegistry stays
  // unchanged.
  cmd::CommandRegistry registry;
  registry["aa_lost_facade"] = [](std::vector<std::any>,
                                  const cmd::ResponseCallback&) -> std::shared_ptr<cmd::Command> {
    // Same exception type as an argument refusal but another status name, so gathering must decide
    // by status: skip ErrorUnknownArgument, pass ErrorTransport on to the caller.
    throw utilities::KitError("ErrorTransport", "no facade");
  };
  auto facade = std::make_shared<ByteFacade>("quorlink");
  EXPECT_THROW(cmd::BuildCommandDescriptors(registry, Probe(facade)), utilities::KitError);
}

}  // namespace
}  // namespace bexlon::testing
