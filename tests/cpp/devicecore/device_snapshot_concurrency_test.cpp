// The device list and the devices' getters answer from what is known, never
// waiting on a device: not while one is read without answering, not while a
// KRN150 is in its grace, and a mock-server session does not wait behind a
// connection being handled. A KRN150 that comes back as its grace ends is
// announced consistently, and one that outlives its manager is no longer
// expected back.
#include "../mock/KelmockSession.h"
#include "DeviceCoreSupport.h"

namespace bexlon::testing {
namespace {

const Product kKrn150{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"};
const Product kKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};

usbsim::Bus& bus() { return usbsim::Bus::Instance(); }

usbsim::FaultPlan Silent() {
  usbsim::FaultPlan faults;
  faults.readTimeout = true;
  return faults;
}

// A thread that asks a device something; on leaving the scope the device
// answers again and the thread is joined.
class Asking {
 public:
  Asking(usbsim::Bus::DeviceId id, std::function<void()> ask) : id_(id), thread_(std::move(ask)) {}
  ~Asking() {
    bus().SetFaults(id_, {});
    thread_.join();
  }

 private:
  usbsim::Bus::DeviceId id_;
  std::thread thread_;
};

class SnapshotTest : public ManagerTest {
 protected:
  // A KRN150 of a running manager, unplugged and in its grace.
  void Krn150InItsGrace(std::shared_ptr<Device>& device) {
    PlugBar(kKrn150, "A1B2C3D4E5F6", false);
    StartManager();
    device = manager_->GetDevices().at(0);
    ASSERT_NO_FATAL_FAILURE(UnplugIntoGrace());
    ASSERT_TRUE(device->IsReconnecting());
  }
};

TEST_F(SnapshotTest, TheListAndTheGettersAnswerWhileASilentDeviceIsRead) {
  // Over QLP, whose interrupt reads wait for a reply until they time out.
  PlugBar(kKrn150, "A1B2C3D4E5F6", true);
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  const auto id = plugged_.back()->Id();
  const auto components = device->GetComponents();
  const auto type = device->GetDeviceType();
  ASSERT_FALSE(components.empty());

  // The device stops answering while its components are read again.
  bus().SetFaults(id, Silent());
  std::atomic<bool> refreshed{false};
  const Asking refresh(id, [&] {
    device->RefreshComponentsAndReport(true, true);
    refreshed = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return bus().Stats(id).waitingReads > 0; }));

  EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
  EXPECT_EQ(manager_->GetDefaultDevice(), device);
  EXPECT_FALSE(device->IsReconnecting());
  EXPECT_EQ(device->GetDeviceId(), L"A1B2C3D4E5F6");
  EXPECT_EQ(device->GetDeviceType(), type);
  EXPECT_EQ(device->GetComponents().size(), components.size());
  EXPECT_EQ(device->GetFirmwareBuildType(), "release");
  EXPECT_FALSE(device->GetSupportedCommands().empty());
  EXPECT_TRUE(device->HasCommand("box_address"));
  // An identify write to a component the device does not have is refused
  // from the component list, without asking the device.
  std::shared_ptr<device::command::Response> refusal;
  device->SetIntProperty("identify_bar_0", 1, [&](auto response) { refusal = std::move(response); });
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->statusName, "ErrorOutOfRange");
  // Every answer came while the device was still being read.
  EXPECT_FALSE(refreshed.load());
}

TEST_F(SnapshotTest, TheListAnswersAtOnceWhileAKrn150IsInItsGrace) {
  std::shared_ptr<Device> device;
  ASSERT_NO_FATAL_FAILURE(Krn150InItsGrace(device));
  for (int call = 0; call < 2; ++call) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
    EXPECT_EQ(manager_->GetDefaultDevice(), device);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "call " << call;  // not the grace
  }
}

TEST_F(SnapshotTest, AMockSessionIsAddedWithoutWaitingForAConnectionBeingHandled) {
  KelmockSession session;
  session.CreateDevice("krn160", "1.4.2");
  // Long enough to make the bar silent before the monitor reports it.
  debounce_ = 200ms;
  StartManager();
  auto silent = PlugBar(kKrn120, "SN-SILENT", true);
  const auto id = silent->Id();
  bus().SetFaults(id, Silent());
  // The job thread probes the bar, which does not answer.
  ASSERT_TRUE(WaitUntil([&] { return bus().Stats(id).waitingReads > 0; }));

  std::ostringstream messages;
  ASSERT_TRUE(manager_->AddMockServerSession(messages, "localhost", session.Port(), session.Token()));
  // It returned while the bar was still being probed.
  EXPECT_FALSE(manager_->WaitUntilIdleForTesting(0ms));

  // The bar goes; the session's device is set up after it.
  silent.reset();
  plugged_.clear();
  Settle();
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices.front()->GetDeviceType(), "krn160");
  const auto texts = events_->Texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "device-added"), texts.end());
}

