// The real kelmock binary against malformed, partial, pipelined and crowded
// input over raw loopback sockets; after each, the next client is served.
#include <gtest/gtest.h>

#include "KelmockProcess.h"
#include "RawRequests.h"

namespace {

using namespace bexlon::testing;

// googletest builds a new fixture object for each test, so every test here talks to a server
// process of its own, and a server one test has upset cannot colour the next. The requests are raw
// bytes, and tests that send something harmful end with ExpectServed, which uses a second
// connection because the first may be closed or out of step.
class KelmockRobustness : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Running()); }

  // A fresh manager on a fresh connection lists sessions correctly.
  void ExpectServed() {
    const int fd = ConnectLoopback(server_.port());
    // An ASSERT in this helper leaves the helper, not the test that called it; the test is marked
    // failed but runs on.
    ASSERT_GE(fd, 0);
    const auto client = NewGuid();
    ASSERT_TRUE(SendAll(fd, InitRequest(kManager, client)));
    EXPECT_EQ(ReadExactly(fd, 36).size(), 36u);
    ASSERT_TRUE(SendAll(fd, ServerRequest(kManager, client, 0)));
    const RawBytes reply = ReadExactly(fd, 36);
    EXPECT_EQ(Fields(reply).result, 0u);
    close(fd);
    EXPECT_TRUE(server_.Running());
  }

  KelmockProcess server_;
};

TEST_F(KelmockRobustness, WrongMagicClosesTheConnectionWithoutReply) {
  const int fd = ConnectLoopback(server_.port());
  // The init is whole except for its magic, which is the one used for replies where other tests
  // pass kManager or kClient.
  ASSERT_TRUE(SendAll(fd, InitRequest(wire::kReplyMagic, NewGuid())));
  EXPECT_TRUE(PeerClosed(fd));
  close(fd);
  ExpectServed();
}

TEST_F(KelmockRobustness, LengthFarBeyondTheBoundIsRefusedThenClosed) {
  const int fd = ConnectLoopback(server_.port());
  const auto client = NewGuid();
  ASSERT_TRUE(SendAll(fd, InitRequest(kManager, client)));
  ASSERT_EQ(ReadExactly(fd, 36).size(), 36u);
  RawBytes request = FramedRequest(kManager, 2, client, 4);
  // Bytes 28 to 31 end the 32-byte header and hold the payload length. With all four at 0xFF the
  // length reads 4,294,967,295 in either byte order.
  request[28] = request[29] = request[30] = request[31] = 0xFF;
  ASSERT_TRUE(SendAll(fd, request));
  const RawBytes reply = ReadExactly(fd, 32);
  EXPECT_EQ(Fields(reply).result, 16u);
  EXPECT_EQ(Fields(reply).command, 4u);
  EXPECT_TRUE(PeerClosed(fd));
  close(fd);
  ExpectServed();
}

