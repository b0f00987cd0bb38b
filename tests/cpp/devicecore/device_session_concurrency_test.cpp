// Mock-server session starts of one manager from several threads at once:
// exactly one opens the session, the others are refused, and the session's
// device is listed once. A start given up before its session is open
// (waiting for the session client's lock, or for its server) opens nothing,
// and the manager still opens a session after it.
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../mock/KelmockSession.h"
#include "../utilities/socket_fake_server.h"
#include "DeviceCoreSupport.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/MockClientMutex.h"
#include "Utilities/socket_library/WireFormat.h"

namespace bexlon::testing {
namespace {

TEST_F(ManagerTest, SessionStartsAtOnceOpenOneSession) {
  KelmockSession session;
  session.CreateDevice("krn160", "1.4.2");
  StartManager();

  constexpr int kStarts = 3;
  std::vector<std::ostringstream> messages(kStarts);
  std::atomic<bool> go{false};
  std::atomic<int> opened{0};
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (manager_->AddMockServerSession(messages[i], "localhost", session.Port(), session.Token())) ++opened;
    });
  }
  go = true;
  for (auto& start : starts) start.join();

  EXPECT_EQ(opened.load(), 1);
  int refused = 0;
  for (const auto& text : messages) {
    if (text.str() == "A mock client connection already exists.\n") ++refused;
  }
  EXPECT_EQ(refused, kStarts - 1);
  Settle();
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front()->GetDeviceType(), "krn160");
}

// The session client's lock is held (as by calls to a server that stopped
// answering) while a start waits for it, and the start is given up (the end
// of the process began) before it gets it.
TEST_F(ManagerTest, AStartGivenUpWhileItWaitsForTheClientOpensNothing) {
  KelmockSession session;
  session.CreateDevice("krn160", "1.4.2");
  StartManager();

  std::unique_lock<utilities::StoppableMutex> calls(utilities::socket_library::MockClientMutex());
  std::promise<void> checkedFirst;
  std::atomic<int> checks{0};
  std::atomic<bool> givenUp{false};
  std::ostringstream messages;
  std::string why;
  bool opened = true;
  const auto abandoned = [&] {
    if (checks++ == 0) checkedFirst.set_value();
    return givenUp.load();
  };
  std::thread start([&] {
    opened = manager_->AddMockServerSession(messages, "localhost", session.Port(), session.Token(), abandoned,
                                            &why);
  });
  checkedFirst.get_future().wait();
  givenUp = true;
  calls.unlock();
  start.join();

  EXPECT_FALSE(opened);
  EXPECT_EQ(messages.str(), "");
  Settle();
  EXPECT_TRUE(manager_->GetDevices().empty());
}

// What a start given up before its session opened must leave: no session
// client kept, no device listed, and a manager whose next start opens the
// session and lists its device.
void ExpectNothingOpenedAndALaterStartWorks(DeviceManager& manager, KelmockSession& session,
                                            const std::function<void()>& settle) {
  settle();
  EXPECT_TRUE(manager.GetDevices().empty());
  std::ostringstream later;
  EXPECT_TRUE(manager.AddMockServerSession(later, "localhost", session.Port(), session.Token()))
      << later.str();
  settle();
  const auto devices = manager.GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front()->GetDeviceType(), "krn160");
}

