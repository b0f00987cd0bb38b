// Hot-plug through the real Linux backend on a umockdev testbed: a udev
// monitor's uevents reach the listener windows registered for their
// interface class and a posted close ends a window's wait at once; the USB
// monitor's list comes to what sysfs shows after changes that have no
// device "bind" or "remove" (and after uevents lost to an overflow); a
// stream of another maker's uevents gives walks paced by the debounce; the
// device manager sees bars come and go by uevents alone (a KRN150 with its
// grace); an unplug in the middle of a property read ends the read at once.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "KernelSeams.h"
#include "LinuxTestSupport.h"
#include "network/physical/UsbMonitor.h"
#include "platform/devices/DeviceNotifications.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::testing {
namespace {

namespace devices = platform::devices;
namespace usb = platform::usb;

// A window on a thread of its own that records every message it takes.
class Listener {
 public:
  explicit Listener(const std::string& className, const std::vector<platform::Guid>& classes) {
    auto& notices = usb::Usb().Notifications();
    EXPECT_EQ(notices.RegisterWindowClass(className), usb::err::kOk);
    platform::Win32Error error = 1;
    window_ = notices.CreateListenerWindow(className, error);
    EXPECT_TRUE(window_) << error;
    for (const auto& cls : classes) {
      std::uintptr_t handle = 0;
      EXPECT_EQ(window_->RegisterInterfaceNotice(cls, handle), usb::err::kOk);
    }
    thread_ = std::thread([this] {
      devices::WindowMessage message;
      while (window_->GetMessage(message) == 1) {
        if (message.message == devices::kWmClose) window_->Destroy();
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(message);
      }
      ended_ = true;
    });
  }
  ~Listener() {
    window_->PostClose();
    thread_.join();
  }

