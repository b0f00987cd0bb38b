// UDPSocketChannel against a datagram peer on the loopback address; a second
// peer plays a stranger whose datagrams must be ignored.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/transport/UdpChannel.h"

namespace transport = bexlon::network::transport;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A datagram socket on the loopback address that lives as long as the object. The object owns the
// descriptor and must not be copied, since each copy would close it again.
struct UdpPeer {
  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, which makes the kernel pick a free one; getsockname then tells which,
    // and `port` keeps it in host byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd); }
  // One datagram within `timeoutMs`; `from` gets its sender.
  bool Receive(Bytes& bytes, sockaddr_in& from, int timeoutMs = 2000) {
    pollfd p{fd, POLLIN, 0};
    // Zero means the time ran out and a negative value an error; both end here, so recvfrom is not
    // left waiting for a datagram.
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    // recvfrom needs the room beforehand; the vector is cut to the received size below. A datagram
    // over 2048 bytes would lose its end.
    bytes.assign(2048, 0);
    socklen_t length = sizeof(from);
    const ssize_t got =
        ::recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) return false;
    // An empty datagram gives 0 here and counts as received: true with an empty vector.
    bytes.resize(static_cast<std::size_t>(got));
    return true;
  }
  void SendTo(const Bytes& bytes, const sockaddr_in& to) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  int fd = -1;
  std::uint16_t port = 0;
};

}  // namespace

TEST(SocketChannelUdpConcurrencyTest, WritesDatagramsIncludingAnEmptyOne) {
  // Bound before the channel writes, so the kernel queues both datagrams until Receive fetches
  // them.
  UdpPeer server;
  transport::UDPSocketChannel channel("127.0.0.1", std::to_string(server.port));
  EXPECT_EQ(channel.type_, 5);
  ASSERT_TRUE(channel.Write(std::make_shared<Bytes>(Bytes{1, 2, 3}), true));
  ASSERT_TRUE(channel.Write(std::make_shared<Bytes>(), true));
  Bytes got;
  sockaddr_in from{};
  ASSERT_TRUE(server.Receive(got, from));
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
  ASSERT_TRUE(server.Receive(got, from));
  EXPECT_TRUE(got.empty());
}

TEST(SocketChannelUdpConcurrencyTest, RepliesAreTakenOnlyFromTheServerAddress) {
  UdpPeer server;
  UdpPeer stranger;
  // Written by the peer thread and compared after peer.join().
  Bytes request;
  std::thread peer([&] {
    sockaddr_in client{};
    if (!server.Receive(request, client)) return;
    stranger.SendTo({0xDE, 0xAD}, client);  // arrives first, must be dropped
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.SendTo({0x6A, 0x01, 0x02}, client);
  });
  transport::UDPSocketChannel channel("127.0.0.1", std::to_string(server.port));
  // Read sends the request itself: the server sees 6A 01, made of the first two arguments.
  const auto reply = channel.Read(0x6A, 1, 10000, false);  // ends with the reply
  peer.join();
  EXPECT_EQ(request, (Bytes{0x6A, 0x01}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{0x6A, 0x01, 0x02}));
  EXPECT_EQ(channel.Read(0x6A, 1, 50, true), nullptr);  // nothing more came
}
