// The manager role against a scripted server thread: the exact requests it
// builds, how it reads replies that come in pieces, stop short, answer
// another command or come after the protocol's 300 ms wait.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../utilities/socket_fake_server.h"
#include "Utilities/ByteOrder.h"
#include "mockbench/ManagerClient.h"
#include "mockbench/MockManager.h"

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
  t.lateReplyWaitMs = 0;  // the wait above is as long as any late reply takes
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

// The manager's waits as the mock bench has them: the protocol's 300 ms per
// read, then up to TcpMockClient::kLateReplyWaitMs more.
sl::TcpMockClient::Timeouts BenchWaits() { return bexlon::mockbench::ManagerTimeouts(); }

using Clock = std::chrono::steady_clock;
long MsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The server's side of one exchange: the request it reads (an init, a
// 44-byte server-level request or a framed one), and its reply, of which it
// writes the first `split` bytes (all when 0) at once and the rest after
// `delayMs`.
struct Step {
  enum class Form { kInit, kServer, kFramed } form;
  Bytes reply;  // empty for an init: the init reply is built from the request
  int delayMs = 0;
  std::size_t split = 0;
};

Bytes ReadStep(FakeMockServer& s, Step::Form form) {
  if (form == Step::Form::kInit) return s.Read(wire::kInitMessageSize);
  if (form == Step::Form::kServer) return s.Read(wire::kServerRequestSize);
  return s.ReadRequest();
}

// The server's side of a client's start: accepts it, answers its init as
// server `serverId` and opens the session it asks for (number 3); false when
// no client came or its init was cut short.
bool AcceptIntoSession(FakeMockServer& s, const Guid& serverId) {
  if (!s.Accept()) return false;
  const Bytes init = s.Read(wire::kInitMessageSize);
  if (init.size() != wire::kInitMessageSize) return false;
  s.Write(InitReply(wire::GetGuid(init.data() + 4), serverId));
  s.Read(wire::kServerRequestSize);
  s.Write(Reply(serverId, 1, 0, 3));
  return true;
}

// A reply that comes after the client's 300 ms wait, whole or in part, is
// still taken as the answer to the request it was sent for, and the request
// goes out once: the server reads each next request as the next step of the
// script, so a request sent again would stand where the next one should.
TEST(ManagerClientLateReplies, AReplyAfterTheProtocolsWaitAnswersItsOwnRequest) {
  const Guid serverId = MakeGuid(200), token = MakeGuid(50), device = MakeGuid(80);
  const Bytes list =
      Reply(serverId, 2, 0, 1, Concat(Le32(1), DeviceRecordBytes(device, "krn160", 0x5C93, 3)));
  const struct {
    const char* name;
    std::size_t late;  // the step that is answered late
    std::size_t split;
  } cases[] = {
      {"the first exchange, answered after 400 ms", 0, 0},
      {"a device creation, answered after 400 ms", 2, 0},
      {"a device list, its rest 400 ms after its first 40 bytes", 3, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps = {
        {Step::Form::kInit, {}},
        {Step::Form::kServer, Reply(serverId, 1, 0, 3)},                   // open session
        {Step::Form::kFramed, Reply(serverId, 2, 0, 2, IdBytes(device))},  // create device
        {Step::Form::kFramed, list},                                       // list devices
        {Step::Form::kFramed, Reply(serverId, 2, 0, 0)},                   // close session
    };
    steps[c.late].delayMs = 400;
    steps[c.late].split = c.split;
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    std::vector<Bytes> requests;
    ScriptedServer script(server, [&](FakeMockServer& s) {
      if (!s.Accept()) return;
      for (const Step& step : steps) {
        requests.push_back(ReadStep(s, step.form));
        const Bytes& request = requests.back();
        const Bytes reply = step.form == Step::Form::kInit && request.size() == wire::kInitMessageSize
                                ? InitReply(wire::GetGuid(request.data() + 4), serverId)
                                : step.reply;
        const std::size_t split = step.split != 0 ? step.split : (step.delayMs != 0 ? 0 : reply.size());
        s.Write(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(split)));
        std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
        s.Write(Bytes(reply.begin() + static_cast<std::ptrdiff_t>(split), reply.end()));
      }
    });
    ManagerClient client(server.host(), server.port(), BenchWaits());
    std::vector<long> took;
    auto start = Clock::now();
    ASSERT_EQ(client.Initialize(), 0);
    took.push_back(MsSince(start));
    start = Clock::now();
    ASSERT_EQ(client.OpenSession(token), 0);
    took.push_back(MsSince(start));
    Guid id;
    start = Clock::now();
    ASSERT_EQ(client.CreateDevice("krn160", id, false, ""), 0);
    took.push_back(MsSince(start));
    EXPECT_EQ(id, device);
    std::vector<sl::MockDeviceRecord> devices;
    start = Clock::now();
    ASSERT_EQ(client.ListDevices(devices), 0);
    took.push_back(MsSince(start));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].DeviceId(), device);
    ASSERT_EQ(client.CloseSession(), 0);
    script.Join();
    EXPECT_GE(took[c.late], 390) << "answered past the protocol's wait";
    EXPECT_EQ(client.LateReplies(), 0u);
    EXPECT_TRUE(client.IsConnected());
    // One request per step, each of the step's own command.
    ASSERT_EQ(requests.size(), steps.size());
    const std::uint32_t commands[] = {3, 2, 1, 0};
    for (std::size_t i = 1; i < requests.size(); ++i) {
      ASSERT_GE(requests[i].size(), 28u) << i;
      EXPECT_EQ(bexlon::utilities::GetLe32(requests[i].data() + 24), commands[i - 1]) << i;
    }
  }
}

