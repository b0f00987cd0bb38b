// SocketChannel over a scripted fake mock server (server on its own thread).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../utilities/socket_fake_server.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/MockClientMutex.h"
#include "Utilities/socket_library/MockGuid.h"
#include "Utilities/socket_library/TcpMockClient.h"
#include "network/transport/SocketChannel.h"

namespace transport = bexlon::network::transport;
namespace sl = bexlon::utilities::socket_library;
namespace wire = sl::wire;
using bexlon::test::Concat;
using bexlon::test::DeviceRecordBytes;
using bexlon::test::FakeMockServer;
using bexlon::test::InitReply;
using bexlon::test::Le32;
using bexlon::test::MakeGuid;
using bexlon::test::Reply;
using bexlon::test::ScriptedServer;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The fake server's own GUID. ServeUpToSession hands it to the client in the init reply, and every
// later reply in these tests carries it.
const wire::Guid kServerId = MakeGuid(90);
const char* kDeviceId = "{00112233-4455-6677-8899-aabbccddeeff}";

// The fake server answers from a thread of the test, which a busy machine
// may hold up for longer than the protocol's waits: each reply is awaited as
// long as the client ever waits for a whole one. What these tests check is
// the replies; none of them ends in a wait that runs out.
sl::TcpMockClient::Timeouts Patient() {
  sl::TcpMockClient::Timeouts t;
  t.replyWaitMs = t.exchangeLimitMs;
  t.deviceDataWaitMs = t.exchangeLimitMs;
  t.pollRetryPauseMs = 10;
  return t;
}

// Plays the server's side of Initialize and OpenSession, in that order: the init message is
// answered with the client's GUID, taken from byte 4 of that message, and the server's own; the
// next fixed-size request gets its session reply. A script calls it straight after Accept, before
// it reads any device request.
void ServeUpToSession(FakeMockServer& s) {
  const Bytes init = s.Read(wire::kInitMessageSize);
  // After a short read there may be no whole GUID at byte 4, so nothing is answered.
  if (init.size() != wire::kInitMessageSize) return;
  s.Write(InitReply(wire::GetGuid(init.data() + 4), kServerId));
  s.Read(wire::kServerRequestSize);
  s.Write(Reply(kServerId, 1, 0, 3));
}

// A device-data reply carrying `frame`.
Bytes DataReply(const Bytes& frame) {
  // The frame's length goes first as four little-endian bytes, so an 8-byte frame starts with 08
  // 00 00 00.
  return Reply(kServerId, 4, 0, 1, Concat(Le32(static_cast<std::uint32_t>(frame.size())), frame));
}

// Drops the 32 bytes that precede a request's payload; the request must be at least that long.
Bytes Payload(const Bytes& request) { return Bytes(request.begin() + 32, request.end()); }

}  // namespace

