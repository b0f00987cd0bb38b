// TcpMockClient against a scripted fake server on the loopback address. The
// server runs on its own thread, so these tests live in the concurrency suite.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "SocketSeams.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/MockGuid.h"
#include "Utilities/socket_library/SocketSystem.h"
#include "Utilities/socket_library/TcpMockClient.h"
#include "socket_fake_server.h"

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
using Clock = std::chrono::steady_clock;

namespace {

// Waits long enough for every reply that comes, however late a busy machine
// lets the fake server send it: a test makes its answered requests with
// these and switches to short ones (SetTimeoutsForTesting) for the request
// whose reply never comes, or has its waits end where its fake server stops
// sending (bexlon::test::ReadWaitsEndOnCue); kPatientMs bounds that server's
// own waits.
sl::TcpMockClient::Timeouts Ample() {
  sl::TcpMockClient::Timeouts t;
  t.pollRetryPauseMs = 10;
  t.replyWaitMs = 30000;
  t.deviceDataWaitMs = 30000;
  // The waits above are as long as any late reply takes; a cue ends them.
  t.lateReplyWaitMs = 0;
  return t;
}

// Short waits, for the request whose reply never comes: no wait for a late
// reply either.
sl::TcpMockClient::Timeouts Fast() {
  sl::TcpMockClient::Timeouts t;
  t.replyWaitMs = 100;
  t.deviceDataWaitMs = 250;
  t.lateReplyWaitMs = 0;
  t.pollRetryPauseMs = 10;
  t.connectTimeoutMs = 2000;
  t.exchangeLimitMs = 5000;
  return t;
}

constexpr int kPatientMs = 30000;

const wire::Guid kServerId = MakeGuid(200);
const wire::Guid kToken = MakeGuid(50);

// Init and open-session exchanges; returns the client id the client sent.
wire::Guid ServeUpToSession(FakeMockServer& s) {
  const Bytes init = s.Read(wire::kInitMessageSize, kPatientMs);
  if (init.size() != wire::kInitMessageSize) return {};
  const wire::Guid clientId = wire::GetGuid(init.data() + 4);
  s.Write(InitReply(clientId, kServerId));
  if (s.Read(wire::kServerRequestSize, kPatientMs).size() != wire::kServerRequestSize) return {};
  s.Write(Reply(kServerId, 1, 0, 3));
  return clientId;
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The calling thread's time so far as the kernel's scheduler counts it: on a
// processor, and runnable but waiting for one. The rest of the wall-clock
// time between two readings the thread slept.
struct ThreadTime {
  Clock::time_point at;
  long long runningNs = 0;
  long long queuedNs = 0;
};

bool ReadThreadTime(ThreadTime& out) {
  std::ifstream stat("/proc/thread-self/schedstat");
  out.at = Clock::now();
  return static_cast<bool>(stat >> out.runningNs >> out.queuedNs);
}

long long SleptMs(const ThreadTime& from, const ThreadTime& to) {
  const long long wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(to.at - from.at).count();
  return (wallNs - (to.runningNs - from.runningNs) - (to.queuedNs - from.queuedNs)) / 1000000;
}

}  // namespace

TEST(SocketClientConcurrencyTest, DeviceClientSessionFromInitToDeviceData) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  std::vector<Bytes> requests;
  const Bytes deviceReply = {0x01, 0x00, 0, 0, 0, 2, 0xAA, 0xBB};
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept()) return;
    const Bytes init = s.Read(wire::kInitMessageSize);
    requests.push_back(init);
    s.Write(InitReply(wire::GetGuid(init.data() + 4), kServerId));
    requests.push_back(s.Read(wire::kServerRequestSize));
    s.Write(Reply(kServerId, 1, 0, 3));

    requests.push_back(s.ReadRequest());
    Bytes records;
    for (std::uint8_t i = 0; i < 3; ++i) {
      records =
          Concat(records, DeviceRecordBytes(MakeGuid(i), i == 2 ? "generic-uvc" : "krn160", 0x5C93 + i, i));
    }
    const Bytes list = Reply(kServerId, 2, 0, 1, Concat(Le32(3), records));
    s.Write(Bytes(list.begin(), list.begin() + 300));  // two TCP pieces
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    s.Write(Bytes(list.begin() + 300, list.end()));

    requests.push_back(s.ReadRequest());
    s.Write(Reply(kServerId, 2, 0, 9, DeviceRecordBytes(MakeGuid(2), "generic-uvc", 0x1234, 0x0010)));
    requests.push_back(s.ReadRequest());
    s.Write(Reply(kServerId, 4, 0, 1, Concat(Le32(8), deviceReply)));
    requests.push_back(s.ReadRequest());
    s.Write(Reply(kServerId, 4, 0, 1, Le32(0)));
    requests.push_back(s.ReadRequest());
    s.Write(Reply(kServerId, 4, 0, 0));
  });

  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  ASSERT_TRUE(client.IsConnected());
  ASSERT_EQ(client.Initialize(), sl::Success);
  EXPECT_EQ(client.protocol().state(), 1u);
  EXPECT_TRUE(sl::GuidEquals(client.protocol().serverId(), kServerId));
  ASSERT_EQ(client.OpenSession(kToken), sl::Success);
  EXPECT_EQ(client.protocol().state(), 2u);

  std::vector<sl::MockDeviceRecord> devices(1);  // kept: ListDevices appends
  ASSERT_EQ(client.ListDevices(devices), sl::Success);
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_TRUE(sl::GuidEquals(devices[1].DeviceId(), MakeGuid(0)));
  EXPECT_EQ(devices[1].ProductType(), "krn160");
  EXPECT_EQ(devices[3].ProductType(), "generic-uvc");
  EXPECT_EQ(devices[3].VendorId(), 0x5C95);
  EXPECT_EQ(devices[3].bytes[176], 0x5A);

  sl::MockDeviceRecord opened;
  ASSERT_EQ(client.OpenDevice(MakeGuid(2), opened), sl::Success);
  EXPECT_EQ(client.protocol().state(), 4u);
  EXPECT_EQ(opened.VendorId(), 0x1234);
  EXPECT_EQ(opened.ProductId(), 0x0010);

  const Bytes request = {0x04, 0, 0, 0, 1, 'x'};
  Bytes reply = {0x77};
  ASSERT_EQ(client.SendDeviceData(request, reply), sl::Success);
  EXPECT_EQ(reply, Concat({0x77}, deviceReply));
  Bytes unchanged = {1, 2};
  ASSERT_EQ(client.SendDeviceData(request, unchanged), sl::Success);
  EXPECT_EQ(unchanged, (Bytes{1, 2}));
  ASSERT_EQ(client.CloseDevice(), sl::Success);
  EXPECT_EQ(client.protocol().state(), 2u);
  script.Join();

  ASSERT_EQ(requests.size(), 7u);
  const auto token = bexlon::platform::ToWireBytes(kToken);
  EXPECT_EQ(Bytes(requests[1].begin() + 28, requests[1].end()), Bytes(token.begin(), token.end()));
  EXPECT_EQ(requests[2].size(), 32u);
  EXPECT_EQ(bexlon::utilities::GetLe32(requests[3].data() + 24),
            9u);  // open device in the device-client role
  EXPECT_EQ(Bytes(requests[4].begin() + 32, requests[4].end()), request);
  EXPECT_EQ(bexlon::utilities::GetLe32(requests[4].data() + 4), 4u);
  EXPECT_EQ(bexlon::utilities::GetLe32(requests[6].data() + 24), 0u);
}

