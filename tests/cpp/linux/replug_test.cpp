// A device unplugged and plugged again before the USB monitor's next walk
// (a loose cable, a hub that resets its port, a device that re-enumerates on
// its own) comes back under the same connection name, with the same channel
// count, but on new nodes. The walk must take the connection it lists to the
// new plug: HID, bulk and camera requests through it reach the new nodes,
// and the nodes of the plug that left get nothing. A device that stays
// plugged keeps its connection object across walks. Through the device
// manager, such a plug announces nothing, and the device keeps its id and
// works through the new nodes, with nothing left on the old ones; and a
// camera whose path changes while it stays plugged (another with its serial
// number comes or goes) is one device, on the connection the monitor lists.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "LinuxTestSupport.h"
#include "network/physical/UsbMonitor.h"
#include "network/transport/BulkChannel.h"
#include "network/transport/HidChannel.h"
#include "network/transport/UvcChannel.h"

namespace bexlon::testing {
namespace {

namespace physical = network::physical;
namespace transport = network::transport;

// The real USB monitor, whose walks wait while the test holds them: a walk
// that a device's unplug started then sees what the test has plugged by the
// time it lets go, as a walk at the end of one debounce pause does, however
// slowly a loaded machine plugs. Holding waits for a walk already under way
// (the monitor's first, say) to end, so that no walk sees the bus half
// changed. Its events are recorded.
class HeldUsbMonitor : public physical::WindowsUsbConnectionMonitor {
 public:
  HeldUsbMonitor(std::vector<physical::ProductFilter> filters, std::chrono::milliseconds debounce)
      : WindowsUsbConnectionMonitor(std::move(filters), debounce) {
    publisher.Subscribe([this](void*, const utilities::event::EventArgs<physical::ConnectionState>& args) {
      std::lock_guard<std::mutex> lock(mutex_);
      (args.Payload().added ? added_ : removed_) += 1;
    });
  }
  ~HeldUsbMonitor() override {
    Release();
    Shutdown();
  }

  std::vector<std::shared_ptr<physical::Connection>> EnumerateConnections() override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      EXPECT_TRUE(released_.wait_for(lock, 20s, [this] { return !held_; })) << "a walk held too long";
      ++walking_;
    }
    auto found = WindowsUsbConnectionMonitor::EnumerateConnections();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --walking_;
    }
    released_.notify_all();
    return found;
  }

  void Hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    EXPECT_TRUE(released_.wait_for(lock, 20s, [this] { return walking_ == 0; })) << "a walk never ended";
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Connections reported added and removed so far.
  std::pair<int, int> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {added_, removed_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  int walking_ = 0;  // walks under way
  int added_ = 0;
  int removed_ = 0;
};

template <typename T>
std::shared_ptr<T> ChannelOf(
    const physical::Connection& connection,
    const std::function<bool(const T&)>& matches = [](const T&) { return true; }) {
  for (const auto& channel : connection.Channels()) {
    const auto typed = std::dynamic_pointer_cast<T>(channel);
    if (typed && matches(*typed)) return typed;
  }
  return nullptr;
}

// One plug of a bar with a QLP interface and a bulk interface, or of a
// VYC70.
struct Plugged {
  std::shared_ptr<lb::EmulatedDevice> usb;
  std::shared_ptr<lb::CameraNodeHandler> camera;  // null for a bar
};

constexpr std::size_t kQlpCollection = 2;

