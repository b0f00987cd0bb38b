// Mock-server session starts of one manager from several threads at once:
// exactly one opens the session, the others are refused, and the session's
// device is listed once.
#include <atomic>
#include <sstream>
#include <thread>
#include <vector>

#include "../mock/KelmockSession.h"
#include "DeviceCoreSupport.h"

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

}  // namespace
}  // namespace bexlon::testing