TEST(SocketClientConcurrencyTest, SilentServerGivesReceiveFailedAfterOneWait) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [](FakeMockServer& s) {
    if (!s.Accept()) return;
    s.Read(wire::kInitMessageSize);  // never answered
    s.Read(1, 20000);                // until the client goes away
  });
  std::ostringstream log;
  {
    sl::TcpMockClient client(server.host(), server.port(), 1, Fast());
    client.SetLogStream(log, true);
    const auto start = Clock::now();
    EXPECT_EQ(client.Initialize(), sl::ReceiveFailed);
    const auto elapsed = MsSince(start);
    EXPECT_GE(elapsed, 90);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(client.protocol().state(), 0u);
    EXPECT_NE(log.str().find("Poll timeout\n"), std::string::npos);

    std::ostringstream muted;
    client.SetLogStream(muted, false);
    EXPECT_EQ(client.Initialize(), sl::ReceiveFailed);
    EXPECT_TRUE(muted.str().empty());
  }
  EXPECT_EQ(sl::TcpMockClient::Timeouts{}.replyWaitMs, 300);
  EXPECT_EQ(sl::TcpMockClient::Timeouts{}.deviceDataWaitMs, 800);
}

TEST(SocketClientConcurrencyTest, DeviceDataWaitsItsOwnBound) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [](FakeMockServer& s) {
    if (!s.Accept()) return;
    ServeUpToSession(s);
    s.ReadRequest();
    s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
    s.ReadRequest();  // device data, never answered
    s.Read(1, 20000);
  });
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  ASSERT_EQ(client.Initialize(), sl::Success);
  ASSERT_EQ(client.OpenSession(kToken), sl::Success);
  sl::MockDeviceRecord record;
  ASSERT_EQ(client.OpenDevice(MakeGuid(1), record), sl::Success);
  client.SetTimeoutsForTesting(Fast());
  Bytes reply;
  const auto start = Clock::now();
  EXPECT_EQ(client.SendDeviceData({1, 0, 0, 0, 1, 'a'}, reply), sl::ReceiveFailed);
  EXPECT_GE(MsSince(start), 240);
  EXPECT_EQ(client.protocol().state(), 4u);
}

TEST(SocketClientConcurrencyTest, ServerHangingUpMidReplyIsReachedAgainOnTheNextRequest) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  wire::Guid firstClient;
  Bytes retried;
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept()) return;
    firstClient = ServeUpToSession(s);
    s.ReadRequest();
    const Bytes list =
        Reply(kServerId, 2, 0, 1, Concat(Le32(1), DeviceRecordBytes(MakeGuid(1), "krn120", 1, 2)));
    s.Write(Bytes(list.begin(), list.begin() + 40));
    s.CloseConnection();
    if (!s.Accept()) return;  // the server is back
    retried = s.ReadRequest();
    s.Write(list);
  });
  std::ostringstream log;
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  client.SetLogStream(log, true);
  ASSERT_EQ(client.Initialize(), sl::Success);
  ASSERT_EQ(client.OpenSession(kToken), sl::Success);
  std::vector<sl::MockDeviceRecord> devices;
  EXPECT_EQ(client.ListDevices(devices), sl::ReceiveFailed);
  EXPECT_TRUE(devices.empty());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_NE(log.str().find("socket: "), std::string::npos);
  EXPECT_NE(log.str().find(" hung up\nStopping client...\nClient stopped.\n"), std::string::npos)
      << log.str();

  ASSERT_EQ(client.ListDevices(devices), sl::Success);  // reconnects, protocol state kept
  EXPECT_TRUE(client.IsConnected());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].ProductType(), "krn120");
  script.Join();
  ASSERT_EQ(retried.size(), 32u);
  EXPECT_EQ(bexlon::utilities::GetLe32(retried.data() + 4), 2u);
  EXPECT_TRUE(sl::GuidEquals(wire::GetGuid(retried.data() + 8), firstClient));
}

TEST(SocketClientConcurrencyTest, ReplyToAnotherCommandIsRefusedAndALateReplyIsNotTakenForTheNext) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  std::promise<void> gaveUp;  // the client gave up on its device list
  const std::shared_future<void> clientGaveUp = gaveUp.get_future().share();
  std::promise<void> written;  // the late reply is in the client's socket
  std::future<void> lateReplyWritten = written.get_future();
  ScriptedServer script(server, [clientGaveUp, &written](FakeMockServer& s) {
    if (!s.Accept()) return;
    ServeUpToSession(s);
    s.ReadRequest();                              // open device (9) ...
    s.Write(Reply(kServerId, 2, 0, 1, Le32(0)));  // ... answered as a device list
    s.ReadRequest();                              // list devices ...
    clientGaveUp.wait_for(std::chrono::seconds(30));
    s.Write(Reply(kServerId, 2, 0, 1, Le32(0)));  // ... answered after the client gave up
    written.set_value();
    s.ReadRequest();
    s.Write(Reply(kServerId, 2, 0, 1, Concat(Le32(1), DeviceRecordBytes(MakeGuid(3), "krn150", 1, 1))));
  });
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  ASSERT_EQ(client.Initialize(), sl::Success);
  ASSERT_EQ(client.OpenSession(kToken), sl::Success);
  sl::MockDeviceRecord record;
  const std::int32_t code = client.OpenDevice(MakeGuid(3), record);
  EXPECT_EQ(code, sl::RepliedCmdMismatch);
  EXPECT_EQ(sl::GetClientErrorName(code), "Error: RepliedCmdMismatch");
  EXPECT_EQ(client.protocol().state(), 2u);

  std::vector<sl::MockDeviceRecord> devices;
  client.SetTimeoutsForTesting(Fast());
  EXPECT_EQ(client.ListDevices(devices), sl::ReceiveFailed);
  gaveUp.set_value();
  // The late reply is waiting now.
  ASSERT_EQ(lateReplyWritten.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  client.SetTimeoutsForTesting(Ample());
  ASSERT_EQ(client.ListDevices(devices), sl::Success);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].ProductType(), "krn150");
}