// A request of each kind through the listed connection reaches `now`'s
// nodes, and `gone` (the plug before it, when there is one) gets no call.
void ExpectRequestsReach(const physical::Connection& listed, const Plugged& now, const Plugged* gone) {
  const lb::EmulatedStats goneBefore = gone != nullptr ? gone->usb->Stats() : lb::EmulatedStats{};
  const int goneIoctls = gone != nullptr && gone->camera ? gone->camera->Use().ioctls : 0;
  if (now.camera) {
    const auto uvc = ChannelOf<transport::UvcChannel>(listed);
    ASSERT_TRUE(uvc);
    const int before = now.camera->Use().ioctls;
    std::int64_t value = 0;
    std::int64_t flags = 0;
    EXPECT_TRUE(uvc->GetCameraControl(platform::camera::camera_control::kPan, &value, &flags));
    EXPECT_GT(now.camera->Use().ioctls, before);
  } else {
    const auto qlp = ChannelOf<transport::HidChannel>(
        listed, [](const transport::HidChannel& c) { return c.UsagePage() == 0xFFCC; });
    const auto bulk = ChannelOf<transport::BulkChannel>(listed);
    ASSERT_TRUE(qlp);
    ASSERT_TRUE(bulk);
    const std::size_t written = now.usb->Written().size();
    EXPECT_TRUE(
        qlp->Write(std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xCC, 0x51})));
    EXPECT_TRUE(bulk->Write(std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x52})));
    const auto writes = now.usb->Written();
    ASSERT_EQ(writes.size(), written + 2);
    EXPECT_EQ(writes[written].kind, usbsim::TransferKind::InterruptOut);
    EXPECT_EQ(writes[written].data.at(1), 0x51);
    EXPECT_EQ(writes[written + 1].kind, usbsim::TransferKind::BulkOut);
    EXPECT_EQ(writes[written + 1].data, std::vector<std::uint8_t>{0x52});

    lb::Frame report(64, 0);
    report[0] = 0xCC;
    report[1] = 0x61;
    now.usb->Queue(false, kQlpCollection, report);
    now.usb->Queue(true, 0, lb::Frame{0x62});
    EXPECT_EQ(qlp->Read(0xCC)->at(1), 0x61);
    EXPECT_EQ(*bulk->Read(), std::vector<std::uint8_t>{0x62});
  }
  if (gone != nullptr) {
    const lb::EmulatedStats goneAfter = gone->usb->Stats();
    EXPECT_EQ(goneAfter.hidrawCalls, goneBefore.hidrawCalls);
    EXPECT_EQ(goneAfter.usbfsCalls, goneBefore.usbfsCalls);
    if (gone->camera) {
      EXPECT_EQ(gone->camera->Use().ioctls, goneIoctls);
    }
  }
}