// The session client's lock is free while the start checks for an open
// session, and held (as by calls of another manager's session to a server
// that stopped answering) from then on: the start connects, opens the
// server's session and then waits for the lock to keep its client. It is
// given up in that wait.
TEST_F(ManagerTest, AStartGivenUpWhileItWaitsToKeepItsClientOpensNothing) {
  KelmockSession session;
  session.CreateDevice("krn160", "1.4.2");
  StartManager();

  utilities::StoppableMutex& clients = utilities::socket_library::MockClientMutex();
  std::unique_lock<utilities::StoppableMutex> calls(clients, std::defer_lock);
  std::promise<void> pastTheCheck;
  std::promise<void> held;
  const std::shared_future<void> heldNow = held.get_future().share();
  std::atomic<int> checks{0};
  std::atomic<bool> givenUp{false};
  std::ostringstream messages;
  bool opened = true;
  // The second check comes after the check for an open session, which
  // waits for the lock too: the test takes the lock only then.
  const auto abandoned = [&] {
    if (++checks == 2) {
      pastTheCheck.set_value();
      heldNow.wait();
    }
    return givenUp.load();
  };
  std::thread start([&] {
    opened =
        manager_->AddMockServerSession(messages, "localhost", session.Port(), session.Token(), abandoned);
  });
  if (pastTheCheck.get_future().wait_for(60s) != std::future_status::ready) {
    start.join();
    FAIL() << "the start did not come past its check for an open session: " << messages.str();
  }
  calls.lock();
  held.set_value();
  // Nothing else of the process waits for the lock: the waiter is the start,
  // its server's session open.
  const bool waiting = WaitUntil([&] { return clients.WaitersForTesting() == 1; }, 60s);
  givenUp = true;
  calls.unlock();
  start.join();

  ASSERT_TRUE(waiting);
  EXPECT_FALSE(opened);
  EXPECT_NE(messages.str().find("Session opened"), std::string::npos) << messages.str();
  ExpectNothingOpenedAndALaterStartWorks(*manager_, session, [this] { Settle(); });
}

// A start given up while its server has yet to answer: as the server takes
// the connection, as it has the first exchange's request, and as it has the
// session's opening. The server answers each request; the start sends
// nothing after the one in flight, closes its connection and opens nothing.
TEST_F(ManagerTest, AStartGivenUpWhileItsServerAnswersOpensNothing) {
  namespace wire = utilities::socket_library::wire;
  enum class Step { kConnect, kInitialize, kOpen };
  const struct {
    const char* what;
    Step step;
  } cases[] = {
      {"given up as the server takes the connection", Step::kConnect},
      {"given up as the server has the first exchange's request", Step::kInitialize},
      {"given up as the server has the session's opening", Step::kOpen},
  };
  KelmockSession session;
  session.CreateDevice("krn160", "1.4.2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartManager();
    test::FakeMockServer server;
    ASSERT_TRUE(server.listening());
    std::atomic<bool> givenUp{false};
    int openings = 0;       // the session openings the server had
    std::size_t after = 0;  // bytes sent after the opening's reply
    bool closed = false;    // the start closed its connection
    test::ScriptedServer script(server, [&](test::FakeMockServer& s) {
      const auto giveUpAt = [&](Step step) {
        if (c.step == step) givenUp = true;
      };
      if (!s.Accept(30000)) return;
      giveUpAt(Step::kConnect);
      const std::vector<std::uint8_t> init = s.Read(wire::kInitMessageSize, 30000);
      if (init.size() == wire::kInitMessageSize) {
        giveUpAt(Step::kInitialize);
        const wire::Guid serverId = test::MakeGuid(1);
        s.Write(test::InitReply(wire::GetGuid(init.data() + 4), serverId));
        const std::vector<std::uint8_t> opening = s.Read(wire::kServerRequestSize, 30000);
        if (opening.size() == wire::kServerRequestSize) {
          ++openings;
          giveUpAt(Step::kOpen);
          s.Write(test::Reply(serverId, 1, 0, utilities::GetLe32(opening.data() + 24)));
          after = s.Read(1, 30000).size();
        }
      }
      closed = s.PeerClosed();
    });
    std::ostringstream messages;
    bool opened = true;
    std::thread start([&] {
      opened = manager_->AddMockServerSession(messages, server.host(), server.port(), session.Token(),
                                              [&] { return givenUp.load(); });
    });
    script.Join();
    // Where the start went on, it has the connection's end as its answer.
    server.CloseConnection();
    start.join();

    EXPECT_FALSE(opened) << messages.str();
    EXPECT_EQ(openings, c.step == Step::kOpen ? 1 : 0);
    EXPECT_EQ(after, 0u);
    EXPECT_TRUE(closed);
    ExpectNothingOpenedAndALaterStartWorks(*manager_, session, [this] { Settle(); });
  }
}

}  // namespace
}  // namespace bexlon::testing