// A server that stalled answers the requests the client gave up on once it
// goes on, in order: each late reply is skipped whole, however long (here
// far more than the stale bytes read before a request) and however short
// (a refusal, with the next reply right behind it), whether it began in
// time or comes while the next request waits, and the next request gets its
// own answer. A late reply longer than any reply can be cannot be skipped,
// nor can bytes that no request asked for: the client closes the
// connection, and the next request goes out on a new one, so that none of
// those bytes is read as another reply. The client gives up where the
// server stops sending, whatever the time.
TEST(SocketClientConcurrencyTest, LateRepliesAreSkippedWholeAndTheNextRequestGetsItsAnswer) {
  constexpr std::uint32_t kLong = 300000;
  const Bytes longReply = Reply(kServerId, 4, 0, 1, Concat(Le32(kLong), Bytes(kLong, 0xAB)));
  const Bytes refusal = Reply(kServerId, 4, 17, 1);
  const Bytes tooLong = Reply(kServerId, 4, 0, 1, Concat(Le32(0xFFFFFFF0u), Bytes(100, 0xAB)));
  // Longer than any reply can be and sent whole: its first 4096 bytes, then
  // the rest of its data.
  constexpr std::uint32_t kOverBound = 64u * 1024u * 1024u + 4096u;
  constexpr std::size_t kFirstData = 4096 - wire::kCountedDataOffset;
  const Bytes tooLongWhole = Reply(kServerId, 4, 0, 1, Concat(Le32(kOverBound), Bytes(kFirstData, 0xAB)));
  const Bytes refusalThenStray = Concat(refusal, Bytes(50, 0xEE));
  struct Case {
    const char* what;
    const Bytes& lateReply;
    int late;                    // requests given up on
    std::size_t inTime;          // bytes of the first late reply sent before the client gave up
    bool afterNext;              // the late replies come after the next request was sent, with its answer
    bool newConnection;          // the next request is answered on a new connection
    std::uint64_t moreData = 0;  // bytes of data that go on the late reply, sent behind it
  };
  const std::vector<Case> cases = {
      {"one, all of it late", longReply, 1, 0, false, false},
      {"one begun in time with part of its header", longReply, 1, 20, false, false},
      {"one begun in time with its header and part of its data", longReply, 1, 5000, false, false},
      {"two, coming while the next request waits", longReply, 2, 5000, true, false},
      {"one refused, its header alone", refusal, 1, 0, true, false},
      {"one longer than any reply", tooLong, 1, 0, false, true},
      {"longer than any reply, sent whole", tooLongWhole, 1, 0, false, true, kOverBound - kFirstData},
      {"one refused, then bytes of no reply", refusalThenStray, 1, 0, false, true},
  };
  const Bytes answer = {9, 8, 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    std::promise<void> givenUp;
    std::promise<void> owedSent;
    // What the server sends, made before the client starts.
    const auto split = c.lateReply.begin() + static_cast<std::ptrdiff_t>(c.inTime);
    const Bytes inTime(c.lateReply.begin(), split);
    Bytes owed(split, c.lateReply.end());
    for (int i = 1; i < c.late; ++i) owed = Concat(owed, c.lateReply);
    const Bytes answered = Reply(kServerId, 4, 0, 1, Concat(Le32(3), answer));
    const Bytes owedThenReply = c.afterNext ? Concat(owed, answered) : Bytes();
    bexlon::test::ReadWaitsEndOnCue waits;
    ScriptedServer script(server, [&, gaveUp = givenUp.get_future().share()](FakeMockServer& s) {
      if (!s.Accept(kPatientMs)) return;
      ServeUpToSession(s);
      s.ReadRequest(kPatientMs);
      s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
      for (int i = 0; i < c.late; ++i) {
        s.ReadRequest(kPatientMs);
        if (i == 0) s.Write(inTime);
        // The client reads what came in time, then gives up.
        s.WaitUntilDelivered();
        waits.Cue();
      }
      gaveUp.wait_for(std::chrono::seconds(30));
      if (c.newConnection) {
        // The client reads the head and closes the connection, taking no
        // more of it; the next request comes on a new one. The head is small
        // enough for any socket buffer, so that writing it never waits for
        // the client to read.
        const std::size_t head = std::min<std::size_t>(owed.size(), 4096);
        s.Write(owed.data(), head);
        owedSent.set_value();
        s.Write(owed.data() + head, owed.size() - head);
        const Bytes piece(65536, 0xAB);
        for (std::uint64_t left = c.moreData; left != 0;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
          if (!s.Write(piece.data(), n)) break;
          left -= n;
        }
        if (!s.Read(1, kPatientMs).empty() || !s.Accept(kPatientMs)) return;
        s.ReadRequest(kPatientMs);
        s.Write(answered);
      } else if (!c.afterNext) {
        s.Write(owed);
        owedSent.set_value();
        s.ReadRequest(kPatientMs);
        s.Write(answered);
      } else {
        owedSent.set_value();
        s.ReadRequest(kPatientMs);
        s.Write(owedThenReply);
      }
      s.Read(1, kPatientMs);  // until the client goes away
    });
    sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
    ASSERT_EQ(client.Initialize(), sl::Success);
    ASSERT_EQ(client.OpenSession(kToken), sl::Success);
    sl::MockDeviceRecord record;
    ASSERT_EQ(client.OpenDevice(MakeGuid(1), record), sl::Success);
    Bytes reply;
    for (int i = 0; i < c.late; ++i) {
      EXPECT_EQ(client.SendDeviceData({1, 0, 0, 0, 1, 'a'}, reply), sl::ReceiveFailed);
    }
    EXPECT_EQ(client.LateReplies(), static_cast<std::size_t>(c.late));
    givenUp.set_value();
    ASSERT_EQ(owedSent.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(client.SendDeviceData({1, 0, 0, 0, 1, 'a'}, reply), sl::Success);
    EXPECT_EQ(reply, answer);
    EXPECT_EQ(client.LateReplies(), 0u);
    EXPECT_TRUE(client.IsConnected());
  }
}

// A server that never sends one reply, and answers every later request of
// the same kind, looks at first like one that is late with it: the next
// reply to come is skipped as the owed one. When that request's own wait
// then ends with nothing more, the skipped reply may well have been its
// own, so the client replaces the connection: the request without a reply
// and the one after it fail, every later one gets its own answer, also
// after a pause, and none another request's. A server that is only late
// sends the owed reply and then the next request's, which gets its answer
// on the same connection; where that answer is cut off in its wait, its
// first bytes show the skipped reply was the late one: that request fails,
// and the connection stays.
TEST(SocketClientConcurrencyTest, AReplyThatNeverComesCostsTwoRequestsAndThenTheConnection) {
  struct Case {
    const char* what;
    bool lost;            // the first reply never comes; else it comes with the next one's
    std::size_t cut;      // bytes of the next one's own reply sent in its wait (0: all)
    std::size_t failing;  // requests after the first that fail
    int connections;
  };
  const Case cases[] = {
      {"a reply lost", true, 0, 1, 2},
      {"a reply late", false, 0, 0, 1},
      {"a reply late, the next one's own cut off", false, wire::kCountedDataOffset - 2, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    std::promise<void> givenUp;
    std::atomic<bool> done{false};
    int connections = 0;
    bexlon::test::ReadWaitsEndOnCue waits;
    ScriptedServer script(server, [&, gaveUp = givenUp.get_future().share()](FakeMockServer& s) {
      if (!s.Accept(kPatientMs)) return;
      ++connections;
      ServeUpToSession(s);
      s.ReadRequest(kPatientMs);
      s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
      // Each answer carries the last byte of its request.
      const auto answer = [](const Bytes& request) {
        return Reply(kServerId, 4, 0, 1, Concat(Le32(1), Bytes{request.back()}));
      };
      const Bytes first = s.ReadRequest(kPatientMs);
      if (first.size() <= wire::kHeaderSize) return;
      waits.Cue();  // the client gives up on it
      gaveUp.wait_for(std::chrono::seconds(30));
      Bytes owed = c.lost ? Bytes() : answer(first);
      for (bool next = true;; next = false) {
        const Bytes request = s.ReadRequest(kPatientMs);
        if (request.size() <= wire::kHeaderSize) {
          // The client closed the connection: it comes again on a new one,
          // whose requests go on where the old one's ended.
          if (done || !s.PeerClosed() || !s.Accept(kPatientMs)) return;
          ++connections;
          owed.clear();
          continue;
        }
        const Bytes own = answer(request);
        const auto now = own.begin() + static_cast<std::ptrdiff_t>(next && c.cut != 0 ? c.cut : own.size());
        s.Write(Concat(std::exchange(owed, Bytes(now, own.end())), Bytes(own.begin(), now)));
        if (next && (c.lost || c.cut != 0)) {
          // Nothing more comes of what the client waits for: it gives up.
          s.WaitUntilDelivered();
          waits.Cue();
        }
      }
    });
    sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
    ASSERT_EQ(client.Initialize(), sl::Success);
    ASSERT_EQ(client.OpenSession(kToken), sl::Success);
    sl::MockDeviceRecord record;
    ASSERT_EQ(client.OpenDevice(MakeGuid(1), record), sl::Success);
    Bytes reply;
    EXPECT_EQ(client.SendDeviceData({1, 0, 0, 0, 1, 0}, reply), sl::ReceiveFailed);
    givenUp.set_value();
    std::vector<std::int32_t> codes;
    std::vector<Bytes> replies;
    for (std::uint8_t i = 1; i <= 7; ++i) {
      // After a pause too: nothing the server sends meanwhile puts a client
      // that took each reply for the one before it back in step.
      if (i == 7) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      reply.clear();
      codes.push_back(client.SendDeviceData({1, 0, 0, 0, 1, i}, reply));
      replies.push_back(reply);
    }
    for (std::size_t i = 0; i < codes.size(); ++i) {
      SCOPED_TRACE(i + 1);
      if (i < c.failing) {
        EXPECT_EQ(codes[i], sl::ReceiveFailed);
        continue;
      }
      EXPECT_EQ(codes[i], sl::Success);
      EXPECT_EQ(replies[i], (Bytes{static_cast<std::uint8_t>(i + 1)}));
    }
    EXPECT_EQ(client.LateReplies(), 0u);
    done = true;
    client.Stop();
    script.Join();
    EXPECT_EQ(connections, c.connections);
  }
}

// A whole reply with bytes right behind it in the same read is the answer to
// its request, but the server is out of step: the client closes the
// connection, and the next request is answered on a new one instead of
// reading those bytes as its reply.
TEST(SocketClientConcurrencyTest, BytesBehindAWholeReplyCloseTheConnection) {
  const Bytes answer = {9, 8, 7};
  const Bytes next = {4, 5};
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept()) return;
    ServeUpToSession(s);
    s.ReadRequest();
    s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
    s.ReadRequest();
    // The stray bytes begin a reply to the next request.
    const Bytes stray = Reply(kServerId, 4, 0, 1, Concat(Le32(3), Bytes{6, 6, 6}));
    s.Write(
        Concat(Reply(kServerId, 4, 0, 1, Concat(Le32(3), answer)), Bytes(stray.begin(), stray.begin() + 20)));
    // The next request is answered only on a new connection.
    if (!s.Read(1).empty() || !s.Accept()) return;
    s.ReadRequest();
    s.Write(Reply(kServerId, 4, 0, 1, Concat(Le32(2), next)));
    s.Read(1, 20000);
  });
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  ASSERT_EQ(client.Initialize(), sl::Success);
  ASSERT_EQ(client.OpenSession(kToken), sl::Success);
  sl::MockDeviceRecord record;
  ASSERT_EQ(client.OpenDevice(MakeGuid(1), record), sl::Success);
  Bytes reply;
  ASSERT_EQ(client.SendDeviceData({1, 0, 0, 0, 1, 'a'}, reply), sl::Success);
  EXPECT_EQ(reply, answer);
  EXPECT_FALSE(client.IsConnected());
  Bytes second;
  ASSERT_EQ(client.SendDeviceData({1, 0, 0, 0, 1, 'a'}, second), sl::Success);
  EXPECT_EQ(second, next);
}