TEST(Replug, TheListedConnectionReachesTheNodesOfTheLatestPlug) {
  enum class Kind { Bar, Camera };
  enum class Replug { Never, After5ms, After300ms, AfterAWalkSawItGone };
  struct Row {
    const char* name;
    Kind kind;
    Replug replug;
  } rows[] = {
      {"a bar plugged again 5 ms after its unplug", Kind::Bar, Replug::After5ms},
      {"a bar plugged again 300 ms after its unplug", Kind::Bar, Replug::After300ms},
      {"a bar plugged again after a walk has seen it gone", Kind::Bar, Replug::AfterAWalkSawItGone},
      {"a bar that stays plugged", Kind::Bar, Replug::Never},
      {"a VYC70 plugged again 5 ms after its unplug", Kind::Camera, Replug::After5ms},
      {"a VYC70 plugged again 300 ms after its unplug", Kind::Camera, Replug::After300ms},
      {"a VYC70 that stays plugged", Kind::Camera, Replug::Never},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lb::Bench bench;
    const auto camera = std::make_shared<lb::camsim::Camera>(lb::camsim::CameraSpec::Maker());
    const auto plug = [&] {
      if (row.kind == Kind::Bar)
        return Plugged{bench.Plug(lb::BarUsbSpec("1-1", "SN1", 0x0002, true, true)), {}};
      camera->SetPresent(true);  // the same camera, back (its unplug took it away)
      const lb::PluggedCamera plugged = lb::PlugCamera(
          bench, lb::CameraUsbSpec("1-1", lb::kMakerVendorId, lb::kVyc70ProductId, "VYC70-0042", "VYC70"),
          camera, {{1, 16}}, "/dev/video0", "Bexlon VYC70");
      return Plugged{plugged.usb, plugged.node};
    };
    const auto unplug = [&](const Plugged& plugged) {
      if (plugged.camera) plugged.camera->Disconnect();
      bench.Unplug(*plugged.usb);
    };
    Plugged first = plug();
    HeldUsbMonitor monitor({{0x5C93, 0x0002}, {0x5C93, 0x0011}},
                           physical::ConnectionMonitor::kDefaultDebounce);
    monitor.Run();
    ASSERT_EQ(monitor.Listening().wait_for(10s), std::future_status::ready);
    monitor.ScheduleRefresh();
    ASSERT_TRUE(monitor.WaitUntilIdleForTesting(10s));
    ASSERT_EQ(monitor.KnownConnections().size(), 1u);
    // Held weakly: a connection held here would keep the nodes of the plug
    // that left open (libusb still polls a usbfs node it was given).
    const std::weak_ptr<physical::Connection> before = monitor.KnownConnections().front();
    const std::wstring name = monitor.KnownConnections().front()->name_;
    const std::size_t channels = monitor.KnownConnections().front()->GetChannelCount();
    ASSERT_EQ(channels, row.kind == Kind::Bar ? 4u : 1u);
    const std::pair<int, int> eventsBefore = monitor.Events();

    Plugged now = first;
    switch (row.replug) {
      case Replug::Never:
        monitor.ScheduleRefresh();
        break;
      case Replug::After5ms:
      case Replug::After300ms:
        monitor.Hold();
        unplug(first);
        std::this_thread::sleep_for(row.replug == Replug::After5ms ? 5ms : 300ms);
        now = plug();
        monitor.Release();
        break;
      case Replug::AfterAWalkSawItGone:
        unplug(first);
        ASSERT_TRUE(WaitUntil(
            [&] { return monitor.WaitUntilIdleForTesting(10s) && monitor.KnownConnections().empty(); }));
        now = plug();
        break;
    }
    if (!WaitUntil([&] {
          const auto listed = monitor.KnownConnections();
          return monitor.WaitUntilIdleForTesting(10s) && listed.size() == 1 &&
                 (row.replug == Replug::Never) == (listed.front() == before.lock());
        })) {
      ADD_FAILURE() << (row.replug == Replug::Never ? "the connection listed before was replaced"
                                                    : "the connection listed before is still listed");
      continue;
    }
    const std::shared_ptr<physical::Connection> listed = monitor.KnownConnections().front();
    EXPECT_EQ(listed->name_, name);
    EXPECT_EQ(listed->GetChannelCount(), channels);
    // The monitor let go of the connection it replaced.
    EXPECT_EQ(before.expired(), row.replug != Replug::Never);
    const std::pair<int, int> events = monitor.Events();
    switch (row.replug) {
      case Replug::Never:
        EXPECT_EQ(events, eventsBefore);
        break;
      case Replug::After5ms:
      case Replug::After300ms:
        // The connection is taken over by the new plug's: no removal.
        EXPECT_EQ(events, std::make_pair(eventsBefore.first + 1, eventsBefore.second));
        break;
      case Replug::AfterAWalkSawItGone:
        EXPECT_EQ(events, std::make_pair(eventsBefore.first + 1, eventsBefore.second + 1));
        break;
    }
    ExpectRequestsReach(*listed, now, row.replug == Replug::Never ? nullptr : &first);
  }
}

// The device manager over the testbed, its USB monitor one whose walks the
// test holds.
class ReplugManagerTest : public LinuxManagerTest {
 protected:
  HeldUsbMonitor& StartHeldManager() {
    HeldUsbMonitor* monitor = nullptr;
    DeviceManager::Settings settings = Settings();
    settings.usbMonitorFactory = [this, &monitor](std::vector<physical::ProductFilter> filters) {
      auto made = std::make_unique<HeldUsbMonitor>(std::move(filters), debounce_);
      monitor = made.get();
      usbMonitor_ = monitor;
      return made;
    };
    StartManager(std::move(settings));
    EXPECT_NE(monitor, nullptr);
    return *monitor;
  }
};

