// Loads through a device while other threads act on it: the restart with
// its "Resetting" reports, and loads refused while one runs.
#include "DeviceLoadSupport.h"

namespace bexlon::testing {
namespace {

TEST_F(BlockRoad, ALoadWithRestartEndsCompleteOnceTheBarIsBack) {
  const auto device = Start();
  LoadLog log(*device);
  ConnectionRecorder connection(*device);
  const Bytes image = Krn160Image();

  std::thread load([&] { device->LoadFirmware(std::make_shared<Bytes>(image), true, true); });
  ASSERT_TRUE(Within([&] { return connection.Statuses() == std::vector<int>{CS::Resetting}; }));
  EXPECT_TRUE(device->IsUpdatingFirmware());
  // While the bar restarts, a "Resetting" report every 3 s, one percent more
  // each time.
  const std::int32_t atReset = log.Events().back().progress;
  for (int report = 1; report <= 2; ++report) {
    ASSERT_TRUE(clock_->WaitForWaiters(2));  // the load and the reports wait for the bar
    clock_->Advance(3s);
    ASSERT_TRUE(Within([&] { return Count(log.Phases(), "Resetting") == static_cast<std::size_t>(report); }));
    EXPECT_EQ(log.Events().back().progress, atReset + report);
    EXPECT_TRUE(log.Events().back().resetting);
  }
  Restart();
  load.join();

  EXPECT_EQ(bar_.loader->Copies(), 0u);  // the returned bar is left alone
  EXPECT_EQ(connection.Statuses(), (std::vector<int>{CS::Resetting, CS::Reconnected}));
  EXPECT_FALSE(device->IsUpdatingFirmware());
  const auto events = log.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().phase, "starting");
  EXPECT_EQ(events.front().progress, 0);
  EXPECT_EQ(events.back().phase, "complete");
  EXPECT_EQ(events.back().message, "");
  EXPECT_EQ(events.back().progress, 100);
  EXPECT_EQ(log.Finals().size(), 1u);
  const auto progress = log.Progress();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  const auto phases = log.Phases();
  EXPECT_EQ(Count(phases, "resetting"), 1u);  // the agent's own reports stop at the reset
  for (const auto& e : events) EXPECT_EQ(e.deviceId, device->GetDeviceId());
}

TEST_F(BlockRoad, LoadsRefusedWhileOneRunsLeaveItAlone) {
  // The running load holds in its tenth packet until the others have tried
  // thirty times; they stop before it goes on.
  std::atomic<int> tries{0};
  std::atomic<bool> stop{false};
  std::atomic<int> packets{0};
  const auto device = Start([&](const usbsim::Transfer& t) {
    if (!IsDataPacket(t) || ++packets != 10) return;
    EXPECT_TRUE(Within([&] { return tries.load() >= 30; }));
    stop.store(true);
  });
  LoadLog log(*device);
  const Bytes image = Krn160Image();
  std::thread load([&] { device->LoadFirmware(std::make_shared<Bytes>(image), false, true); });
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) {
    others.emplace_back([&] {
      const auto other = std::make_shared<Bytes>(BarImage(70000, HeaderForm::LongMagic, 9, 9, 9));
      while (!stop.load()) {
        if (packets.load() > 0 && device->IsUpdatingFirmware()) {
          device->LoadFirmware(other, false, true);
          ++tries;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& t : others) t.join();
  load.join();

  const auto finals = log.Finals();
  ASSERT_EQ(finals.size(), static_cast<std::size_t>(tries.load()) + 1);
  for (std::size_t i = 0; i + 1 < finals.size(); ++i) {
    EXPECT_EQ(finals[i].message,
              "Another firmware update is in progress. Cannot proceed before the previous one completes.");
  }
  EXPECT_EQ(finals.back().phase, "complete");
  EXPECT_EQ(bar_.loader->Primary(), image);
  EXPECT_FALSE(device->IsUpdatingFirmware());
}

}  // namespace
}  // namespace bexlon::testing
