// Request building of the manager role, without a server.
#include <gtest/gtest.h>

#include "mockbench/ManagerClient.h"

namespace {

using bexlon::mockbench::MakeDeviceCommand;
using bexlon::mockbench::ManagerClient;
namespace sl = bexlon::utilities::socket_library;

// The expected bytes show the layout: the code, a four-byte payload length with the high byte
// first, then the payload. For 'a', 'b' that gives 0x42, 0, 0, 0, 2, 'a', 'b'. The seven nines
// would show through if old content were kept.
TEST(ManagerClientRequests, MakeDeviceCommandReplacesTheOutput) {
  std::vector<std::uint8_t> out = {9, 9, 9, 9, 9, 9, 9};
  EXPECT_TRUE(MakeDeviceCommand(102, {}, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x66, 0, 0, 0, 0}));
  EXPECT_TRUE(MakeDeviceCommand(0x42, {'a', 'b'}, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x42, 0, 0, 0, 2, 'a', 'b'}));
}

// Initialize is not called on purpose, so the client is still in its first state and even
// CloseSession returns InvalidClientState.
TEST(ManagerClientRequests, OperationsOutsideTheirStateSendNothing) {
  // Nothing listens on port 1: every operation is refused before sending.
  ManagerClient client("127.0.0.1", "1");
  bexlon::mockbench::Guid id;
  std::vector<bexlon::mockbench::MockSessionRecord> sessions;
  EXPECT_EQ(client.ListSessions(sessions), sl::InvalidClientState);
  EXPECT_EQ(client.CreateSession(id), sl::InvalidClientState);
  EXPECT_EQ(client.Plug(id), sl::InvalidClientState);
  EXPECT_EQ(client.CreateDevice("krn120", id, false, ""), sl::InvalidClientState);
  EXPECT_EQ(client.CloseSession(), sl::InvalidClientState);
  EXPECT_TRUE(sessions.empty());
}

}  // namespace