// A plain wait of the same length as the client's, on a thread of its own
// beside it: a poll of an idle pipe, polled again for the time left whenever
// a signal cuts it short. How much longer than its length it took is the
// room that this machine, in this run, needs beyond a promised end.
class ControlWait {
 public:
  explicit ControlWait(long ms) {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    thread_ = std::thread([this, ms] {
      const auto start = Clock::now();
      const auto end = start + std::chrono::milliseconds(ms);
      for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds_[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) == 0) break;
      }
      room_ = std::max(0L, MsSince(start) - ms);
    });
  }
  ~ControlWait() {
    if (thread_.joinable()) thread_.join();
    for (const int fd : fds_)
      if (fd >= 0) close(fd);
  }
  pthread_t handle() { return thread_.native_handle(); }
  // The room it measured, once it has ended.
  long Room() {
    thread_.join();
    return room_;
  }

 private:
  int fds_[2] = {-1, -1};
  long room_ = 0;
  std::thread thread_;
};

// What a request's wait may take on this machine: its promised end, the
// room the control wait beside it measured, and the client's own share (a
// few log lines and reads: 250 ms leaves a loaded machine room too).
constexpr long kClientShareMs = 250;

// A server that never answers fails the request with the protocol's error
// once both waits are over, not before the late reply's wait and not after
// it by more than a busy machine needs; the reply stays owed on the
// connection.
TEST(ManagerClientLateReplies, ARequestNeverAnsweredFailsAfterBothWaits) {
  FakeMockServer server;
  ASSERT_TRUE(server.listening());
  const Guid serverId = MakeGuid(200);
  std::promise<void> done;
  std::shared_future<void> clientDone = done.get_future().share();
  ScriptedServer script(server, [&](FakeMockServer& s) {
    if (!AcceptIntoSession(s, serverId)) return;
    s.ReadRequest();  // create device: never answered
    clientDone.wait_for(std::chrono::seconds(60));
  });
  ManagerClient client(server.host(), server.port(), Ample());
  ASSERT_EQ(client.Initialize(), 0);
  ASSERT_EQ(client.OpenSession(MakeGuid(50)), 0);
  client.SetTimeoutsForTesting(BenchWaits());
  const long promised = 300 + sl::TcpMockClient::kLateReplyWaitMs;
  Guid id = MakeGuid(1);
  ControlWait control(promised);
  const auto start = Clock::now();
  EXPECT_EQ(client.CreateDevice("krn160", id, false, ""), sl::ReceiveFailed);
  const long took = MsSince(start);
  const long room = control.Room();
  done.set_value();
  EXPECT_GE(took, promised - 10);
  EXPECT_LE(took, promised + room + kClientShareMs) << "room " << room;
  EXPECT_EQ(id, MakeGuid(1));
  EXPECT_EQ(client.LateReplies(), 1u);
  EXPECT_EQ(sl::TcpMockClient::Timeouts{}.lateReplyWaitMs, sl::TcpMockClient::kLateReplyWaitMs)
      << "both roles wait";
}

