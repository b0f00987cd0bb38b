// The real waits of a KRN150 that goes away: back within the 5 s grace it
// keeps its device and settles 5 s twice; away longer it is reported
// removed once, after the grace.
#include "DeviceCoreSupport.h"

namespace bexlon::testing {
namespace {

TEST_F(ManagerTest, Krn150GraceAndRemovalNoticeInRealTime) {
  const Product krn150{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"};
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(krn150, "A1B2C3D4E5F6"));
  PlugBar(krn150, state, false);
  auto settings = Settings();
  settings.clock = nullptr;  // the system clock
  StartManager(std::move(settings));
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  events_->Clear();

  // Away for one second: back within the grace.
  plugged_.clear();
  Settle();
  std::this_thread::sleep_for(1s);
  const auto back = std::chrono::steady_clock::now();
  PlugBar(krn150, state, false);
  Settle();
  const auto settled = std::chrono::steady_clock::now() - back;
  EXPECT_GE(settled, 10s);  // Initialize and OnReconnected settle 5 s each
  EXPECT_EQ(manager_->GetDevices().at(0), device);
  EXPECT_EQ(connection.Statuses(), std::vector<int>{device::connection::ConnectionStatus::Reconnected});
  EXPECT_TRUE(events_->Texts().empty());

  // Away for good: removed once, after the grace.
  const auto gone = std::chrono::steady_clock::now();
  plugged_.clear();
  Settle();
  while (events_->Texts().empty() && std::chrono::steady_clock::now() - gone < 10s) {
    std::this_thread::sleep_for(10ms);
  }
  const auto noticed = std::chrono::steady_clock::now() - gone;
  EXPECT_GE(noticed, 5s);
  EXPECT_LT(noticed, 7s);
  // The device's grace thread publishes on its own; then nothing more comes.
  ASSERT_TRUE(WaitUntil([&] { return connection.Statuses().size() >= 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
  EXPECT_EQ(connection.Statuses(), (std::vector<int>{device::connection::ConnectionStatus::Reconnected,
                                                     device::connection::ConnectionStatus::Disconnected}));
  EXPECT_TRUE(manager_->GetDevices().empty());
}

}  // namespace
}  // namespace bexlon::testing
