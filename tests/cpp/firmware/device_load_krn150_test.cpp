// A KRN150 loaded through a device on the simulated bus: the block road with
// an erase before every block, the wait for the restarted bar, and a bar
// that returns from a load abandoned in delivery, which is reset.
#include "DeviceLoadSupport.h"

namespace bexlon::testing {
namespace {

const Product kKrn150{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"};

inline Bytes Krn150Image() { return BarImage(2 * 65536 + 1000, HeaderForm::Byte112, 3, 1, 4096); }

class Krn150Road : public DeviceLoadTest {
 protected:
  void SetUp() override {
    DeviceLoadTest::SetUp();
    state_ = std::make_shared<InMemoryMockState>(BarDocument(kKrn150, "A1B2C3D4E5F6"));
  }
  void TearDown() override {
    StopPump();
    DeviceLoadTest::TearDown();
  }
  std::shared_ptr<Device> Start(std::function<void(const usbsim::Transfer&)> hook = {}) {
    bar_ = PlugLoaderBar(kKrn150, state_, std::move(hook));
    StartManager(FirmwareSettings());
    auto device = manager_->GetDevices().at(0);
    device->StopPollers();
    return device;
  }
  // A KRN150's reset and its return wait on the device's clock (1 s before
  // the reset packet, 5 s after the return): the pump lets that time pass.
  void StartPump() {
    pumping_.store(true);
    pump_ = std::thread([this] {
      while (pumping_.load()) {
        clock_->Advance(250ms);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  void StopPump() {
    pumping_.store(false);
    if (pump_.joinable()) pump_.join();
  }
  // The bar leaves the bus and comes back with a fresh boot loader.
  void Restart() {
    UnplugBars();
    bar_ = PlugLoaderBar(kKrn150, state_);
    Settle();
  }

  std::shared_ptr<InMemoryMockState> state_;
  LoaderBar bar_;
  std::atomic<bool> pumping_{false};
  std::thread pump_;
};

TEST_F(Krn150Road, ALoadWithRestartErasesEveryBlockAndEndsCompleteOnceTheBarIsBack) {
  const auto device = Start();
  LoadLog log(*device);
  ConnectionRecorder connection(*device);
  const Bytes image = Krn150Image();
  const auto loader = bar_.loader;

  StartPump();
  std::thread load([&] { device->LoadFirmware(std::make_shared<Bytes>(image), true, true); });
  ASSERT_TRUE(Within([&] { return loader->Resets() == 1; }));
  Restart();
  load.join();
  StopPump();

  EXPECT_EQ(loader->Primary(), image);
  const auto erases = loader->Erases();
  ASSERT_EQ(erases.size(), 3u);
  for (std::size_t i = 0; i < erases.size(); ++i) {
    EXPECT_EQ(erases[i].address, 132 + i);
    EXPECT_EQ(erases[i].count, 3);
  }
  EXPECT_EQ(loader->WrittenBlocks(), (std::vector<std::uint16_t>{132, 133, 134}));
  EXPECT_EQ(connection.Statuses(), (std::vector<int>{CS::Resetting, CS::Reconnected}));
  EXPECT_FALSE(device->IsUpdatingFirmware());
  EXPECT_FALSE(device->IsResetting());

  const auto events = log.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().phase, "starting");
  EXPECT_EQ(events.back().phase, "complete");
  EXPECT_EQ(events.back().message, "");
  EXPECT_EQ(events.back().progress, 100);
  EXPECT_EQ(log.Finals().size(), 1u);
  const auto progress = log.Progress();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // The delivery holds 40 of the scale, one step per block.
  std::vector<std::int32_t> delivery;
  for (const auto& e : events) {
    if (e.phase == "loading blocks") delivery.push_back(e.progress);
  }
  EXPECT_EQ(delivery, (std::vector<std::int32_t>{0, 13, 26, 40}));
  const auto phases = log.Phases();
  EXPECT_EQ(Count(phases, "resetting"), 1u);
}

TEST_F(Krn150Road, ABarBackFromALoadAbandonedInDeliveryIsResetAndSaysSo) {
  std::shared_ptr<Device> device;
  std::unique_ptr<LoadLog> log;
  std::atomic<int> packets{0};
  device = Start([&](const usbsim::Transfer& t) {
    if (!IsDataPacket(t) || ++packets != 1700) return;  // in the second block
    usbsim::Bus::Instance().Unplug(bar_.usb->Id());
    EXPECT_TRUE(Within([&] {
      if (usbMonitor_ != nullptr) usbMonitor_->ScheduleRefresh();
      return log->HasMessage(kDisconnected);
    }));
  });
  log = std::make_unique<LoadLog>(*device);
  device->LoadFirmware(std::make_shared<Bytes>(Krn150Image()), true, true);
  const auto before = log->Events();
  ASSERT_EQ(log->Finals().size(), 1u);
  ASSERT_GE(before.size(), 2u);
  EXPECT_EQ(before.back().message, kDisconnected);
  // The reset carries the progress of the agent's last own event.
  const std::int32_t lastProgress = before[before.size() - 2].progress;
  EXPECT_EQ(lastProgress, 13);

  // The bar returns: the abandoned load is stopped by resetting the bar,
  // which the device announces.
  ConnectionRecorder connection(*device);
  log->Clear();
  StartPump();
  Restart();
  ASSERT_TRUE(Within([&] { return bar_.loader->Resets() == 1; }));
  StopPump();
  EXPECT_EQ(bar_.loader->Cancels(), 0u);
  EXPECT_FALSE(device->IsUpdatingFirmware());
  EXPECT_EQ(device->GetFirmwareImage(), nullptr);
  EXPECT_TRUE(device->IsResetting());
  const auto statuses = connection.Statuses();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), CS::Resetting), 1);
  ASSERT_FALSE(log->Events().empty());
  const auto announced = log->Events().front();
  EXPECT_EQ(announced.phase, "resetting");
  EXPECT_TRUE(announced.resetting);
  EXPECT_EQ(announced.progress, lastProgress);
  EXPECT_EQ(announced.deviceId, device->GetDeviceId());

  // The reset bar restarts: the device is back, with no load event of its own.
  StartPump();
  Restart();
  StopPump();
  EXPECT_FALSE(device->IsResetting());
  EXPECT_EQ(connection.Statuses().back(), CS::Reconnected);
  EXPECT_TRUE(log->Finals().empty());
}

}  // namespace
}  // namespace bexlon::testing