// Signals that interrupt the client's thread while it waits (a process's
// children that end, a sampling profiler) each cut a poll short: the wait
// keeps its end all the same, so a reply 1.5 s late is the answer, and a
// server that never answers is given up once the whole wait is over, not
// before it and not later than a plain wait beside it under the same
// signals ended (plus the client's share), whether one signal comes, two,
// or one every 100 ms.
TEST(ManagerClientLateReplies, SignalsNeitherCutTheWaitShortNorLengthenIt) {
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &interrupt, &previous), 0);
  const Guid serverId = MakeGuid(200), device = MakeGuid(80);
  const long promised = 300 + sl::TcpMockClient::kLateReplyWaitMs;
  const struct {
    const char* what;
    bool answered;
    std::vector<long> atMs;  // when the signals come, from the request on; empty: every 100 ms
  } cases[] = {
      {"answered 1.5 s late, a signal every 100 ms", true, {}},
      {"never answered, a signal every 100 ms", false, {}},
      {"never answered, one signal half way through the late wait", false, {2800}},
      {"never answered, two signals in the late wait", false, {1500, 4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    std::promise<void> done;
    std::shared_future<void> clientDone = done.get_future().share();
    ScriptedServer script(server, [&](FakeMockServer& s) {
      if (!AcceptIntoSession(s, serverId)) return;
      s.ReadRequest();  // create device
      if (c.answered) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        s.Write(Reply(serverId, 2, 0, 2, IdBytes(device)));
      }
      clientDone.wait_for(std::chrono::seconds(60));
    });
    ManagerClient client(server.host(), server.port(), Ample());
    ASSERT_EQ(client.Initialize(), 0);
    ASSERT_EQ(client.OpenSession(MakeGuid(50)), 0);
    client.SetTimeoutsForTesting(BenchWaits());
    std::atomic<bool> stop{false};
    const pthread_t waiting = pthread_self();
    ControlWait control(promised);
    const auto start = Clock::now();
    std::thread signals([&] {
      const auto both = [&] {
        pthread_kill(waiting, SIGUSR2);
        pthread_kill(control.handle(), SIGUSR2);
      };
      if (c.atMs.empty()) {
        while (!stop) {
          both();
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
      }
      for (const long at : c.atMs) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
        if (!stop) both();
      }
    });
    Guid id;
    const std::int32_t code = client.CreateDevice("krn160", id, false, "");
    const long took = MsSince(start);
    stop = true;
    signals.join();
    const long room = control.Room();
    done.set_value();
    script.Join();
    if (c.answered) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(id, device);
    } else {
      EXPECT_EQ(code, sl::ReceiveFailed);
      EXPECT_GE(took, promised - 10);
      EXPECT_LE(took, promised + room + kClientShareMs) << "room " << room;
    }
  }
  sigaction(SIGUSR2, &previous, nullptr);
}