// A server that answers none of the requests keeps them all owed on its
// connection, up to the client's bound: one more and the client closes that
// connection, and its next request goes out on a new one and is answered
// there.
TEST(SocketClientConcurrencyTest, AConnectionThatWouldOweTooManyRepliesIsReplaced) {
  constexpr std::size_t kMax = sl::TcpMockClient::kMaxLateReplies;
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  std::size_t unanswered = 0;
  Bytes onTheNewConnection;
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept()) return;
    ServeUpToSession(s);
    s.ReadRequest();
    s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
    while (s.ReadRequest().size() > wire::kHeaderSize) ++unanswered;  // until the client goes away
    if (!s.Accept()) return;
    onTheNewConnection = s.ReadRequest();
    s.Write(Reply(kServerId, 4, 0, 0));
  });
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  ASSERT_EQ(client.Initialize(), sl::Success);
  ASSERT_EQ(client.OpenSession(kToken), sl::Success);
  sl::MockDeviceRecord record;
  ASSERT_EQ(client.OpenDevice(MakeGuid(1), record), sl::Success);
  sl::TcpMockClient::Timeouts timeouts = Ample();
  timeouts.deviceDataWaitMs = 0;  // each device request is given up on at once
  client.SetTimeoutsForTesting(timeouts);
  Bytes reply;
  for (std::size_t i = 0; i < kMax; ++i) {
    ASSERT_EQ(client.SendDeviceData({1, 0, 0, 0, 1, 'a'}, reply), sl::ReceiveFailed);
  }
  EXPECT_EQ(client.LateReplies(), kMax);
  EXPECT_TRUE(client.IsConnected());

  EXPECT_EQ(client.SendDeviceData({1, 0, 0, 0, 1, 'a'}, reply), sl::ReceiveFailed);
  EXPECT_EQ(client.LateReplies(), 0u);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.CloseDevice(), sl::Success);
  EXPECT_TRUE(client.IsConnected());
  script.Join();
  EXPECT_EQ(unanswered, kMax + 1);
  ASSERT_EQ(onTheNewConnection.size(), wire::kHeaderSize);
  EXPECT_EQ(bexlon::utilities::GetLe32(onTheNewConnection.data() + 24), 0u);  // the close
}