  // The device-change notices of `event` and `cls` taken so far (of the
  // devices at and below the sysfs path `under`, when given).
  std::size_t Count(std::uintptr_t event, const platform::Guid& cls, const std::string& under = "") {
    const std::wstring prefix(under.begin(), under.end());
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(messages_.begin(), messages_.end(), [&](const auto& m) {
      return m.message == devices::kWmDeviceChange && m.wParam == event &&
             m.headerDeviceType == devices::kDbtDevtypDeviceInterface && m.interfaceClass == cls &&
             m.devicePath.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  devices::MessageWindow& Window() { return *window_; }
  bool Ended() const { return ended_; }

 private:
  std::shared_ptr<devices::MessageWindow> window_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<devices::WindowMessage> messages_;
  std::atomic<bool> ended_{false};
};

TEST(LinuxNotifications, UeventsReachTheWindowsOfTheirClassAndACloseEndsTheWaitAtOnce) {
  lb::Bench bench;
  Listener both("both-classes", {usb::kUsbDeviceInterfaceClass, usb::kBulkInterfaceClass});
  Listener bulkOnly("bulk-only", {usb::kBulkInterfaceClass});

  // Another vendor's device gives USB device notices and no bulk ones. The
  // bar plugged after it marks the end of its events: a window takes them
  // in order.
  bench.Plug(lb::KeyboardUsbSpec("1-2"));
  auto bar = bench.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0003, true, true));
  const std::string barPath = bar->Nodes().sysPath;
  ASSERT_TRUE(WaitUntil([&] {
    return both.Count(devices::kDbtDeviceArrival, usb::kUsbDeviceInterfaceClass, barPath) > 0 &&
           both.Count(devices::kDbtDeviceArrival, usb::kBulkInterfaceClass, barPath) > 0 &&
           bulkOnly.Count(devices::kDbtDeviceArrival, usb::kBulkInterfaceClass, barPath) > 0;
  }));
  const std::string keyboardPath = barPath.substr(0, barPath.rfind('/')) + "/1-2";
  EXPECT_GT(both.Count(devices::kDbtDeviceArrival, usb::kUsbDeviceInterfaceClass, keyboardPath), 0u);
  EXPECT_EQ(both.Count(devices::kDbtDeviceArrival, usb::kBulkInterfaceClass, keyboardPath), 0u);
  EXPECT_EQ(bulkOnly.Count(devices::kDbtDeviceArrival, usb::kUsbDeviceInterfaceClass), 0u);

  bench.Unplug(*bar);
  ASSERT_TRUE(WaitUntil([&] {
    return both.Count(devices::kDbtDeviceRemoveComplete, usb::kUsbDeviceInterfaceClass, barPath) > 0 &&
           both.Count(devices::kDbtDeviceRemoveComplete, usb::kBulkInterfaceClass, barPath) > 0 &&
           bulkOnly.Count(devices::kDbtDeviceRemoveComplete, usb::kBulkInterfaceClass, barPath) > 0;
  }));
  EXPECT_EQ(bulkOnly.Count(devices::kDbtDeviceRemoveComplete, usb::kUsbDeviceInterfaceClass), 0u);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(bulkOnly.Window().PostClose());
  // The listener waits for notices without a time-out: only the close ends it.
  ASSERT_TRUE(WaitUntil([&] { return bulkOnly.Ended(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(bulkOnly.Window().PostClose());  // destroyed
}

// The bars the USB monitor knows, as their channel counts.
std::vector<std::size_t> KnownChannels(const network::physical::ConnectionMonitor& monitor) {
  std::vector<std::size_t> channels;
  for (const auto& connection : monitor.KnownConnections()) channels.push_back(connection->GetChannelCount());
  return channels;
}

// A change the monitor hears of by other uevents than a device's "bind" and
// "remove", or not at all, still leads to its refresh: its list comes to
// what sysfs shows.
TEST(LinuxHotplug, TheMonitorsListComesToWhatSysfsShows) {
  using Channels = std::vector<std::size_t>;
  struct Row {
    const char* name;
    std::function<void(lb::UsbDeviceSpec&)> prepare;  // the bar as it is plugged
    std::function<void(lb::Bench&, lb::EmulatedDevice&)> change;
    Channels before;
    Channels after;
    // The node of this interface (an index into UsbDeviceSpec::interfaces)
    // is root's alone when the monitor starts, and the test meets it as a
    // user does: the listing leaves it out until its rules are applied.
    std::size_t deniedNode = 0;
  } rows[] = {
      {"a device authorised later (configured without a bind of its own)",
       [](lb::UsbDeviceSpec& spec) { spec.authorized = false; },
       [](lb::Bench& bench, lb::EmulatedDevice& bar) { bench.Authorize(bar); }, Channels{}, Channels{2}},
      {"a hidraw node added after the device's bind (its driver loaded on demand)",
       [](lb::UsbDeviceSpec& spec) { spec.interfaces[2].driverLater = true; },
       [](lb::Bench& bench, lb::EmulatedDevice& bar) { bench.BindHidDriver(bar, 2); }, Channels{1},
       Channels{2}},
      {"an unplug whose uevents are all lost to an overflow", [](lb::UsbDeviceSpec&) {},
       [](lb::Bench& bench, lb::EmulatedDevice& bar) {
         lb::UdevMonitorOverflow overflow;
         bench.Unplug(bar);
         overflow.Overflow();
         ASSERT_TRUE(WaitUntil([&] { return overflow.Reported(); }));
       },
       Channels{2}, Channels{}},
      {"a hidraw node whose access rule is applied later (only the node's own event follows)",
       [](lb::UsbDeviceSpec&) {},
       [](lb::Bench& bench, lb::EmulatedDevice& bar) {
         // The rules file installed and applied to the hidraw nodes alone
         // (udevadm trigger of that subsystem): the node may be opened now,
         // and its "change" is the one uevent that says so.
         const std::string node = bar.Nodes().interfaceNodes[2];
         namespace fs = std::filesystem;
         fs::permissions(bench.Bed().Root() + node, fs::perms::owner_read | fs::perms::owner_write |
                                                        fs::perms::group_read | fs::perms::group_write |
                                                        fs::perms::others_read | fs::perms::others_write);
         const fs::path sysPath =
             fs::canonical(bench.Bed().Root() + "/sys/class/hidraw/" + fs::path(node).filename().string());
         bench.Bed().Uevent(sysPath.string().substr(bench.Bed().Root().size()), "change");
       },
       Channels{1}, Channels{2}, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lb::Bench bench;
    lb::UsbDeviceSpec spec = lb::BarUsbSpec("1-1", "SN1", 0x0002, false, false);
    row.prepare(spec);
    auto bar = bench.Plug(spec);
    // Before the monitor: its threads inherit the dropped override. The
    // denied node's notice goes to the recorder.
    std::optional<lb::WithoutAccessOverride> unprivileged;
    DiagnosticRecorder diagnostics;
    if (row.deniedNode != 0) {
      bench.Bed().DenyNode(bar->Nodes().interfaceNodes[row.deniedNode]);
      unprivileged.emplace();
    }
    // It listens from now on: the uevents of the plug are behind it. No
    // known list is set, so Run queues no refresh of its own; the one
    // queued here has ended before the change, which alone must then lead
    // to the next.
    network::physical::WindowsUsbConnectionMonitor monitor({{0x5C93, 0x0002}}, 20ms);
    monitor.Run();
    ASSERT_EQ(monitor.Listening().wait_for(10s), std::future_status::ready);
    monitor.ScheduleRefresh();
    ASSERT_TRUE(monitor.WaitUntilIdleForTesting(10s));
    ASSERT_EQ(KnownChannels(monitor), row.before);

    row.change(bench, *bar);
    EXPECT_TRUE(WaitUntil([&] {
      return monitor.WaitUntilIdleForTesting(10s) && KnownChannels(monitor) == row.after;
    })) << KnownChannels(monitor).size()
        << " bars";
  }
}

// The real USB monitor, counting its enumerations (walks).
class CountingUsbMonitor : public network::physical::WindowsUsbConnectionMonitor {
 public:
  using WindowsUsbConnectionMonitor::WindowsUsbConnectionMonitor;
  ~CountingUsbMonitor() override { Shutdown(); }
  std::vector<std::shared_ptr<network::physical::Connection>> EnumerateConnections() override {
    ++walks_;
    return WindowsUsbConnectionMonitor::EnumerateConnections();
  }
  int Walks() const { return walks_.load(); }

 private:
  std::atomic<int> walks_{0};
};

// Another maker's keyboard that sends "change" uevents without end keeps the
// monitor to about one walk (which opens every HID node of the maker's bars)
// per debounce pause, not one walk after another; the bar's change as the
// stream ends is still seen. Walks are counted against the stream's measured
// length, so a loaded machine that stretches the stream raises the bound.
TEST(LinuxHotplug, AStreamOfAnotherMakersUeventsGivesAboutOneWalkPerPause) {
  constexpr auto kPause = 250ms;
  constexpr auto kStream = 2000ms;
  lb::Bench bench;
  auto keyboard = bench.Plug(lb::KeyboardUsbSpec("1-2"));
  lb::UsbDeviceSpec spec = lb::BarUsbSpec("1-1", "SN1", 0x0002, false, false);
  spec.interfaces[2].driverLater = true;
  auto bar = bench.Plug(spec);
  CountingUsbMonitor monitor({{0x5C93, 0x0002}}, kPause);
  monitor.Run();
  ASSERT_EQ(monitor.Listening().wait_for(10s), std::future_status::ready);
  monitor.ScheduleRefresh();
  ASSERT_TRUE(monitor.WaitUntilIdleForTesting(10s));
  ASSERT_EQ(KnownChannels(monitor), std::vector<std::size_t>{1});
  const int before = monitor.Walks();

  const auto first = std::chrono::steady_clock::now();
  do {
    bench.Bed().Uevent(keyboard->Nodes().sysPath, "change");
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() - first < kStream);
  // The stream's last uevents: the bar's second HID interface comes.
  bench.BindHidDriver(*bar, 2);
  const auto last = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] {
    return monitor.WaitUntilIdleForTesting(10s) && KnownChannels(monitor) == std::vector<std::size_t>{2};
  })) << KnownChannels(monitor).size()
      << " bars";
  const double pauses = std::chrono::duration<double>(last - first) / kPause;
  EXPECT_LE(monitor.Walks() - before, pauses + 2) << "over " << pauses << " pauses";
}

TEST_F(LinuxManagerTest, UeventsOfARemovalAndAReturnGiveDeviceRemovedAndDeviceAdded) {
  Plug(kTestbedKrn120, "SN-120", At("1-1", "USB120", false));
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  events_->Clear();

  Unplug(bars_.back());
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
  EXPECT_TRUE(manager_->GetDevices().empty());

  events_->Clear();
  Plug(kTestbedKrn120, bars_.back().mock->State(), At("1-1", "USB120", false));
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-added"});
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  EXPECT_EQ(manager_->GetDevices().front(), device);
}

TEST_F(LinuxManagerTest, AKrn150KeepsItsDeviceWithinItsGraceAndIsRemovedAfterIt) {
  Plug(kTestbedKrn150, "A1B2C3D4E5F6", At("1-1", "USB150", false));
  const auto state = bars_.back().mock->State();
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  events_->Clear();

  // Back within the grace: the same device, no event.
  Unplug(bars_.back());
  ASSERT_TRUE(clock_->WaitForWaiters(2));  // the device's grace and the manager's removal notice
  EXPECT_TRUE(device->IsReconnecting());
  Plug(kTestbedKrn150, state, At("1-1", "USB150", false));
  ASSERT_TRUE(WaitUntil([&] { return !connection.Statuses().empty(); }, 20s));
  EXPECT_EQ(connection.Statuses(), std::vector<int>{device::connection::ConnectionStatus::Reconnected});
  EXPECT_TRUE(events_->Texts().empty());

  // Away longer than the grace: removed once, after it.
  Unplug(bars_.back());
  ASSERT_TRUE(WaitUntil([&] { return clock_->Waiters() >= 2; }, 20s));
  clock_->Advance(Device::kDisconnectGrace);
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
  events_->Clear();
  Plug(kTestbedKrn150, state, At("1-1", "USB150", false));
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-added"});
  EXPECT_EQ(manager_->GetDevices().at(0), device);
}

TEST_F(LinuxManagerTest, AnUnplugInTheMiddleOfAPropertyReadFailsItAtOnce) {
  // Once `drop` is set, QLP requests go unanswered: the host waits for a
  // reply that does not come.
  struct Switch {
    std::atomic<bool> drop{false};
    std::atomic<bool> signalled{false};
    std::promise<void> dropped;
  };
  const auto held = std::make_shared<Switch>();
  const auto mock = mock::sim::MockUsbDevice::Unplugged(
      BarSpec(0x5C93, 0x0003, L"USB160", NewContainer(), true),
      std::make_shared<InMemoryMockState>(BarDocument(kTestbedKrn160, "SN-160")),
      BarFirmware(PT::KRN160, "release"));
  TestbedBar bar{mock, bench_->Plug(lb::BarUsbSpec("1-1", "USB160", 0x0003, true, false),
                                    [held, mock](const usbsim::Transfer& t) {
                                      if (held->drop && t.kind == usbsim::TransferKind::InterruptOut) {
                                        if (!held->signalled.exchange(true)) held->dropped.set_value();
                                        return std::vector<lb::Frame>{};
                                      }
                                      return mock->Answer(t);
                                    })};
  for (auto& [collection, report] : mock->InitialReports()) bar.usb->Queue(false, collection, report);
  bars_.push_back(bar);
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  events_->Clear();

  held->drop = true;
  auto reply = std::async(std::launch::async, [&] {
    return AskDevice([&](auto cb) { device->GetProperty("speaker_treble_level", cb); });
  });
  ASSERT_EQ(held->dropped.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(WaitUntil([&] { return bar.usb->Stats().waitingReads > 0; }));
  const auto start = std::chrono::steady_clock::now();
  Unplug(bar);
  ASSERT_EQ(reply.wait_for(90s), std::future_status::ready);
  EXPECT_NE(reply.get()->statusCode, 200);
  // Not at the exchange's two-minute bound; the bound leaves a busy machine
  // room, and the backend's own suite shows that the unplug ends the
  // waiting read itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  ASSERT_TRUE(WaitForEvents(1));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
}

}  // namespace
}  // namespace bexlon::testing