TEST_F(KelmockRobustness, RequestSentOneByteAtATimeIsAnswered) {
  const int fd = ConnectLoopback(server_.port());
  const auto client = NewGuid();
  RawBytes bytes = InitRequest(kManager, client);
  // Command 1 creates a session, so the second reply is 48 bytes: 32 of header and 16 of token.
  const RawBytes list = ServerRequest(kManager, client, 1);
  bytes.insert(bytes.end(), list.begin(), list.end());
  for (std::uint8_t b : bytes) {
    ASSERT_TRUE(SendAll(fd, {b}));
    // Without the pause the kernel could join several bytes into one read, and the server would
    // hardly meet a split header.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ReadExactly(fd, 36).size(), 36u);
  const RawBytes reply = ReadExactly(fd, 48);
  EXPECT_EQ(reply.size(), 48u);
  EXPECT_EQ(Fields(reply).result, 0u);
  close(fd);
}

TEST_F(KelmockRobustness, PipelinedRequestsAreAnsweredInOrder) {
  const int fd = ConnectLoopback(server_.port());
  const auto client = NewGuid();
  RawBytes bytes = InitRequest(kManager, client);
  // Create, list, then a command the server does not know. The order matters: the list can show
  // the new session only if the create ran before it.
  for (std::uint32_t command : {1u, 0u, 7u}) {
    const RawBytes r = ServerRequest(kManager, client, command);
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  ASSERT_TRUE(SendAll(fd, bytes));
  ASSERT_EQ(ReadExactly(fd, 36).size(), 36u);
  const RawBytes create = ReadExactly(fd, 48);
  EXPECT_EQ(Fields(create).command, 1u);
  const RawBytes list = ReadExactly(fd, 56);
  EXPECT_EQ(Fields(list).command, 0u);
  ASSERT_EQ(list.size(), 56u);
  // One session makes the list reply 56 bytes, with its token at 36 to 51; it must equal the token
  // at 32 to 47 of the create reply.
  EXPECT_EQ(std::vector<std::uint8_t>(list.begin() + 36, list.begin() + 52),
            std::vector<std::uint8_t>(create.begin() + 32, create.end()));
  const RawBytes unknown = ReadExactly(fd, 32);
  EXPECT_EQ(Fields(unknown).result, 10u) << "unknown command";
  EXPECT_EQ(Fields(unknown).command, 7u);
  close(fd);
}

TEST_F(KelmockRobustness, ClientVanishingMidRequestLeavesOthersServed) {
  const auto client = NewGuid();
  // The cuts at 2 and 20 fall inside the 32-byte header; the cut at 40 leaves a whole header and 8
  // of the 64 payload bytes.
  for (std::size_t cut : {std::size_t{2}, std::size_t{20}, std::size_t{40}}) {
    const int fd = ConnectLoopback(server_.port());
    ASSERT_TRUE(SendAll(fd, InitRequest(kManager, client)));
    ReadExactly(fd, 36);
    RawBytes request = FramedRequest(kManager, 2, client, 4, RawBytes(64, '{'));
    request.resize(cut);
    ASSERT_TRUE(SendAll(fd, request));
    // Reset rather than an orderly close.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(fd);
  }
  ExpectServed();
}

TEST_F(KelmockRobustness, TwoHundredClientsAtOnce) {
  constexpr int kClients = 200;
  std::vector<int> fds;
  std::vector<bexlon::platform::Guid> ids;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(ConnectLoopback(server_.port()));
    ASSERT_GE(fds.back(), 0) << i;
    ids.push_back(NewGuid());
  }
  // All connections are open before the first byte is sent, and all requests are sent before a
  // reply is read, so the server holds 200 conversations at once. Even indexes are managers, odd
  // ones device clients.
  for (int i = 0; i < kClients; ++i) {
    RawBytes bytes = InitRequest(i % 2 ? kClient : kManager, ids[i]);
    const RawBytes open = ServerRequest(i % 2 ? kClient : kManager, ids[i], i % 2 ? 3 : 1);
    bytes.insert(bytes.end(), open.begin(), open.end());
    ASSERT_TRUE(SendAll(fds[i], bytes));
  }
  for (int i = 0; i < kClients; ++i) {
    const RawBytes init = ReadExactly(fds[i], 36);
    ASSERT_EQ(init.size(), 36u) << i;
    // The init reply echoes the client's id at byte 4, which shows that replies are not mixed up
    // between connections.
    EXPECT_EQ(wire::GetGuid(&init[4]), ids[i]);
    // Managers create a session; device clients open an unknown token.
    const RawBytes reply = ReadExactly(fds[i], i % 2 ? 32 : 48);
    EXPECT_EQ(Fields(reply).result, i % 2 ? 12u : 0u) << i;
  }
  for (int fd : fds) close(fd);
  ExpectServed();
}

TEST(KelmockProcessControl, CommandLineAndSignals) {
  KelmockProcess first;
  ASSERT_TRUE(first.Running());
  // A second instance on the same port cannot bind and exits with 1.
  const std::string port = first.portText();
  // Gives the exit code, or -1 when the child does not start, outlasts 20 seconds or ends without
  // exiting normally; -1 matches none of the codes expected below.
  auto run = [](std::vector<std::string> args) {
    bexlon::platform::process::ChildProcess child;
    bexlon::platform::process::ChildProcess::Options options;
    options.executable = BEXLON_KELMOCK_PATH;
    options.arguments = std::move(args);
    options.environment = {"PATH=/usr/bin"};
    options.output = bexlon::platform::process::ChildProcess::Output::kDiscard;
    if (!child.Start(options) || !child.Wait(std::chrono::seconds(20))) return -1;
    return child.exitStatus().exited ? child.exitStatus().code : -1;
  };
  // Status 1 means the address could not be bound, status 2 that the command line was refused: a
  // port of 0, one above 65535, trailing letters, an option without its value, a budget of 0.
  EXPECT_EQ(run({port, "localhost"}), 1);
  EXPECT_EQ(run({"0", "localhost"}), 2);
  EXPECT_EQ(run({"70000"}), 2);
  EXPECT_EQ(run({"12ab", "localhost"}), 2);
  EXPECT_EQ(run({port, "localhost", "--task-ms"}), 2);
  EXPECT_EQ(run({port, "localhost", "--store-budget-mib", "0"}), 2);
  // An address of no local interface (a literal, so nothing is looked up).
  EXPECT_EQ(run({std::to_string(FreeLoopbackPort()), "192.0.2.1"}), 1);
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(first.Stop(), 0) << "SIGTERM ends the server with status 0";
}

}  // namespace