TEST_F(SnapshotTest, AKrn150BackAsItsGraceEndsIsReportedRemovedThenAdded) {
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn150, "A1B2C3D4E5F6"));
  const auto container = NewContainer();
  PlugBar(kKrn150, state, false, container);
  std::function<void()> atAttach;
  auto settings = Settings();
  settings.beforeAttachForTesting = [&atAttach](const std::shared_ptr<Device>&) {
    if (atAttach) atAttach();
  };
  StartManager(std::move(settings));
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  events_->Clear();

  ASSERT_NO_FATAL_FAILURE(UnplugIntoGrace());
  clock_->ClearSlept();
  // The bar is back, and its grace ends right before its connection is
  // attached: the removal notice and the device's grace both end first.
  atAttach = [&] {
    clock_->Advance(Device::kDisconnectGrace);
    EXPECT_TRUE(WaitUntil([&] {
      return clock_->Waiters() == 0 && !events_->Texts().empty() && !connection.Statuses().empty();
    }));
  };
  PlugBar(kKrn150, state, false, container);
  Settle();

  EXPECT_EQ(events_->Texts(), (std::vector<std::string>{"device-removed", "device-added"}));
  EXPECT_EQ(connection.Statuses(), (std::vector<int>{device::connection::ConnectionStatus::Disconnected,
                                                     device::connection::ConnectionStatus::Connected}));
  EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
  EXPECT_FALSE(device->IsReconnecting());
  // A new arrival, not a return: no settle pauses.
  const auto slept = clock_->Slept();
  EXPECT_EQ(std::count(slept.begin(), slept.end(), Device::kReturnSettle), 0);
}

TEST_F(SnapshotTest, AKrn150BackAfterItsRemovalWasDecidedReportsDisconnectedBeforeConnected) {
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn150, "A1B2C3D4E5F6"));
  const auto container = NewContainer();
  PlugBar(kKrn150, state, false, container);
  std::function<void(const std::shared_ptr<Device>&)> atAttach;
  auto settings = Settings();
  settings.beforeAttachForTesting = [&atAttach](const std::shared_ptr<Device>& device) {
    if (atAttach) atAttach(device);
  };
  StartManager(std::move(settings));
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);

  ASSERT_NO_FATAL_FAILURE(UnplugIntoGrace());
  // The removal is decided (as the manager's notice does when its wait ends
  // first) while the device's own grace wait has not ended yet.
  atAttach = [](const std::shared_ptr<Device>& back) {
    EXPECT_TRUE(back->TakeRemovalReport(back->GetReconnectWait().generation));
  };
  PlugBar(kKrn150, state, false, container);
  Settle();
  // The grace wait ends after the device is back: it has nothing to add.
  // (The components poller's timer, started on the device's return, is the
  // one waiter left.)
  clock_->Advance(Device::kDisconnectGrace);
  ASSERT_TRUE(WaitUntil([&] { return clock_->Waiters() == 1; }));

  EXPECT_EQ(connection.Statuses(), (std::vector<int>{device::connection::ConnectionStatus::Disconnected,
                                                     device::connection::ConnectionStatus::Connected}));
  EXPECT_FALSE(device->IsReconnecting());
}

TEST_F(SnapshotTest, AKrn150BackAfterItsGraceEndedWhileTheRemovalNoticeWasHeldIsRemovedThenAdded) {
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn150, "A1B2C3D4E5F6"));
  const auto container = NewContainer();
  PlugBar(kKrn150, state, false, container);
  // The manager's removal notice is held once its wait has run out.
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  // Shared with the hook, which may run after a failed test has returned.
  const auto held = std::make_shared<std::atomic<bool>>(false);
  auto settings = Settings();
  settings.beforeRemovalReportForTesting = [held, released](const std::shared_ptr<Device>&) {
    *held = true;
    released.wait();
  };
  StartManager(std::move(settings));
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  events_->Clear();

  ASSERT_NO_FATAL_FAILURE(UnplugIntoGrace());
  // The device's own grace ends (it reports itself disconnected) while the
  // manager's notice has not decided yet; then the bar is attached.
  clock_->Advance(Device::kDisconnectGrace);
  ASSERT_TRUE(WaitUntil([&] { return held->load() && !connection.Statuses().empty(); }));
  ASSERT_FALSE(device->IsReconnecting());
  PlugBar(kKrn150, state, false, container);
  Settle();
  EXPECT_EQ(events_->Texts(), (std::vector<std::string>{"device-removed", "device-added"}));
  // The notice, let go, has nothing left to report.
  release.set_value();
  EXPECT_FALSE(WaitUntil([&] { return events_->Texts().size() > 2; }, 100ms));
  EXPECT_EQ(events_->Texts(), (std::vector<std::string>{"device-removed", "device-added"}));
  EXPECT_EQ(connection.Statuses(), (std::vector<int>{device::connection::ConnectionStatus::Disconnected,
                                                     device::connection::ConnectionStatus::Connected}));
  EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
  EXPECT_FALSE(device->IsReconnecting());
}

TEST_F(SnapshotTest, AKrn150HeldAfterItsManagerIsGoneIsNoLongerExpectedBack) {
  std::shared_ptr<Device> device;
  ASSERT_NO_FATAL_FAILURE(Krn150InItsGrace(device));

  manager_.reset();
  EXPECT_TRUE(WaitUntil([&] { return !device->IsReconnecting(); }));
  EXPECT_EQ(device->GetConnectionCount(), 0u);
}

}  // namespace
}  // namespace bexlon::testing
