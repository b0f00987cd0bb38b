// Mock-server session starts of one manager from several threads at once:
// exactly one opens the session, the others are refused, and the session's
// device is listed once. A start given up while it waits for the session
// client's lock opens nothing.
#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../mock/KelmockSession.h"
#include "DeviceCoreSupport.h"
#include "Utilities/socket_library/MockClientMutex.h"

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

}  // namespace
}  // namespace bexlon::testing
