// Device-file requests from several threads at once, against a firmware
// delivery that runs on the same queue, and the release of a device with
// requests still queued: every request is answered exactly once, and
// nothing of the device is left running.
#include "../mock/MockConnectionSupport.h"
#include "DeviceFilesSupport.h"

namespace bexlon::testing {
namespace {

// Counts the calls of each request's callback.
class Tally {
 public:
  cmd::ResponseCallback Next() {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t index = calls_.size();
    calls_.push_back(0);
    return [this, index](std::shared_ptr<cmd::Response> r) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_[index];
      codes_.push_back(r->statusCode);
    };
  }
  // Every request answered exactly once.
  bool AllOnce() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::all_of(calls_.begin(), calls_.end(), [](int c) { return c == 1; });
  }
  bool WaitAllOnce(std::chrono::milliseconds bound) {
    return Eventually([this] { return AllOnce(); }, bound);
  }
  std::vector<std::int16_t> Codes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  std::size_t Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<int> calls_;
  std::vector<std::int16_t> codes_;
};

TEST_F(DeviceFilesTest, RequestsFromManyThreadsAndAFirmwareDeliveryNeverShareTheAgent) {
  const int baseline = BaselineThreadCount();
  const auto files = std::make_shared<SimFileDevice>();
  PlugFileBar(kKrn120, "SN-120", files);
  StartWithFiles();
  auto device = Find(L"SN-120");
  ASSERT_TRUE(device);
  Tally tally;
  std::atomic<bool> overlapped{false};
  std::atomic<bool> stop{false};
  // The firmware file road: takes the flag, runs its transfer as work of the
  // file-job queue, gives the flag back.
  std::thread firmware([&] {
    while (!stop.load()) {
      if (device->TryBeginFileTransfer()) {
        const auto ran =
            device::file::RunWithTransferAgent(*device, [&overlapped](device::file::TransferAgent& agent) {
              if (!agent.RequestFileTransferStatus()) overlapped.store(true);
            });
        if (ran.wait_for(30s) != std::future_status::ready || !ran.get()) overlapped.store(true);
        device->EndFileTransfer();
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const std::string name = (i + t) % 2 == 0 ? "IotCredentials" : "MixerEngine";
        switch ((i + t) % 3) {
          case 0:
            device->WriteFile("Data", name, "payload " + std::to_string(i), tally.Next());
            break;
          case 1:
            device->ReadFile("Data", name, tally.Next());
            break;
          default:
            device->DeleteFile("Data", name, tally.Next());
            break;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(tally.WaitAllOnce(60s));
  stop.store(true);
  firmware.join();
  EXPECT_FALSE(overlapped.load()) << "the firmware's work found the agent busy with a device-file job";
  EXPECT_EQ(tally.Requests(), 60u);
  for (const auto code : tally.Codes()) {
    // Served, refused as busy, or a read of a file that is not there.
    EXPECT_TRUE(code == 200 || code == 409 || code == 412 || code == 4 || code == 3) << code;
  }
  EXPECT_TRUE(files->Violations().empty()) << files->Violations().front();
  // Once the storm is over the flag is free and a request is served.
  Answers after;
  device->WriteFile("Data", "IotCredentials", "after", after.Callback());
  const auto served = after.At(0);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->statusCode, 200) << Said(*served);

  // Requests in flight when the device is released are answered too.
  for (int i = 0; i < 5; ++i) device->WriteFile("Data", "IotCredentials", "late", tally.Next());
  device.reset();
  manager_.reset();
  EXPECT_TRUE(tally.AllOnce());
  EXPECT_TRUE(WaitForThreadCount(baseline)) << ThreadCount() << " threads, " << baseline << " before";
}

TEST_F(DeviceFilesTest, MockReadsQueuedWhenTheDeviceIsReleasedAreEachAnsweredOnce) {
  const int baseline = BaselineThreadCount();
  TempDir dir;
  WriteText(dir / "bar.json", json{{"type", "krn120"},
                                   {"buildType", "release"},
                                   {"serialNumber", "MF-120"},
                                   {"state", {{"firmwareVersion", "1.2.3"}}}}
                                  .dump(2));
  auto settings = FileSettings();
  settings.monitorFile = true;
  StartManager(std::move(settings));
  ASSERT_TRUE(manager_->AddMockDirectory(dir.path().string()));
  Settle();
  auto device = Find(L"MF-120");
  ASSERT_TRUE(device);
  Tally tally;
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) device->ReadFile("Data", "IotCredentials", tally.Next());
    });
  }
  for (auto& caller : callers) caller.join();
  device.reset();
  manager_.reset();
  EXPECT_EQ(tally.Requests(), 60u);
  EXPECT_TRUE(tally.AllOnce());
  for (const auto code : tally.Codes()) EXPECT_TRUE(code == 200 || code == 421) << code;
  EXPECT_TRUE(WaitForThreadCount(baseline)) << ThreadCount() << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace bexlon::testing