// Back to the session: at once for a client in its session; a client that
// has not opened one (new, or initialised only) is refused, and nothing is
// sent either way.
TEST(SocketClientConcurrencyTest, OnlyAClientWithASessionIsBackInIt) {
  for (int steps = 0; steps <= 2; ++steps) {
    SCOPED_TRACE(steps);
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    Bytes after;
    ScriptedServer script(server, [&](FakeMockServer& s) {
      if (!s.Accept()) return;
      if (steps == 1) {
        const Bytes init = s.Read(wire::kInitMessageSize);
        if (init.size() == wire::kInitMessageSize)
          s.Write(InitReply(wire::GetGuid(init.data() + 4), kServerId));
      }
      if (steps == 2) ServeUpToSession(s);
      after = s.Read(1);  // until the client goes away
    });
    {
      sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
      if (steps >= 1) {
        ASSERT_EQ(client.Initialize(), sl::Success);
      }
      if (steps == 2) {
        ASSERT_EQ(client.OpenSession(kToken), sl::Success);
      }
      EXPECT_EQ(client.ReturnToSession(), steps == 2 ? sl::Success : sl::InvalidClientState);
      EXPECT_EQ(client.protocol().state(), static_cast<std::uint32_t>(steps));
    }
    script.Join();
    EXPECT_TRUE(after.empty());
  }
}

TEST(SocketClientConcurrencyTest, BadRepliesOnTheWireFailWithoutReadingPastThem) {
  struct Case {
    const char* what;
    Bytes reply;
    std::int32_t code;
  };
  Bytes badMagic = Reply(kServerId, 2, 0, 1, Le32(0));
  badMagic[1] = 0;
  const Bytes oneRecord = DeviceRecordBytes(MakeGuid(1), "krn120", 1, 2);
  const std::vector<Case> cases = {
      {"wrong magic", badMagic, sl::InvalidSignature},
      {"count above the bound", Reply(kServerId, 2, 0, 1, Le32(0x7FFFFFFF)), sl::InvalidMessageBuffer},
      {"count wrapping in 32 bits", Reply(kServerId, 2, 0, 1, Concat(Le32(23729150), Bytes(8854, 0))),
       sl::InvalidMessageBuffer},
      {"truncated record", Reply(kServerId, 2, 0, 1, Concat(Le32(2), Concat(oneRecord, Bytes(90, 0)))),
       sl::ReceiveFailed},
      {"server result", Reply(kServerId, 2, 14, 1), sl::InvalidSession},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    ScriptedServer script(server, [&c](FakeMockServer& s) {
      if (!s.Accept()) return;
      ServeUpToSession(s);
      s.ReadRequest();
      s.Write(c.reply);
      s.Read(1, 20000);
    });
    sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
    ASSERT_EQ(client.Initialize(), sl::Success);
    ASSERT_EQ(client.OpenSession(kToken), sl::Success);
    if (c.code == sl::ReceiveFailed) client.SetTimeoutsForTesting(Fast());  // the rest never comes
    std::vector<sl::MockDeviceRecord> devices;
    EXPECT_EQ(client.ListDevices(devices), c.code);
    EXPECT_TRUE(devices.empty());
    EXPECT_EQ(client.protocol().state(), 2u);
  }
}

TEST(SocketClientConcurrencyTest, SendingToAResetPeerNeverRaisesSigpipe) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [](FakeMockServer& s) {
    if (!s.Accept()) return;
    ServeUpToSession(s);
    s.ReadRequest();
    s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
    s.Read(wire::kHeaderSize);  // the header of a large request, then a reset
    s.ResetConnection();
    s.CloseListener();
  });
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  ASSERT_EQ(client.Initialize(), sl::Success);
  ASSERT_EQ(client.OpenSession(kToken), sl::Success);
  sl::MockDeviceRecord record;
  ASSERT_EQ(client.OpenDevice(MakeGuid(1), record), sl::Success);
  const Bytes big(8u * 1024u * 1024u, 0x42);
  Bytes reply;
  for (int i = 0; i < 3; ++i) {
    const std::int32_t code = client.SendDeviceData(big, reply);
    EXPECT_TRUE(code == sl::SendFailed || code == sl::ReceiveFailed) << code;
  }
  EXPECT_FALSE(client.IsConnected());
}

TEST(SocketClientConcurrencyTest, LowLevelSendOnAClosedPeerReportsAnError) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [](FakeMockServer& s) {
    if (!s.Accept()) return;
    s.Read(1);  // the peer is connected; now reset
    s.ResetConnection();
  });
  namespace detail = sl::detail;
  detail::ResolvedAddress address;
  bool found = false;
  std::string text;
  ASSERT_EQ(detail::ResolveFirst(server.host(), server.port(), false, address, found, text), 0);
  ASSERT_TRUE(found);
  int error = 0;
  const detail::NativeSocket s = detail::OpenSocket(address, error);
  ASSERT_NE(s, detail::kInvalidSocket);
  ASSERT_TRUE(detail::ConnectWithTimeout(s, address, 2000, error));
  const std::uint8_t byte = 1;
  ASSERT_EQ(detail::SendSome(s, &byte, 1, error), 1);
  script.Join();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  long result = 0;
  for (int i = 0; i < 5; ++i)
    result = detail::SendSome(s, &byte, 1, error);  // a signal would end the process
  EXPECT_EQ(result, -1);
  detail::ShutdownAndClose(s);
}