TEST(SocketChannelConcurrencyTest, OpenTransactAndCloseAMockDevice) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  // Filled on the script's thread and read by the test after script.Join(), so the two threads
  // need no lock for it.
  std::vector<Bytes> requests;
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept()) return;
    ServeUpToSession(s);
    const Bytes record = DeviceRecordBytes(MakeGuid(1), "krn160", 0x5C93, 3);
    requests.push_back(s.ReadRequest());  // open
    s.Write(Reply(kServerId, 2, 0, 9, record));
    requests.push_back(s.ReadRequest());  // text command
    // Command 5 echoed, status 0, the length 2 as four big-endian bytes, then the two bytes that
    // Transact hands over.
    s.Write(DataReply({0x05, 0x00, 0, 0, 0, 2, 0xAA, 0xBB}));
    requests.push_back(s.ReadRequest());  // resource command
    s.Write(DataReply({0x23, 0x00}));
    requests.push_back(s.ReadRequest());
    // The status byte 0x87 comes back unchanged as the result, 135.
    s.Write(DataReply({0x23, 0x87}));  // the device's own status
    requests.push_back(s.ReadRequest());
    // The reply starts with 0x20 where command 5 was sent; Transact gives 131.
    s.Write(DataReply({0x20, 0x00}));  // invalid class
    requests.push_back(s.ReadRequest());
    // The length promises 9 bytes and a single one follows; Transact gives 133.
    s.Write(DataReply({0x05, 0x00, 0, 0, 0, 9, 1}));  // too short
    requests.push_back(s.ReadRequest());              // open again: close first ...
    s.Write(Reply(kServerId, 4, 0, 0));
    requests.push_back(s.ReadRequest());  // ... then open
    s.Write(Reply(kServerId, 2, 0, 9, record));
    requests.push_back(s.ReadRequest());  // close
    s.Write(Reply(kServerId, 4, 0, 0));
  });

  auto client = std::make_shared<sl::TcpMockClient>(server.host(), server.port(), 1, Patient());
  // Held to the end of the test, so the calls below run while this thread owns the mutex.
  std::lock_guard<bexlon::utilities::StoppableMutex> lock(sl::MockClientMutex());
  ASSERT_EQ(client->Initialize(), sl::Success);
  ASSERT_EQ(client->OpenSession(MakeGuid(7)), sl::Success);
  transport::SocketChannel channel(client, kDeviceId);
  ASSERT_TRUE(channel.Open());
  EXPECT_FALSE(channel.IsClosed());

  // The old byte 0x99 must be gone afterwards: Transact replaces the contents of the reply and
  // does not append to them.
  Bytes reply = {0x99};
  EXPECT_EQ(channel.Transact(5, "abc", reply), 0);
  EXPECT_EQ(reply, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(channel.TransactResource(0x23, "ab", {1, 2, 3}), 0);
  EXPECT_EQ(channel.TransactResource(0x23, "ab", {1, 2, 3}), 135);
  EXPECT_EQ(channel.Transact(5, "abc", reply), 131);
  EXPECT_EQ(channel.Transact(5, "abc", reply), 133);
  // Opening a channel that is already open costs two requests, a close and an open; they are
  // requests[6] and requests[7].
  ASSERT_TRUE(channel.Open());
  ASSERT_TRUE(channel.Close());
  EXPECT_TRUE(channel.IsClosed());
  // Closing again succeeds without a request: the script has no answer left, and the count below
  // stays at nine.
  EXPECT_TRUE(channel.Close());
  script.Join();

  // An ASSERT, because the checks below index up to requests[8].
  ASSERT_EQ(requests.size(), 9u);
  sl::Guid id;
  ASSERT_EQ(sl::GetMockUuidFromString(kDeviceId, id), 0);
  const auto idBytes = bexlon::platform::ToWireBytes(id);
  // The little-endian word at byte 24 is 9 in a request that opens the device and 0 in one that
  // closes it.
  EXPECT_EQ(bexlon::utilities::GetLe32(requests[0].data() + 24), 9u);
  EXPECT_EQ(Payload(requests[0]), Bytes(idBytes.begin(), idBytes.end()));
  EXPECT_EQ(Payload(requests[1]), (Bytes{0x05, 0, 0, 0, 3, 'a', 'b', 'c'}));
  // Both lengths, big-endian, come before both bodies: 2 for the name "ab" and 3 for the data,
  // then the name and the data themselves.
  EXPECT_EQ(Payload(requests[2]), (Bytes{0x23, 0, 0, 0, 2, 0, 0, 0, 3, 'a', 'b', 1, 2, 3}));
  EXPECT_EQ(bexlon::utilities::GetLe32(requests[6].data() + 4), 4u);  // close in the device state
  EXPECT_EQ(bexlon::utilities::GetLe32(requests[6].data() + 24), 0u);
  EXPECT_EQ(bexlon::utilities::GetLe32(requests[7].data() + 24), 9u);
  EXPECT_EQ(bexlon::utilities::GetLe32(requests[8].data() + 24), 0u);
}

TEST(SocketChannelConcurrencyTest, FailedExchangeGives130AndRefusedOpenLeavesTheChannelClosed) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept()) return;
    ServeUpToSession(s);
    s.ReadRequest();
    s.Write(Reply(kServerId, 2, 17, 9));  // unknown device
    s.ReadRequest();
    // A record of the right size is enough for Open to succeed, even when all its bytes are zero.
    s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
    s.ReadRequest();  // device data: the server goes away
    // The request has been read but gets no reply; the lost connection makes Transact return 130
    // and leaves the reply empty.
    s.CloseConnection();
  });
  auto client = std::make_shared<sl::TcpMockClient>(server.host(), server.port(), 1, Patient());
  ASSERT_EQ(client->Initialize(), sl::Success);
  ASSERT_EQ(client->OpenSession(MakeGuid(7)), sl::Success);
  transport::SocketChannel channel(client, kDeviceId);
  EXPECT_FALSE(channel.Open());
  EXPECT_TRUE(channel.IsClosed());
  // The refusal does not spoil the session: the same channel can try again and succeed.
  ASSERT_TRUE(channel.Open());
  Bytes reply;
  EXPECT_EQ(channel.Transact(1, "rt60", reply), 130);
  EXPECT_TRUE(reply.empty());
}
