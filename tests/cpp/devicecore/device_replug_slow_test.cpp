// A bar plugged again and again in real time, with reads going to it: the
// walks of its USB monitor list it anew now and then, never gone, and the
// device core keeps up with the newest plug.
#include "DeviceCoreSupport.h"

namespace bexlon::testing {
namespace {

const Product kKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};

// The system clock, counting from Count() on the pauses a connection's
// handling takes (channel refreshes, identity retries) that run their whole
// length: the handling was not stopped meanwhile.
class HandlingPauses : public device::Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return system_->Now(); }
  void Sleep(std::chrono::milliseconds duration, const device::StopToken& stop) override {
    system_->Sleep(duration, stop);
    if (counting_.load() && IsHandlingPause(duration) && !stop.StopRequested()) ++whole_;
  }
  bool WaitFor(const std::shared_future<void>& future, std::chrono::milliseconds duration,
               const device::StopToken& stop) override {
    return system_->WaitFor(future, duration, stop);
  }
  void Count() { counting_ = true; }
  int Whole() const { return whole_.load(); }

 private:
  static bool IsHandlingPause(std::chrono::milliseconds duration) {
    auto refresh = DeviceManager::kFirstRefreshWait;
    for (int attempt = 0; attempt < DeviceManager::kRefreshAttempts; ++attempt, refresh *= 2) {
      if (duration == refresh) return true;
    }
    return duration == DeviceManager::kProbeInterval;
  }

  const std::shared_ptr<device::Clock> system_ = device::GetSystemClock();
  std::atomic<bool> counting_{false};
  std::atomic<int> whole_{0};
};

// The plugs come at uneven intervals, some shorter and some longer than the
// monitor's pause (100 ms here; a user's 20 to 720 ms around the default
// 500 ms), so that some walks list a plug that leaves before its connection
// is handled. Nothing is announced, the device keeps its object, and it
// answers without waiting out stale work: once a walk has listed the last
// plug, the handling of every connection it replaced is stopped, so none of
// them waits out another pause to probe its gone nodes again (four per
// connection, each queued before the newest one), nor is reported
// unidentified.
TEST_F(ManagerTest, ABarPluggedAgainManyTimesAnswersWithoutWaitingOutStaleProbesAndAnnouncesNothing) {
  constexpr std::chrono::milliseconds kIntervals[] = {105ms, 12ms, 140ms, 60ms, 98ms,  130ms, 25ms,
                                                      110ms, 75ms, 145ms, 40ms, 120ms, 102ms};
  debounce_ = 100ms;
  const platform::Guid container = NewContainer();
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-BURST"));
  PlugBar(kKrn120, state, false, container);
  const auto pauses = std::make_shared<HandlingPauses>();
  auto settings = Settings();
  settings.clock = pauses;
  StartManager(std::move(settings));
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  const auto device = manager_->GetDevices().front();
  ConnectionRecorder connection(*device);
  events_->Clear();
  const auto answers = [&] {
    std::shared_ptr<device::command::Response> read;
    device->GetProperty("speaker_treble_level", [&read](auto r) { read = std::move(r); });
    return read && read->statusCode == device::command::kStatusSuccess;
  };

  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) {
      answers();
      std::this_thread::sleep_for(2ms);
    }
  });
  for (const auto interval : kIntervals) {
    std::this_thread::sleep_for(interval);
    // The bar is away for too short a time for a walk to see it gone.
    std::lock_guard<std::mutex> swapping(walks_);
    plugged_.clear();
    PlugBar(kKrn120, state, false, container);
  }
  // A walk that begins now lists the last plug: from its end on, only that
  // connection is handled.
  usbMonitor_->ScheduleRefresh();
  const bool listed = usbMonitor_->WaitUntilIdleForTesting(20s);
  pauses->Count();
  const bool answered = listed && WaitUntil(answers, 60s);
  reading = false;
  reader.join();
  ASSERT_TRUE(listed);
  EXPECT_EQ(pauses->Whole(), 0);
  ASSERT_TRUE(answered);

  Settle();
  EXPECT_TRUE(events_->Texts().empty());
  EXPECT_TRUE(connection.Statuses().empty());
  EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
}

}  // namespace
}  // namespace bexlon::testing
