// A bar plugged again and again in real time, with reads going to it: the
// walks of its USB monitor list it anew now and then, never gone, and the
// device core keeps up with the newest plug.
#include "DeviceCoreSupport.h"

namespace bexlon::testing {
namespace {

const Product kKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};

// The plugs come at uneven intervals, some shorter and some longer than the
// monitor's pause (100 ms here; a user's 20 to 720 ms around the default
// 500 ms), so that some walks list a plug that leaves before its connection
// is handled. Nothing is announced, the device keeps its object, and it
// answers soon after its last plug: a connection replaced before its
// handling ended is not probed on its gone nodes (four 300 ms pauses each,
// queued before the newest one), nor reported unidentified.
TEST_F(ManagerTest, ABarPluggedAgainManyTimesAnswersSoonAfterItsLastPlugAndAnnouncesNothing) {
  constexpr std::chrono::milliseconds kIntervals[] = {105ms, 12ms, 140ms, 60ms, 98ms,  130ms, 25ms,
                                                      110ms, 75ms, 145ms, 40ms, 120ms, 102ms};
  debounce_ = 100ms;
  const platform::Guid container = NewContainer();
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-BURST"));
  PlugBar(kKrn120, state, false, container);
  auto settings = Settings();
  settings.clock = nullptr;  // the system clock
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
  const auto lastPlug = std::chrono::steady_clock::now();
  const bool answered = WaitUntil(answers, 5s);
  const auto after = std::chrono::steady_clock::now() - lastPlug;
  reading = false;
  reader.join();
  ASSERT_TRUE(answered);
  EXPECT_LT(after, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms";

  Settle();
  EXPECT_TRUE(events_->Texts().empty());
  EXPECT_TRUE(connection.Statuses().empty());
  EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
}

}  // namespace
}  // namespace bexlon::testing