// Through the device manager, a KRN160 plugged again before the next walk:
// nothing is announced, the device keeps its object and id, and a property
// read through it reaches the new nodes; the channels of the plug that left
// are let go by every holder (the device's facades and agents, its status
// poller), so no thread stays on them.
TEST_F(ReplugManagerTest, ABarPluggedAgainBeforeTheNextWalkAnnouncesNothingAndWorksOnItsNewNodes) {
  const TestbedBar first = Plug(kTestbedKrn160, "SN-160", At("1-1", "USB160", true));
  HeldUsbMonitor* const monitor = &StartHeldManager();
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  const auto device = manager_->GetDevices().front();
  ASSERT_EQ(device->GetDeviceId(), L"SN-160");
  ConnectionRecorder connection(*device);
  events_->Clear();
  std::weak_ptr<physical::Connection> oldConnection = monitor->KnownConnections().at(0);
  std::vector<std::weak_ptr<transport::Channel>> oldChannels;
  for (const auto& channel : oldConnection.lock()->Channels()) oldChannels.push_back(channel);
  ASSERT_FALSE(oldChannels.empty());

  monitor->Hold();
  Unplug(bars_.back());
  std::this_thread::sleep_for(5ms);
  const TestbedBar now = Plug(kTestbedKrn160, first.mock->State(), At("1-1", "USB160", true));
  monitor->Release();
  const auto released = [&] {
    return std::all_of(oldChannels.begin(), oldChannels.end(), [](const auto& c) { return c.expired(); });
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        return monitor->WaitUntilIdleForTesting(20s) && manager_->WaitUntilIdleForTesting(20s) &&
               oldConnection.expired() && released();
      },
      20s))
      << "the old connection or some of its channels are still held";

  EXPECT_TRUE(events_->Texts().empty());
  EXPECT_TRUE(connection.Statuses().empty());
  ASSERT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
  EXPECT_EQ(device->GetDeviceId(), L"SN-160");
  ASSERT_EQ(device->GetConnectionCount(), 1u);
  EXPECT_EQ(device->GetConnections().front()->connection_, monitor->KnownConnections().at(0));

  const lb::EmulatedStats goneBefore = first.usb->Stats();
  const std::size_t written = now.usb->Written().size();
  const auto read = AskDevice([&](auto cb) { device->GetProperty("speaker_treble_level", cb); });
  EXPECT_EQ(read->statusCode, 200) << read->message;
  EXPECT_GT(now.usb->Written().size(), written);
  EXPECT_EQ(first.usb->Stats().hidrawCalls, goneBefore.hidrawCalls);
}

