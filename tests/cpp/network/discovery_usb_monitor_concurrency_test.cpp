/*
 * Runs the USB monitor with its listener thread against a simulated bus and checks which changes
 * on the bus lead to a refresh and what is then published. A typical test attaches a Recorder to
 * the monitor's publisher, calls Start, waits until the monitor is listening and then plugs or
 * unplugs devices; a change made before that wait might come too early to be noticed.
 * CountingMonitor tells how often the bus was enumerated, and Recorder collects the published
 * events under a mutex. The last tests cover a listener that fails to set up and a monitor
 * destroyed while it is still starting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DiscoveryFixture.h"
#include "network/physical/UsbMonitor.h"

namespace bexlon::testing {
namespace {

using namespace std::chrono_literals;
using network::physical::Connection;
using network::physical::ConnectionState;
using network::physical::ProductFilter;
using network::physical::WindowsUsbConnectionMonitor;

constexpr auto kDebounce = 30ms;

// Counts enumerations; stops the queue itself so that no refresh reaches a
// half-destroyed object.
class CountingMonitor : public WindowsUsbConnectionMonitor {
 public:
  explicit CountingMonitor(std::vector<ProductFilter> filters, std::chrono::milliseconds debounce = kDebounce)
      : WindowsUsbConnectionMonitor(std::move(filters), debounce) {}
  // The base destructor would be too late for this: by then `enumerations` is gone and the
  // override can no longer be called.
  ~CountingMonitor() override { Shutdown(); }
  std::vector<std::shared_ptr<Connection>> EnumerateConnections() override {
    // Counted on entry, so a count of 1 means that an enumeration has begun, not that its events
    // are published.
    ++enumerations;
    return WindowsUsbConnectionMonitor::EnumerateConnections();
  }
  // Atomic because tests poll it while a refresh may be counting on another thread.
  std::atomic<int> enumerations{0};
};

struct Event {
  std::wstring name;
  bool added;
};

class Recorder {
 public:
  // The handler captures `this`, so the recorder must still exist whenever the monitor publishes.
  void Attach(WindowsUsbConnectionMonitor& monitor) {
    monitor.publisher.Subscribe([this](void*, const utilities::event::EventArgs<ConnectionState>& args) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back({args.Payload().connection->name_, args.Payload().added});
      changed_.notify_all();
    });
  }
  // Waits at most 20 s and returns whatever has arrived, which can be fewer or more than `n`, so
  // callers check the size themselves. The predicate is tested before the first wait, so events
  // recorded earlier are not missed.
  std::vector<Event> WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class UsbMonitorThreadsTest : public SimBusTest {
 protected:
  void TearDown() override {
    // Cleared before the base class tears down, so that a test which ends early leaves no faults
    // set.
    bus().SetNotificationFaults({});
    SimBusTest::TearDown();
  }
  // The wait is bounded: a listener that never gets ready makes the test fail instead of hang.
  static bool Listening(WindowsUsbConnectionMonitor& monitor) {
    return monitor.Listening().wait_for(5s) == std::future_status::ready;
  }
};

TEST_F(UsbMonitorThreadsTest, PlugAndUnplugArePublishedOnceEach) {
  const std::vector<ProductFilter> filters = {{kVendor, kBarProduct}, {kVendor, kCameraProduct}};
  CountingMonitor monitor(filters);
  Recorder recorder;
  recorder.Attach(monitor);
  monitor.Start();
  ASSERT_TRUE(Listening(monitor));

  // The bar comes first both in the filters and on the bus, and its event is expected first
  // whether the two plugs fall into one debounce of 30 ms or into two.
  const auto barContainer = NewContainer();
  const auto cameraContainer = NewContainer();
  const auto bar = bus().Plug(BarSpec(barContainer));
  const auto camera = bus().Plug(CameraSpec(cameraContainer, MakerCamera()));
  auto events = recorder.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].added && events[1].added);
  EXPECT_EQ(events[0].name, platform::GuidToWideString(barContainer));
  EXPECT_EQ(events[1].name, platform::GuidToWideString(cameraContainer));

  bus().Unplug(bar);
  // Waiting for the third event before the camera is unplugged puts the removals into separate
  // refreshes, which fixes their order.
  events = recorder.WaitFor(3);
  bus().Unplug(camera);
  events = recorder.WaitFor(4);
  EXPECT_TRUE(monitor.WaitUntilIdleForTesting(5s));
  // Read again once the monitor is idle: WaitFor returns as soon as four events are there and
  // would not show a fifth published later.
  events = recorder.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[2].added);
  EXPECT_EQ(events[2].name, platform::GuidToWideString(barContainer));
  EXPECT_FALSE(events[3].added);
  EXPECT_EQ(events[3].name, platform::GuidToWideString(cameraContainer));
}

TEST_F(UsbMonitorThreadsTest, BurstOfNoticesGivesOneRefresh) {
  // A debounce long enough that the whole burst (six changes on the bus)
  // falls inside it, also on a busy machine.
  CountingMonitor monitor({{kVendor, kBarProduct}}, 2s);
  Recorder recorder;
  recorder.Attach(monitor);
  monitor.Start();
  ASSERT_TRUE(Listening(monitor));
  std::vector<sim::Bus::DeviceId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(bus().Plug(BarSpec(NewContainer(), L"B" + std::to_wstring(i))));
  // Five plugs and one unplug leave four devices. B0 came and went within the debounce, so it is
  // never published, and four events are expected, not six.
  bus().Unplug(ids[0]);
  recorder.WaitFor(4);
  EXPECT_TRUE(monitor.WaitUntilIdleForTesting(5s));
  EXPECT_EQ(monitor.enumerations.load(), 1);
  EXPECT_EQ(recorder.Events().size(), 4u);
}

TEST_F(UsbMonitorThreadsTest, OnlyInterfaceNoticesScheduleRefreshes) {
  CountingMonitor monitor({{kVendor, kBarProduct}});
  monitor.Start();
  ASSERT_TRUE(Listening(monitor));
  // Each of the two notices is wrong in one way: this one is an arrival with the handle device
  // type, the next has the interface type but event code 0x0007 instead of an arrival.
  bus().PostDeviceChange(platform::devices::kDbtDeviceArrival, platform::devices::kDbtDevtypHandle,
                         platform::usb::kUsbDeviceInterfaceClass);
  bus().PostDeviceChange(0x0007, platform::devices::kDbtDevtypDeviceInterface,
                         platform::usb::kUsbDeviceInterfaceClass);
  // Four debounces, 120 ms, give a wrongly scheduled refresh time to show itself.
  std::this_thread::sleep_for(kDebounce * 4);
  EXPECT_EQ(monitor.enumerations.load(), 0);
  // Any device of the class counts, in the filter or not.
  bus().Plug(Spec(NewContainer(), 0x0777, {}));
  for (int i = 0; i < 1000 && monitor.enumerations.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(monitor.enumerations.load(), 1);
}

TEST_F(UsbMonitorThreadsTest, EachMonitorReceivesItsOwnNotices) {
  CountingMonitor first({{kVendor, kBarProduct}});
  CountingMonitor second({{kVendor, kBarProduct}});
  first.Start();
  second.Start();
  // Both must be listening before the plug, since that single change is what each of them has to
  // notice.
  ASSERT_TRUE(Listening(first));
  ASSERT_TRUE(Listening(second));
  bus().Plug(BarSpec(NewContainer()));
  for (int i = 0; i < 2000 && (first.enumerations == 0 || second.enumerations == 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(first.enumerations.load(), 1);
  EXPECT_GE(second.enumerations.load(), 1);
}

TEST_F(UsbMonitorThreadsTest, ListenerSetUpFailuresPrintTheirLineAndEndTheThread) {
  const struct {
    sim::NotificationFaults faults;
    const char* line;
  } cases[] = {
      {{true, false, {}}, "RegisterClassA() failed [Error: 5]\r\n"},
      {{false, true, {}}, "CreateWindowExA() failed [Error: 5]\r\n"},
      {{false, false, std::size_t{1}}, "RegisterDeviceNotificationA() failed [Error: 5]\r\n"},
  };
  for (const auto& c : cases) {
    bus().SetNotificationFaults(c.faults);
    ::testing::internal::CaptureStdout();
    {
      CountingMonitor monitor({{kVendor, kBarProduct}});
      monitor.Start();
      // The exit code is negative until the listener thread has ended; the loop gives it about one
      // second (500 times 2 ms).
      for (int i = 0; i < 500 && monitor.ListenerExitCode() < 0; ++i) std::this_thread::sleep_for(2ms);
      EXPECT_EQ(monitor.ListenerExitCode(), 1);
      // The future stays unready even after the thread has ended, so a wait on it needs a time
      // limit.
      EXPECT_NE(monitor.Listening().wait_for(0ms), std::future_status::ready);
      // Enumeration still works without notices.
      EXPECT_TRUE(monitor.EnumerateConnections().empty());
    }  // the destructor posts nothing and does not hang
    // Read after the monitor is destroyed and compared as a whole, so extra output from the
    // destructor would fail the test too.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    // Matters most in the third case, where the window already exists when the registration for
    // notices fails.
    EXPECT_EQ(bus().LiveWindows(), 0u);
  }
}

TEST_F(UsbMonitorThreadsTest, DestroyingRightAfterStartLeavesNoWindow) {
  for (int i = 0; i < 20; ++i) {
    CountingMonitor monitor({{kVendor, kBarProduct}});
    // There is no wait for Listening here, so the destructor can meet the listener at any stage of
    // its set-up; twenty rounds vary the timing.
    monitor.Start();
  }
  EXPECT_EQ(bus().LiveWindows(), 0u);
}

}  // namespace
}  // namespace bexlon::testing
