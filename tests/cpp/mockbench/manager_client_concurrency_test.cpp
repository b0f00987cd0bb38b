// The manager role against a scripted server thread: the exact requests it
// builds and how it reads replies that come in pieces, stop short or answer
// another command.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../utilities/socket_fake_server.h"
#include "Utilities/ByteOrder.h"
#include "mockbench/ManagerClient.h"

namespace {

using bexlon::mockbench::Guid;
using bexlon::mockbench::ManagerClient;
using bexlon::mockbench::MockSessionRecord;
using bexlon::test::Concat;
using bexlon::test::DeviceRecordBytes;
using bexlon::test::FakeMockServer;
using bexlon::test::InitReply;
using bexlon::test::Le32;
using bexlon::test::MakeGuid;
using bexlon::test::Reply;
using bexlon::test::ScriptedServer;
namespace sl = bexlon::utilities::socket_library;
namespace wire = sl::wire;
using Bytes = std::vector<std::uint8_t>;

// Waits for every reply that comes, however late a busy machine lets the
// fake server send it.
sl::TcpMockClient::Timeouts Ample() {
  sl::TcpMockClient::Timeouts t;
  t.replyWaitMs = 30000;
  t.deviceDataWaitMs = 60000;  // the manager must not use this one
  t.pollRetryPauseMs = 10;
  t.exchangeLimitMs = 30000;
  return t;
}

// For a request whose reply never comes whole.
sl::TcpMockClient::Timeouts Short() {
  sl::TcpMockClient::Timeouts t = Ample();
  t.replyWaitMs = 1000;
  return t;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes IdBytes(const Guid& id) {
  Bytes out(wire::kGuidSize);
  wire::PutGuid(out.data(), id);
  return out;
}
Bytes Payload(const Bytes& request) {
  return request.size() < wire::kHeaderSize ? Bytes{}
                                            : Bytes(request.begin() + wire::kHeaderSize, request.end());
}

TEST(ManagerClientExchanges, RequestsAndReplyReadingFollowTheManagerRole) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  const Guid serverId = MakeGuid(200), token = MakeGuid(50), first = MakeGuid(60), second = MakeGuid(70),
             device = MakeGuid(80);
  std::vector<Bytes> requests;
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept()) return;
    const Bytes init = s.Read(wire::kInitMessageSize);
    requests.push_back(init);
    if (init.size() != wire::kInitMessageSize) return;
    s.Write(InitReply(wire::GetGuid(init.data() + 4), serverId));

    requests.push_back(s.Read(wire::kServerRequestSize));  // list sessions: none
    s.Write(Reply(serverId, 1, 0, 0, Le32(0)));
    requests.push_back(s.Read(wire::kServerRequestSize));  // list sessions: two, in two pieces
    const Bytes list =
        Reply(serverId, 1, 0, 0,
              Concat(Concat(Concat(Le32(2), IdBytes(first)), Le32(7)), Concat(IdBytes(second), Le32(9))));
    s.Write(Bytes(list.begin(), list.begin() + 50));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    s.Write(Bytes(list.begin() + 50, list.end()));
    requests.push_back(s.Read(wire::kServerRequestSize));  // create session
    s.Write(Reply(serverId, 1, 0, 1, IdBytes(token)));
    requests.push_back(s.Read(wire::kServerRequestSize));  // delete session: refused
    s.Write(Reply(serverId, 1, 12, 2));
    requests.push_back(s.Read(wire::kServerRequestSize));  // open session
    s.Write(Reply(serverId, 1, 0, 3));

    requests.push_back(s.ReadRequest());  // create device, manufacturing
    s.Write(Reply(serverId, 2, 0, 3, IdBytes(device)));
    requests.push_back(s.ReadRequest());  // create device with a version
    s.Write(Reply(serverId, 2, 0, 2, IdBytes(device)));
    requests.push_back(s.ReadRequest());  // document form: answered for another command
    s.Write(Reply(serverId, 2, 0, 5, IdBytes(first)));
    requests.push_back(s.ReadRequest());  // plug: the reply stops short
    const Bytes plugged = Reply(serverId, 2, 0, 6);
    s.Write(Bytes(plugged.begin(), plugged.begin() + 20));
    requests.push_back(s.ReadRequest());  // unplug
    s.Write(Reply(serverId, 2, 0, 7));
    requests.push_back(s.ReadRequest());  // delete device
    s.Write(Reply(serverId, 2, 0, 5));
    requests.push_back(s.ReadRequest());  // open device: 212 bytes, then the last one
    const Bytes opened = Reply(serverId, 2, 0, 8, DeviceRecordBytes(device, "krn160", 0x5C93, 3));
    s.Write(Bytes(opened.begin(), opened.end() - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    s.Write(Bytes(opened.end() - 1, opened.end()));
    requests.push_back(s.ReadRequest());  // device data, empty reply data
    s.Write(Reply(serverId, 3, 0, 1, Le32(0)));
    requests.push_back(s.ReadRequest());  // device data: never answered
    requests.push_back(s.ReadRequest());  // close device
    s.Write(Reply(serverId, 3, 0, 0));
    requests.push_back(s.ReadRequest());  // close session
    s.Write(Reply(serverId, 2, 0, 0));
  });

  ManagerClient client(server.host(), server.port(), Ample());
  ASSERT_EQ(client.Initialize(), 0);