TEST(SocketClientConcurrencyTest, FirstIpv4AddressIsUsedElseIpv6) {
  {
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    ScriptedServer script(server, [](FakeMockServer& s) {
      if (s.Accept()) ServeUpToSession(s);
    });
    sl::TcpMockClient client("localhost", server.port(), 1, Ample());
    EXPECT_EQ(client.Initialize(), sl::Success);
  }
  FakeMockServer server6(true);
  if (!server6.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  ScriptedServer script(server6, [](FakeMockServer& s) {
    if (s.Accept()) ServeUpToSession(s);
  });
  sl::TcpMockClient client("::1", server6.port(), 1, Ample());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(client.Initialize(), sl::Success);
}

TEST(SocketClientConcurrencyTest, TricklingReplyEndsAtTheExchangeBound) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  std::atomic<bool> clientDone{false};
  ScriptedServer script(server, [&clientDone](FakeMockServer& s) {
    if (!s.Accept()) return;
    ServeUpToSession(s);
    s.ReadRequest();
    const Bytes list =
        Reply(kServerId, 2, 0, 1, Concat(Le32(1), DeviceRecordBytes(MakeGuid(1), "krn120", 1, 2)));
    for (std::size_t i = 0; i < list.size() - 1 && !clientDone; ++i) {  // never the last byte
      s.Write({list[i]});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  ASSERT_EQ(client.Initialize(), sl::Success);
  ASSERT_EQ(client.OpenSession(kToken), sl::Success);
  // Each wait for a byte outlasts any pause a busy machine puts between two
  // of them: only the bound of the whole exchange ends the reading.
  auto timeouts = Ample();
  timeouts.exchangeLimitMs = 300;
  client.SetTimeoutsForTesting(timeouts);
  std::vector<sl::MockDeviceRecord> devices;
  const auto start = Clock::now();
  EXPECT_EQ(client.ListDevices(devices), sl::ReceiveFailed);
  const auto elapsed = MsSince(start);
  clientDone = true;
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 10000);  // far from a wait for a byte
  EXPECT_TRUE(devices.empty());
}

// A server that keeps the connection open but takes a large request slowly
// or not at all. The send is bounded as a whole, not per call.
TEST(SocketClientConcurrencyTest, ServerThatStopsReadingOrReadsATrickleEndsTheSendAtTheExchangeBound) {
  struct Case {
    const char* name;
    std::size_t readBytes;  // read at each turn (0: nothing more)
    int turnMs;
  };
  // The trickle must give a waiting send room well within one exchange
  // limit, or a bound per call would end the send at its first long wait
  // just as the bound of the whole request does. Poll reports room only
  // once about a third of the sending socket's buffer is free, and a read
  // takes only what the receiving socket holds (about 0.5 MiB here): read
  // every 10 ms, that gives room every few tens of milliseconds, while the
  // whole request still takes seconds to creep through (read every 50 ms,
  // a wait now and then outlasted the limit).
  const Case cases[] = {
      {"stops reading after the header", 0, 10},
      {"reads what has come every 10 ms", 1024 * 1024, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    std::atomic<bool> clientDone{false};
    std::atomic<bool> serverGaveUp{false};
    // The server holds the connection until the client's send is over, or
    // until the client's thread has slept, or run, far longer than the
    // send's bound since the send began (a send with no bound, or one that
    // spins): its time waiting for a processor does not count, so that no
    // busy machine ends the hold early.
    const pid_t clientThread = static_cast<pid_t>(::syscall(SYS_gettid));
    const auto clientTime = [clientThread](ThreadTime& out) {
      std::ifstream stat("/proc/self/task/" + std::to_string(clientThread) + "/schedstat");
      out.at = Clock::now();
      return static_cast<bool>(stat >> out.runningNs >> out.queuedNs);
    };
    constexpr long long kHoldMs = 10000;
    ScriptedServer script(server, [&](FakeMockServer& s) {
      if (!s.Accept(kPatientMs)) return;
      ServeUpToSession(s);
      s.ReadRequest(kPatientMs);
      s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
      // The send has begun once its header is here (making the request
      // first takes seconds under a sanitizer).
      s.Read(wire::kHeaderSize, kPatientMs);
      ThreadTime begun;
      serverGaveUp = !clientTime(begun);
      while (!clientDone && !serverGaveUp) {
        ThreadTime now;
        if (!clientTime(now) || SleptMs(begun, now) > kHoldMs ||
            (now.runningNs - begun.runningNs) / 1000000 > kHoldMs) {
          serverGaveUp = true;
          break;
        }
        if (c.readBytes != 0) s.Read(c.readBytes, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.turnMs));
      }
      s.CloseConnection();  // without a send bound the client would only get free here
    });
    auto timeouts = Ample();
    timeouts.exchangeLimitMs = 300;
    std::ostringstream log;
    sl::TcpMockClient client(server.host(), server.port(), 1, timeouts);
    client.SetLogStream(log, true);
    ASSERT_EQ(client.Initialize(), sl::Success);
    ASSERT_EQ(client.OpenSession(kToken), sl::Success);
    sl::MockDeviceRecord record;
    ASSERT_EQ(client.OpenDevice(MakeGuid(1), record), sl::Success);
    const Bytes big(48u * 1024u * 1024u, 0x42);  // far more than the socket buffers hold
    Bytes reply;
    ThreadTime before;
    ASSERT_TRUE(ReadThreadTime(before));
    EXPECT_EQ(client.SendDeviceData(big, reply), sl::SendFailed);
    ThreadTime after;
    ASSERT_TRUE(ReadThreadTime(after));
    clientDone = true;
    // The send ended on its own bound, not on the server's hang-up at the
    // end of its hold (as a send that tries again at once whenever its wait
    // for room ends would: it spins, sleeping for nothing).
    EXPECT_FALSE(serverGaveUp);
    // While the server holds the connection without reading (or reads a
    // little at a time), the client sleeps for one exchange limit at most:
    // not until the server gives up, and not one limit for each send call
    // that still moved a few bytes. Its time on a processor, and waiting for
    // one, is not counted: framing 48 MiB takes seconds of processor time
    // under a sanitizer, and a busy machine stretches that by the clock. The
    // second limit of margin covers sleeps that are no send's wait, such as
    // page faults on the fresh message that wait for the kernel to find
    // memory.
    EXPECT_LT(SleptMs(before, after), 2 * timeouts.exchangeLimitMs);
    EXPECT_NE(log.str().find("Send error: Sent only "), std::string::npos);
    EXPECT_NE(log.str().find(" out of 50331680\n"), std::string::npos) << log.str().substr(0, 300);
    EXPECT_FALSE(client.IsConnected());
  }
}

// Room that poll reported but the send then did not find is no failure: the
// client pauses (not to spin while the system is short of socket memory) and
// tries again.
TEST(SocketClientConcurrencyTest, RoomGoneAgainBeforeTheSendIsTriedAgainAfterAPause) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [](FakeMockServer& s) {
    if (s.Accept()) ServeUpToSession(s);
  });
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  bexlon::test::SendRoomGoneOnce roomGone;
  EXPECT_EQ(client.Initialize(), sl::Success);
  EXPECT_TRUE(roomGone.Failed());
  ASSERT_TRUE(roomGone.Retried());
  // The pause is 10 ms. (The thread's scheduler times are updated at the
  // scheduler's ticks, too coarse to tell a pause this short from none.)
  EXPECT_GE(roomGone.MsBeforeRetry(), 9);
  EXPECT_EQ(client.OpenSession(kToken), sl::Success);
}

TEST(SocketClientConcurrencyTest, RefusedInitReplyIsNamedInTheLog) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [](FakeMockServer& s) {
    if (!s.Accept()) return;
    s.Read(wire::kInitMessageSize);
    s.Write(InitReply(MakeGuid(1), kServerId));  // echoes another client
    s.Read(1, 20000);
  });
  std::ostringstream log;
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  client.SetLogStream(log, true);
  EXPECT_EQ(client.Initialize(), sl::InvalidClientId);
  EXPECT_EQ(log.str(), "Error: InvalidClientId\n");
  EXPECT_EQ(client.protocol().state(), 0u);
}

