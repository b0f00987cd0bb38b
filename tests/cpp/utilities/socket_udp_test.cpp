// UdpSocket against a datagram peer on the loopback address, driven from one
// thread (datagrams wait in the peer's buffer).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Utilities/socket_library/UdpSocket.h"

namespace sl = bexlon::utilities::socket_library;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A loopback datagram socket; bound to `port` (0: any free port).
struct Peer {
  // A failed bind is recorded, not asserted, so a test can expect either outcome: one test needs
  // the port free, another needs it taken.
  explicit Peer(std::uint16_t wanted = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(wanted);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    // Read before getsockname runs, since a later failing call may overwrite errno.
    bindError = bound ? 0 : errno;
    socklen_t length = sizeof(a);
    // With `wanted` 0 the kernel picks the port during bind, so the real number has to be read
    // back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The poll bounds the wait, so a datagram that never comes makes this return false instead of
  // blocking the test. `from` receives the sender's address.
  bool Receive(Bytes& bytes, sockaddr_in& from, int timeoutMs = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    // Room for one datagram of up to 2048 bytes; recvfrom drops whatever is beyond that. The
    // vector is cut to the received length below.
    bytes.assign(2048, 0);
    socklen_t length = sizeof(from);
    const ssize_t got =
        ::recvfrom(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    // Only a negative result is a failure: 0 is an empty datagram, which returns true with `bytes`
    // empty.
    if (got < 0) return false;
    bytes.resize(static_cast<std::size_t>(got));
    return true;
  }
  void SendTo(const Bytes& bytes, std::uint16_t toPort) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(toPort);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }

  int fd = -1;
  bool bound = false;
  int bindError = 0;
  std::uint16_t port = 0;
};

// A port that was free a moment ago.
std::uint16_t FreePort() {
  // The port number is copied out before the probe's destructor closes its socket, which leaves
  // the port free to be bound again.
  Peer probe;
  return probe.port;
}

sl::SocketMessage Message(std::int32_t id, const Bytes& bytes) {
  sl::SocketMessage m;
  m.id = id;
  m.data = std::make_shared<sl::ByteBuffer>(bytes);
  return m;
}

}  // namespace

TEST(SocketUdpTest, AimedSocketIsNotBoundAndLogsItsStart) {
  const std::uint16_t port = FreePort();
  std::ostringstream log;
  sl::UdpSocket udp("127.0.0.1", std::to_string(port));
  udp.SetLogStream(log, true);
  ASSERT_TRUE(udp.Start());
  Peer server(port);  // the port is still free: the socket did not bind it
  EXPECT_TRUE(server.bound) << server.bindError;

  const std::string p = std::to_string(port);
  EXPECT_NE(log.str().find("IP address for " + p + "  IPv4: 127.0.0.1:" + p + "\n"), std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("Maximum datagram message size: "), std::string::npos);
  EXPECT_NE(log.str().find("UDP socket created on:" + p + " with socket: "), std::string::npos);
  // The buffer is raised only when it was below 212992 bytes.
  const auto at = log.str().find("Receive buffer size: ");
  ASSERT_NE(at, std::string::npos);
  // 21 is the length of "Receive buffer size: ", so the number starts there, and stol stops at the
  // first character that is no digit.
  const long before = std::stol(log.str().substr(at + 21));
  // Compares two truths: the "New" line must be there exactly when the logged size was below the
  // limit. A size of 212992 itself expects no such line.
  EXPECT_EQ(log.str().find("New Receive buffer size set to: ") != std::string::npos, before < 212992)
      << before;

  // Datagrams go to the resolved address; an empty message is one empty datagram.
  ASSERT_TRUE(udp.SendToServer(Message(1, {1, 2, 3})));
  ASSERT_TRUE(udp.SendToServer(sl::MakeSocketMessage(2, 0)));
  Bytes got;
  sockaddr_in from{};
  ASSERT_TRUE(server.Receive(got, from));
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
  ASSERT_TRUE(server.Receive(got, from));
  EXPECT_TRUE(got.empty());

  // Drops the lines logged since the start, so the exact comparison below sees only what Stop
  // writes.
  log.str("");
  udp.Stop();
  EXPECT_EQ(log.str(), "Stopping UDP socket...\nUDP socket stopped.\n");
  EXPECT_FALSE(udp.IsStarted());
}

TEST(SocketUdpTest, ServerSocketBindsItsAddressAndReceives) {
  const std::uint16_t port = FreePort();
  sl::UdpSocket udp("127.0.0.1", std::to_string(port), 1460, true);
  ASSERT_TRUE(udp.Start());
  // Binding the same address again must fail with EADDRINUSE, which shows that the socket under
  // test holds the port.
  Peer rival(port);
  EXPECT_FALSE(rival.bound);
  EXPECT_EQ(rival.bindError, EADDRINUSE);

  // The client gets its own port from the kernel. Its datagram waits in the bound socket's buffer
  // until Receive is called, so no second thread is needed.
  Peer client;
  client.SendTo({9, 8}, port);
  sl::UdpSocket::Address from;
  const auto message = udp.Receive(7, 1000, from);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->id, 7);
  EXPECT_EQ(*message->data, (Bytes{9, 8}));
  sockaddr_in sender{};
  // The address comes back as raw storage, so it is copied into a sockaddr_in before its fields
  // are read; the port in it is in network byte order.
  std::memcpy(&sender, from.storage.data(), sizeof(sender));
  EXPECT_EQ(ntohs(sender.sin_port), client.port);
}

TEST(SocketUdpTest, TransactWithoutAReplyEndsAfterItsWait) {
  // Bound but never answering, so the request can be delivered while no reply comes. Transact is
  // called without a Start before it.
  Peer server;
  std::ostringstream log;
  sl::UdpSocket udp("127.0.0.1", std::to_string(server.port));
  udp.SetLogStream(log, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(udp.Transact(Message(3, {0x6A, 0x01})));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that Transact did wait for a reply, and the wide upper one that the wait
  // is limited.
  EXPECT_GE(elapsed, 280);
  EXPECT_LT(elapsed, 2000);
  EXPECT_EQ(log.str().find("Poll timeout"), std::string::npos);  // no line for a datagram time-out
  Bytes got;
  sockaddr_in from{};
  // The request was sent although Transact reported failure.
  ASSERT_TRUE(server.Receive(got, from));
  EXPECT_EQ(got, (Bytes{0x6A, 0x01}));
}