  // An empty list leaves the caller's vector as it was; records are appended.
  std::vector<MockSessionRecord> sessions(1);
  ASSERT_EQ(client.ListSessions(sessions), 0);
  EXPECT_EQ(sessions.size(), 1u);
  ASSERT_EQ(client.ListSessions(sessions), 0);
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[1].token, first);
  EXPECT_EQ(sessions[2].token, second);
  EXPECT_EQ(sessions[2].info, 9u);

  Guid created;
  ASSERT_EQ(client.CreateSession(created), 0);
  EXPECT_EQ(created, token);
  EXPECT_EQ(client.DeleteSession(token), sl::TokenNotFound);
  EXPECT_EQ(client.protocol().state(), 1u) << "a refusal leaves the state";
  ASSERT_EQ(client.OpenSession(token), 0);

  Guid id;
  ASSERT_EQ(client.CreateDevice("krn160", id, true, ""), 0);
  EXPECT_EQ(id, device);
  Guid untouched = MakeGuid(1);
  ASSERT_EQ(client.CreateDevice("krn160", untouched, false, "1.2.3"), 0);
  untouched = MakeGuid(1);
  EXPECT_EQ(client.CreateDevice(Text("{}"), untouched), 19) << "echo of another session command";
  EXPECT_EQ(untouched, MakeGuid(1)) << "outputs are filled only on success";
  client.SetTimeoutsForTesting(Short());
  EXPECT_EQ(client.Plug(device), sl::ReceiveFailed);
  client.SetTimeoutsForTesting(Ample());
  EXPECT_EQ(client.Unplug(device), 0);
  EXPECT_EQ(client.DeleteDevice(device), 0);

  sl::MockDeviceRecord record;
  ASSERT_EQ(client.OpenDevice(device, record), 0);
  EXPECT_EQ(client.protocol().state(), 3u);
  EXPECT_EQ(record.DeviceId(), device);
  Bytes reply = {0xAA};
  ASSERT_EQ(client.SendDeviceData({0x61, 0, 0, 0, 0}, reply), 0);
  EXPECT_EQ(reply, Bytes{0xAA}) << "length 0 adds nothing";
  // A device-data read waits as long as any other manager read, not the
  // device client's longer wait.
  client.SetTimeoutsForTesting(Short());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.SendDeviceData({0x61, 0, 0, 0, 0}, reply), sl::ReceiveFailed);
  // Far below the device client's wait, and below the 30 s that bound a
  // whole reply, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  client.SetTimeoutsForTesting(Ample());
  ASSERT_EQ(client.CloseDevice(), 0);
  ASSERT_EQ(client.CloseSession(), 0);
  EXPECT_EQ(client.protocol().state(), 1u);
  script.Join();

  ASSERT_EQ(requests.size(), 17u);
  const auto clientId = wire::GetGuid(requests[0].data() + 4);
  // Server-level requests: 44 bytes, state 1, the command and the GUID.
  const struct {
    std::size_t index;
    std::uint32_t command;
    Guid argument;
  } serverLevel[] = {{1, 0, Guid{}}, {2, 0, Guid{}}, {3, 1, Guid{}}, {4, 2, token}, {5, 3, token}};
  for (const auto& r : serverLevel) {
    SCOPED_TRACE(r.index);
    const Bytes& bytes = requests[r.index];
    ASSERT_EQ(bytes.size(), wire::kServerRequestSize);
    EXPECT_EQ(bexlon::utilities::GetLe32(bytes.data()), wire::kManagerRequestMagic);
    EXPECT_EQ(bexlon::utilities::GetLe32(bytes.data() + 4), 1u);
    EXPECT_EQ(wire::GetGuid(bytes.data() + 8), clientId);
    EXPECT_EQ(bexlon::utilities::GetLe32(bytes.data() + 24), r.command);
    EXPECT_EQ(wire::GetGuid(bytes.data() + 28), r.argument);
  }
  // Session- and device-level requests: state, command, exact payload.
  Bytes manufacturing = Text("krn160");
  manufacturing.push_back(0);
  Bytes versioned = Text("krn160\\1.2.3");
  versioned.push_back(0);
  const struct {
    std::size_t index;
    std::uint32_t state;
    std::uint32_t command;
    Bytes payload;
  } framed[] = {
      {6, 2, 3, manufacturing},
      {7, 2, 2, versioned},
      {8, 2, 4, Text("{}")},
      {9, 2, 6, IdBytes(device)},
      {10, 2, 7, IdBytes(device)},
      {11, 2, 5, IdBytes(device)},
      {12, 2, 8, IdBytes(device)},
      {13, 3, 1, {0x61, 0, 0, 0, 0}},
      {15, 3, 0, {}},
      {16, 2, 0, {}},
  };
  for (const auto& r : framed) {
    SCOPED_TRACE(r.index);
    const Bytes& bytes = requests[r.index];
    ASSERT_GE(bytes.size(), wire::kHeaderSize);
    EXPECT_EQ(bexlon::utilities::GetLe32(bytes.data()), wire::kManagerRequestMagic);
    EXPECT_EQ(bexlon::utilities::GetLe32(bytes.data() + 4), r.state);
    EXPECT_EQ(wire::GetGuid(bytes.data() + 8), clientId);
    EXPECT_EQ(bexlon::utilities::GetLe32(bytes.data() + 24), r.command);
    EXPECT_EQ(bexlon::utilities::GetLe32(bytes.data() + 28), r.payload.size());
    EXPECT_EQ(Payload(bytes), r.payload);
  }
}

}  // namespace