namespace {

// A log target that tells when a line holding a text has been written.
class LogWatch : public std::streambuf {
 public:
  LogWatch() : stream_(this) {}
  std::ostream& stream() { return stream_; }
  // Waits up to 60 s for `count` lines holding `text`; false when they did
  // not come.
  bool WaitFor(const std::string& text, int count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return Count(text) >= count; });
  }
  int Lines(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Count(text);
  }

 private:
  int Count(const std::string& text) const {
    int n = 0;
    for (std::size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + 1)) ++n;
    return n;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.push_back(static_cast<char>(c));
    }
    if (c == '\n') changed_.notify_all();
    return c;
  }

  std::ostream stream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
};

constexpr const char* kLateWaitBegins = "ms: waiting up to ";

// A device-client session whose device is open, on the protocol's waits.
// The calling thread's id for /proc/self/task.
pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread `tid` of this process is blocked in a poll right now
// (its system call as /proc tells it: "running" while it runs).
bool BlockedInPoll(pid_t tid) {
  std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(call >> number)) return false;
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

void OpenDeviceOnTheProtocolsWaits(sl::TcpMockClient& client) {
  ASSERT_EQ(client.Initialize(), sl::Success);
  ASSERT_EQ(client.OpenSession(kToken), sl::Success);
  sl::MockDeviceRecord record;
  ASSERT_EQ(client.OpenDevice(MakeGuid(1), record), sl::Success);
  client.SetTimeoutsForTesting(sl::TcpMockClient::Timeouts{});
}

}  // namespace

// The device-client role waits for a late reply as the manager role does:
// a reply that comes after the protocol's wait (300 ms, 800 ms for device
// data) is the answer, and the request went out once (the server reads each
// next request as the next step, so a request sent again would stand where
// the next one should).
TEST(SocketClientConcurrencyTest, TheDeviceClientRoleTakesALateReplyAndSendsTheRequestOnce) {
  const struct {
    const char* what;
    int lateMs;  // the device-data reply's delay; the listing's is half of it
  } cases[] = {{"past the protocol's waits", 1300}, {"in time", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    std::vector<Bytes> requests;
    ScriptedServer script(server, [&](FakeMockServer& s) {
      if (!s.Accept()) return;
      ServeUpToSession(s);
      requests.push_back(s.ReadRequest(kPatientMs));  // list devices
      std::this_thread::sleep_for(std::chrono::milliseconds(c.lateMs / 2));
      s.Write(
          Reply(kServerId, 2, 0, 1, Concat(Le32(1), DeviceRecordBytes(MakeGuid(1), "krn160", 0x5C93, 3))));
      requests.push_back(s.ReadRequest(kPatientMs));  // open device
      s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
      requests.push_back(s.ReadRequest(kPatientMs));  // device data
      std::this_thread::sleep_for(std::chrono::milliseconds(c.lateMs));
      s.Write(Reply(kServerId, 4, 0, 1, Concat(Le32(2), Bytes{0x05, 0x00})));
      for (Bytes request; (request = s.ReadRequest(kPatientMs)).size() >= wire::kHeaderSize;) {
        requests.push_back(request);  // the close, and any request sent again
        s.Write(Reply(kServerId, 4, 0, 0));
      }
    });
    sl::TcpMockClient client(server.host(), server.port(), 1);
    ASSERT_EQ(client.Initialize(), sl::Success);
    ASSERT_EQ(client.OpenSession(kToken), sl::Success);
    std::vector<sl::MockDeviceRecord> devices;
    const auto listed = Clock::now();
    ASSERT_EQ(client.ListDevices(devices), sl::Success);
    EXPECT_GE(MsSince(listed), c.lateMs / 2);
    EXPECT_EQ(devices.size(), 1u);
    sl::MockDeviceRecord record;
    ASSERT_EQ(client.OpenDevice(MakeGuid(1), record), sl::Success);
    Bytes reply;
    const auto sent = Clock::now();
    ASSERT_EQ(client.SendDeviceData({5, 0, 0, 0, 1, 'v'}, reply), sl::Success);
    EXPECT_GE(MsSince(sent), c.lateMs);
    EXPECT_EQ(reply, (Bytes{0x05, 0x00}));
    ASSERT_EQ(client.CloseDevice(), sl::Success);
    client.Stop();
    script.Join();
    ASSERT_EQ(requests.size(), 4u);
    const std::uint32_t commands[] = {1, 9, 1, 0};
    for (std::size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(bexlon::utilities::GetLe32(requests[i].data() + 24), commands[i]) << i;
    EXPECT_EQ(client.LateReplies(), 0u);
  }
}

// A server that lets a whole late wait pass without a byte is waited for
// past the protocol's wait no more, until it sends something again: the
// second unanswered request fails after the protocol's wait alone, and a
// request made once the server answers again (the owed replies first) gets
// its late wait back.
TEST(SocketClientConcurrencyTest, AServerSilentThroughALateWaitIsWaitedForAgainOnceItSends) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept()) return;
    ServeUpToSession(s);
    s.ReadRequest(kPatientMs);
    s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
    const Bytes first = s.ReadRequest(kPatientMs);
    const Bytes second = s.ReadRequest(60000);
    const Bytes third = s.ReadRequest(60000);
    if (third.size() <= wire::kHeaderSize) return;
    // The owed replies, then the third one's, later than the protocol's wait.
    s.Write(Concat(Reply(kServerId, 4, 0, 1, Concat(Le32(2), Bytes{5, 1})),
                   Reply(kServerId, 4, 0, 1, Concat(Le32(2), Bytes{5, 2}))));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    s.Write(Reply(kServerId, 4, 0, 1, Concat(Le32(2), Bytes{5, 3})));
    s.Read(1, kPatientMs);  // until the client goes away
  });
  LogWatch log;
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  OpenDeviceOnTheProtocolsWaits(client);
  client.SetLogStream(log.stream(), true);
  const long long promised = 800 + sl::TcpMockClient::kLateReplyWaitMs;
  Bytes reply;
  auto start = Clock::now();
  EXPECT_EQ(client.SendDeviceData({5, 0, 0, 0, 1, '1'}, reply), sl::ReceiveFailed);
  EXPECT_GE(MsSince(start), promised - 10);
  EXPECT_EQ(log.Lines(kLateWaitBegins), 1);
  start = Clock::now();
  EXPECT_EQ(client.SendDeviceData({5, 0, 0, 0, 1, '2'}, reply), sl::ReceiveFailed);
  EXPECT_LT(MsSince(start), promised);
  EXPECT_EQ(log.Lines(kLateWaitBegins), 1) << "no late wait for a server silent since one";
  EXPECT_EQ(client.LateReplies(), 2u);
  ASSERT_EQ(client.SendDeviceData({5, 0, 0, 0, 1, '3'}, reply), sl::Success);
  EXPECT_EQ(reply, (Bytes{5, 3}));
  EXPECT_EQ(log.Lines(kLateWaitBegins), 2);
  EXPECT_EQ(client.LateReplies(), 0u);
}

