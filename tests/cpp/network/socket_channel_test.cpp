// Socket channel paths that need no server, and the SPI stand-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../utilities/socket_fake_server.h"
#include "Utilities/socket_library/TcpMockClient.h"
#include "network/transport/SocketChannel.h"
#include "network/transport/SpiChannel.h"

namespace transport = bexlon::network::transport;
namespace sl = bexlon::utilities::socket_library;

namespace {

// Borrows the port of a fake server that is destroyed at the end of the inner block, so the
// returned client points at a port this test no longer listens on. The client is neither
// initialized nor given a session.
std::shared_ptr<sl::TcpMockClient> UnconnectedClient() {
  std::string port;
  {
    bexlon::test::FakeMockServer released;
    port = released.port();
  }
  return std::make_shared<sl::TcpMockClient>("127.0.0.1", port, 1);
}

const char* kDeviceId = "{00112233-4455-6677-8899-aabbccddeeff}";

}  // namespace

TEST(SocketChannelTest, ListHoldsOneClosedChannelNamedByTheDevice) {
  const auto list = transport::SocketChannel::GetSocketChannelList(UnconnectedClient(), kDeviceId);
  ASSERT_EQ(list.size(), 1u);
  // The list holds base-class pointers, and the cast proves that the entry really is a
  // SocketChannel.
  auto channel = std::dynamic_pointer_cast<transport::SocketChannel>(list[0]);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->name_, L"{00112233-4455-6677-8899-aabbccddeeff}");
  EXPECT_EQ(channel->type_, 4);
  EXPECT_EQ(channel->GetMaxWriteSize(), 1460u);
  EXPECT_EQ(channel->GetMaxReadSize(), 1460u);
  EXPECT_TRUE(channel->IsClosed());
}

TEST(SocketChannelTest, LocalFailuresNeverReachTheServer) {
  auto client = UnconnectedClient();
  transport::SocketChannel channel(client, kDeviceId);
  std::vector<std::uint8_t> reply = {7};
  // An empty command is turned down with 129 before the state of the client matters, which would
  // have given 130 as it does below. The caller's reply keeps its old byte.
  EXPECT_EQ(channel.Transact(3, "", reply), 129);  // cannot be framed
  EXPECT_EQ(reply, std::vector<std::uint8_t>{7});
  EXPECT_TRUE(channel.Close());                     // never opened: no request
  EXPECT_EQ(channel.Transact(3, "x", reply), 130);  // no device open on the client
  EXPECT_FALSE(channel.Open());
  EXPECT_TRUE(channel.IsClosed());
  EXPECT_FALSE(client->IsConnected());

  transport::SocketChannel badId(client, "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_FALSE(badId.Open());
  // A null client is a permitted argument: the calls report failure, false or 130, instead of
  // dereferencing it.
  transport::SocketChannel noClient(nullptr, kDeviceId);
  EXPECT_FALSE(noClient.Open());
  EXPECT_EQ(noClient.Transact(3, "x", reply), 130);
  EXPECT_EQ(noClient.TransactResource(0x23, "n", {}), 130);
}

TEST(SocketChannelTest, SpiStandInNeverTransfers) {
  transport::SPIChannel spi;
  EXPECT_EQ(spi.type_, 2);
  EXPECT_FALSE(spi.Transfer(std::make_shared<std::vector<std::uint8_t>>(64, 1)));
  EXPECT_FALSE(spi.Transfer(nullptr));
  EXPECT_EQ(spi.GetTransferMode(), 0);
  // The received data stays null after the failed transfers, so a caller must test the pointer
  // before using it.
  EXPECT_EQ(spi.GetReceivedData(), nullptr);
}