// Two cameras with one USB serial number: the second one's arrival and
// departure change the first one's instance id, and so its video-input
// path, while it stays plugged, and the walk lists its connection anew. A
// VYC70 is known by the serial number it reports and keeps its device. A
// generic camera is known by its USB serial text, which names its port
// while the other is there: the connection goes to the device of that id
// and back, and the device of the other id loses it. Either way each listed
// device answers from its own camera alone, and no device, listed or not,
// is left holding a connection that the monitor no longer lists.
TEST_F(ReplugManagerTest, ACameraWhoseTwinComesAndGoesHasOneDeviceOnTheListedConnection) {
  constexpr const char* kPorts[2] = {"1-1", "1-2"};
  struct Row {
    const char* name;
    bool generic;
    // The first camera's id alone, and the two cameras' ids beside each
    // other.
    std::wstring alone;
    std::wstring beside[2];
    // Pan values to set through each camera's device (the sign alternates
    // from one step to the next).
    int pan[2];
  } rows[] = {
      {"two VYC70s", false, L"VYC70-0001", {L"VYC70-0001", L"VYC70-0002"}, {101, 102}},
      {"two generic cameras",
       true,
       L"G123(Webcam C930)",
       {L"G123&1-1(Webcam C930)", L"G123&1-2(Webcam C930)"},
       {3600, 7200}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<lb::camsim::Camera> cameras[2];
    lb::PluggedCamera plugged[2];
    const auto plug = [&](int i) {
      if (row.generic) {
        cameras[i] = std::make_shared<lb::camsim::Camera>(lb::camsim::CameraSpec::Generic());
        plugged[i] =
            lb::PlugCamera(*bench_, lb::CameraUsbSpec(kPorts[i], 0x046D, 0x0825, "G123", "Webcam C930"),
                           cameras[i], {{0, 6}}, "/dev/video" + std::to_string(2 * i), "Webcam C930");
        return;
      }
      cameras[i] = MakerVyc70();
      std::vector<std::uint8_t> serial{'V', 'Y', 'C', '7', '0',
                                       '-', '0', '0', '0', static_cast<std::uint8_t>('1' + i)};
      serial.resize(40, 0);
      cameras[i]->SetBuffer(39, serial);
      plugged[i] = lb::PlugCamera(
          *bench_, lb::CameraUsbSpec(kPorts[i], lb::kMakerVendorId, lb::kVyc70ProductId, "VYC", "VYC70"),
          cameras[i], {{1, 16}, {2, 20}, {3, 23}, {4, 25}}, "/dev/video" + std::to_string(2 * i),
          "Bexlon VYC70");
    };
    plug(0);
    HeldUsbMonitor& monitor = StartHeldManager();
    if (row.generic) {
      Settle();
      const auto products = manager_->GetGenericUvcProducts();
      ASSERT_FALSE(products.empty());
      manager_->AddManagedUvcProduct(products.front());
    }
    Settle();
    ASSERT_EQ(manager_->GetDevices().size(), 1u);
    const auto first = manager_->GetDevices().front();

    // No device holds a connection the monitor does not list; the devices
    // listed are those of `ids`, and each answers from its own camera (the
    // second camera's device is the one of `beside[1]`).
    int step = 0;
    const auto expectDevices = [&](std::vector<std::wstring> ids) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int sign = step++ % 2 == 0 ? 1 : -1;
      const auto known = monitor.KnownConnections();
      for (const auto& device : manager_->AllDevicesForTesting()) {
        for (const auto& facade : device->GetConnections()) {
          EXPECT_NE(std::find(known.begin(), known.end(), facade->connection_), known.end())
              << utilities::ToUtf8(device->GetDeviceId()) << " holds a connection the monitor does not list";
        }
      }
      const auto devices = manager_->GetDevices();
      std::vector<std::wstring> listed;
      for (const auto& device : devices) listed.push_back(device->GetDeviceId());
      std::sort(listed.begin(), listed.end());
      std::sort(ids.begin(), ids.end());
      ASSERT_EQ(listed, ids);
      for (const auto& device : devices) {
        const int own = ids.size() == 2 && device->GetDeviceId() == row.beside[1] ? 1 : 0;
        const int other = 1 - own;
        const int otherPan =
            cameras[other] ? cameras[other]->CameraControlState(platform::camera::camera_control::kPan).value
                           : 0;
        const int value = sign * row.pan[own];
        const auto written = AskDevice([&](auto cb) { device->SetProperty("pan_value", {value}, cb); });
        EXPECT_EQ(written->statusCode, 200) << written->message;
        EXPECT_EQ(cameras[own]->CameraControlState(platform::camera::camera_control::kPan).value, value);
        if (cameras[other]) {
          EXPECT_EQ(cameras[other]->CameraControlState(platform::camera::camera_control::kPan).value,
                    otherPan);
        }
      }
    };
    expectDevices({row.alone});

    monitor.Hold();
    plug(1);
    monitor.Release();
    Settle();
    expectDevices({row.beside[0], row.beside[1]});
    const auto beside = manager_->GetDevices();
    EXPECT_EQ(std::find(beside.begin(), beside.end(), first) != beside.end(), !row.generic);

    monitor.Hold();
    plugged[1].node->Disconnect();
    bench_->Unplug(*plugged[1].usb);
    cameras[1].reset();
    monitor.Release();
    Settle();
    expectDevices({row.alone});
    // The first camera's device is the one it had at first.
    EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{first});
    manager_.reset();
    bench_.reset();
    bench_ = std::make_unique<lb::Bench>();
  }
}

}  // namespace
}  // namespace bexlon::testing