// A reply that comes after its request failed is never the answer to the
// next one: the server sends it only once the next request is there, that
// request's own reply behind it (at once, or 400 ms later, after the
// protocol's wait), and the next request gets its own.
TEST(ManagerClientLateReplies, AReplyAfterItsRequestFailedIsNotTakenForTheNext) {
  const Guid serverId = MakeGuid(200), first = MakeGuid(60), second = MakeGuid(70);
  const struct {
    const char* name;
    bool again;  // the next request is another creation (else a plug)
    int ownAfterMs;
  } cases[] = {
      {"another creation, its reply 400 ms behind the late one", true, 400},
      {"another creation, its reply right behind the late one", true, 0},
      {"a plug, its reply 400 ms behind the late one", false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    Bytes next;
    ScriptedServer script(server, [&](FakeMockServer& s) {
      if (!AcceptIntoSession(s, serverId)) return;
      s.ReadRequest();  // the first creation: answered only once the next request is there
      next = s.ReadRequest(60000);
      s.Write(Reply(serverId, 2, 0, 2, IdBytes(first)));
      std::this_thread::sleep_for(std::chrono::milliseconds(c.ownAfterMs));
      s.Write(c.again ? Reply(serverId, 2, 0, 2, IdBytes(second)) : Reply(serverId, 2, 0, 6));
      s.ReadRequest();  // close session
      s.Write(Reply(serverId, 2, 0, 0));
    });
    ManagerClient client(server.host(), server.port(), Ample());
    ASSERT_EQ(client.Initialize(), 0);
    ASSERT_EQ(client.OpenSession(MakeGuid(50)), 0);
    sl::TcpMockClient::Timeouts giveUp = BenchWaits();
    giveUp.lateReplyWaitMs = 200;
    client.SetTimeoutsForTesting(giveUp);
    Guid id;
    ASSERT_EQ(client.CreateDevice("krn160", id, false, ""), sl::ReceiveFailed);
    client.SetTimeoutsForTesting(BenchWaits());
    if (c.again) {
      ASSERT_EQ(client.CreateDevice("krn160", id, false, ""), 0);
      EXPECT_EQ(id, second);
    } else {
      EXPECT_EQ(client.Plug(first), 0);
    }
    EXPECT_EQ(client.LateReplies(), 0u);
    client.SetTimeoutsForTesting(Ample());
    EXPECT_EQ(client.CloseSession(), 0);
    script.Join();
    ASSERT_GE(next.size(), 28u);
    EXPECT_EQ(bexlon::utilities::GetLe32(next.data() + 24), c.again ? 2u : 6u);
  }
}

// Replies come in the order of their requests, so a reply that comes where
// an owed one is due and answers a later owed request shows that only the
// owed ones before it are not coming: a listing A that is never answered,
// then a request B answered only after it gave up, then C of B's kind. C
// gets its own answer, not B's, whether B's reply comes before C is sent
// or with C's reply behind it; in both roles (the mock bench's creations,
// hostlink's device openings).
TEST(ManagerClientLateReplies, AReplyThatNeverComesCostsOnlyItsOwnRequest) {
  const Guid serverId = MakeGuid(200), b = MakeGuid(60), c = MakeGuid(70);
  const struct {
    const char* what;
    std::int32_t mode;    // 0 manager (creations), 1 device client (openings)
    bool bBeforeCIsSent;  // else B's reply comes right in front of C's
  } cases[] = {
      {"mock bench, B's reply in front of C's", 0, false},
      {"mock bench, B's reply before C is sent", 0, true},
      {"device client, B's reply in front of C's", 1, false},
      {"device client, B's reply before C is sent", 1, true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const bool manager = row.mode == 0;
    const std::uint32_t command = manager ? 2 : 9;
    const auto answer = [&](const Guid& id) {
      return Reply(serverId, 2, 0, command,
                   manager ? IdBytes(id) : DeviceRecordBytes(id, "krn160", 0x5C93, 3));
    };
    FakeMockServer server;
    ASSERT_TRUE(server.listening());
    std::promise<void> gaveUp, bSent;
    std::vector<Bytes> requests;
    ScriptedServer script(server, [&, given = gaveUp.get_future().share()](FakeMockServer& s) {
      if (!AcceptIntoSession(s, serverId)) return;
      requests.push_back(s.ReadRequest());  // A: never answered
      requests.push_back(s.ReadRequest());  // B
      if (row.bBeforeCIsSent) {
        given.wait_for(std::chrono::seconds(60));
        s.Write(answer(b));
        s.WaitUntilDelivered();
        bSent.set_value();
      }
      requests.push_back(s.ReadRequest(60000));  // C
      s.Write(Concat(row.bBeforeCIsSent ? Bytes() : answer(b), answer(c)));
      s.Read(1, 60000);  // until the client goes away
    });
    sl::TcpMockClient::Timeouts giveUp = BenchWaits();
    giveUp.lateReplyWaitMs = 0;
    // One of each; the one of the row's role is used.
    ManagerClient bench(server.host(), manager ? server.port() : "", Ample());
    sl::TcpMockClient device(server.host(), manager ? "" : server.port(), 1, Ample());
    sl::TcpMockClient* const client = manager ? static_cast<sl::TcpMockClient*>(&bench) : &device;
    const auto setWaits = [&](const sl::TcpMockClient::Timeouts& waits) {
      if (manager) {
        bench.SetTimeoutsForTesting(waits);
      } else {
        device.SetTimeoutsForTesting(waits);
      }
    };
    ASSERT_EQ(client->Initialize(), 0);
    ASSERT_EQ(client->OpenSession(MakeGuid(50)), 0);
    setWaits(giveUp);
    std::vector<sl::MockDeviceRecord> devices;
    ASSERT_EQ(client->ListDevices(devices), sl::ReceiveFailed);
    Guid id;
    sl::MockDeviceRecord record;
    const auto request = [&](const Guid& which) {
      if (manager) return bench.CreateDevice("krn160", id, false, "");
      const std::int32_t code = client->OpenDevice(which, record);
      id = record.DeviceId();
      return code;
    };
    ASSERT_EQ(request(b), sl::ReceiveFailed);
    EXPECT_EQ(client->LateReplies(), 2u);
    gaveUp.set_value();
    if (row.bBeforeCIsSent) {
      ASSERT_EQ(bSent.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    setWaits(BenchWaits());
    ASSERT_EQ(request(c), 0);
    EXPECT_EQ(id, c);
    EXPECT_EQ(client->LateReplies(), 0u);
    EXPECT_TRUE(client->IsConnected());
    client->Stop();
    script.Join();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(bexlon::utilities::GetLe32(requests[2].data() + 24), command);
  }
}

}  // namespace