// The silence is the connection's: a server silent through a late wait on
// one connection is waited for again on the next one the client makes.
TEST(SocketClientConcurrencyTest, AServerSilentThroughALateWaitIsWaitedForAgainOnANewConnection) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept(kPatientMs)) return;
    ServeUpToSession(s);
    s.ReadRequest(kPatientMs);
    s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
    s.ReadRequest(kPatientMs);  // two requests never answered
    s.ReadRequest(kPatientMs);
    if (!s.Read(1, kPatientMs).empty() || !s.Accept(kPatientMs)) return;  // the client's new connection
    s.ReadRequest(kPatientMs);                                            // never answered either
    s.Read(1, kPatientMs);                                                // until the client goes away
  });
  LogWatch log;
  sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
  ASSERT_EQ(client.Initialize(), sl::Success);
  ASSERT_EQ(client.OpenSession(kToken), sl::Success);
  sl::MockDeviceRecord record;
  ASSERT_EQ(client.OpenDevice(MakeGuid(1), record), sl::Success);
  sl::TcpMockClient::Timeouts timeouts = Fast();
  timeouts.lateReplyWaitMs = 300;
  client.SetTimeoutsForTesting(timeouts);
  client.SetLogStream(log.stream(), true);
  Bytes reply;
  EXPECT_EQ(client.SendDeviceData({5, 0, 0, 0, 1, '1'}, reply), sl::ReceiveFailed);
  EXPECT_EQ(client.SendDeviceData({5, 0, 0, 0, 1, '2'}, reply), sl::ReceiveFailed);
  EXPECT_EQ(log.Lines(kLateWaitBegins), 1) << "silent since the first one's late wait";
  client.Stop();
  EXPECT_EQ(client.SendDeviceData({5, 0, 0, 0, 1, '3'}, reply), sl::ReceiveFailed);
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(log.Lines(kLateWaitBegins), 2) << "a new connection's server is waited for again";
}

// A poll that fails for real is tried again after a pause, three polls in
// all, but the pauses are part of the wait: a receive whose polls all fail
// ends when its wait does, not three pauses later.
TEST(SocketClientConcurrencyTest, PausesAfterFailedPollsEndWithTheWait) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept()) return;
    s.Read(1, 60000);  // nothing is answered, until the client goes away
  });
  auto timeouts = Fast();
  timeouts.replyWaitMs = 50;
  timeouts.pollRetryPauseMs = 10000;
  std::ostringstream log;
  sl::TcpMockClient client(server.host(), server.port(), 1, timeouts);
  client.SetLogStream(log, true);
  ASSERT_TRUE(client.IsConnected());
  const auto start = Clock::now();
  {
    const bexlon::test::PollsFail failing;
    EXPECT_EQ(client.Initialize(), sl::ReceiveFailed);
  }
  // Three unbounded pauses would take 30 s; a busy machine gets the rest.
  EXPECT_LT(MsSince(start), 5000);
  EXPECT_NE(log.str().find("Poll faillure: "), std::string::npos) << log.str();
  client.Stop();
}

// Without a wake (no descriptor left when the client was made), EndLateWaits
// could not end a late wait: the client takes none, and a request whose
// reply does not come fails after the protocol's wait.
TEST(SocketClientConcurrencyTest, AClientWithoutAWakeTakesNoLateWait) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!s.Accept()) return;
    ServeUpToSession(s);
    s.ReadRequest(kPatientMs);
    s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
    s.Read(1, 60000);  // nothing more is answered, until the client goes away
  });
  LogWatch log;
  std::optional<sl::TcpMockClient> client;
  {
    const bexlon::test::NoEventDescriptors none;
    client.emplace(server.host(), server.port(), 1, Ample());
  }
  OpenDeviceOnTheProtocolsWaits(*client);
  client->SetLogStream(log.stream(), true);
  Bytes reply;
  const auto start = Clock::now();
  EXPECT_EQ(client->SendDeviceData({5, 0, 0, 0, 1, '1'}, reply), sl::ReceiveFailed);
  EXPECT_GE(MsSince(start), 790);
  EXPECT_LT(MsSince(start), 800 + sl::TcpMockClient::kLateReplyWaitMs / 2);
  EXPECT_EQ(log.Lines(kLateWaitBegins), 0);
  client->Stop();
}

// EndLateWaits ends a late wait under way at once, and every later request
// waits for its reply the protocol's wait alone: so the end of a client's
// user (a device manager's cleanUp, the end of Node.js) waits for no late
// reply. Called from another thread, as the end does, while the client's
// thread is blocked in its late wait's poll (the client's log says the late
// wait began, and then /proc shows the thread in poll), or before any
// request.
TEST(SocketClientConcurrencyTest, EndLateWaitsEndsTheLateWaitUnderWayAndEveryLaterOne) {
  for (const bool underWay : {true, false}) {
    SCOPED_TRACE(underWay ? "while a late wait is under way" : "before any request");
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    ScriptedServer script(server, [&](FakeMockServer& s) {
      if (!s.Accept()) return;
      ServeUpToSession(s);
      s.ReadRequest(kPatientMs);
      s.Write(Reply(kServerId, 2, 0, 9, Bytes(wire::kDeviceRecordSize, 0)));
      s.Read(1, 60000);  // nothing more is answered, until the client goes away
    });
    LogWatch log;
    sl::TcpMockClient client(server.host(), server.port(), 1, Ample());
    OpenDeviceOnTheProtocolsWaits(client);
    client.SetLogStream(log.stream(), true);
    if (!underWay) client.EndLateWaits();
    Clock::time_point ended = Clock::now();
    std::atomic<pid_t> clientThread{0};
    auto first = std::async(std::launch::async, [&] {
      clientThread = ThreadId();
      Bytes reply;
      return client.SendDeviceData({5, 0, 0, 0, 1, '1'}, reply);
    });
    if (underWay) {
      ASSERT_TRUE(log.WaitFor(kLateWaitBegins));
      // The line is written before the late wait's poll begins: only once
      // the thread is in it does EndLateWaits have a wait to end.
      const auto looked = Clock::now();
      while (!BlockedInPoll(clientThread) && MsSince(looked) < kPatientMs) std::this_thread::yield();
      ASSERT_TRUE(BlockedInPoll(clientThread));
      ended = Clock::now();
      client.EndLateWaits();
    }
    EXPECT_EQ(first.get(), sl::ReceiveFailed);
    // At once, where the late wait would have gone on for 5 s; the bound is
    // half of that, room for a busy machine.
    EXPECT_LT(MsSince(ended), (underWay ? 0 : 800) + sl::TcpMockClient::kLateReplyWaitMs / 2);
    Bytes reply;
    const auto start = Clock::now();
    EXPECT_EQ(client.SendDeviceData({5, 0, 0, 0, 1, '2'}, reply), sl::ReceiveFailed);
    EXPECT_GE(MsSince(start), 790);
    EXPECT_LT(MsSince(start), 800 + sl::TcpMockClient::kLateReplyWaitMs / 2);
    EXPECT_EQ(log.Lines(kLateWaitBegins), underWay ? 1 : 0);
    EXPECT_EQ(log.Lines("the waits for late replies have ended"), underWay ? 1 : 2);
    client.Stop();
  }
}
