// A device's connection lifecycle as the upper layers see it: its
// connection and load events, the calls it makes on the firmware, file and
// audio support objects, a load cut short by an unplug, a device that
// resets, and a device reached through two connections.
#include <map>

#include "DeviceCoreSupport.h"
#include "DevicePropsSupport.h"
#include "network/physical/DormantConnections.h"
#include "network/transport/SpiChannel.h"

namespace bexlon::testing {
namespace {

namespace CS = device::connection::ConnectionStatus;

// What the support objects were asked, in order.
class SupportLog {
 public:
  // Locked because the device calls its supports from more than one thread; a resumed load, for
  // one, logs from its own.
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Hands out a copy, so a test can compare or sort it while the device goes on logging.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Empties the call list only. What was last said about parking stays, since it is a state and
  // not a sequence.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // What the device last told each support about its worker threads
  // ("firmware", "files", "audio" parked or not).
  void Park(const std::string& support, bool parked) {
    std::lock_guard<std::mutex> lock(mutex_);
    parked_[support] = parked;
  }
  std::map<std::string, bool> Parked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return parked_;
  }
  // Polls for a call logged on a thread that Settle does not wait for. The whole list is searched,
  // so a call left from before counts too: clear the log ahead of the step under test. The list is
  // checked before the time, so a call already there is found even with a bound of zero.
  bool WaitFor(const std::string& call, std::chrono::milliseconds bound = 5s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto calls = Calls();
      if (std::find(calls.begin(), calls.end(), call) != calls.end()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, bool> parked_;
};

// Logs the calls whose order the tests check, and answers from two flags of the fixture. It holds
// them by reference, so a test can change an answer after the manager has built this object, but
// the flags must outlive it.
class FakeFirmware : public device::FirmwareSupport {
 public:
  FakeFirmware(std::shared_ptr<SupportLog> log, const std::atomic<bool>& pending,
               const std::atomic<bool>& reportLoss)
      : log_(std::move(log)), pending_(pending), reportLoss_(reportLoss) {}
  void CreateLoadAgent() override { log_->Add("load agent"); }
  // Not logged, so the expected call lists need not say when or how often the device asks.
  bool IsDeliveryPending() override { return pending_.load(); }
  // The answer decides whether the device itself reports the loss: on true it publishes the "100
  // failure" load event, on false it publishes none because the load has already told its end.
  bool MarkLoadInterrupted() override {
    log_->Add("interrupted");
    return reportLoss_.load();
  }
  void StopTransfer() override { log_->Add("stop transfer"); }
  void ResumeLoad(const device::StopToken&) override { log_->Add("resume"); }
  void RestoreSelectedMotif() override { log_->Add("motif"); }
  void LoadFirmware(std::shared_ptr<std::vector<std::uint8_t>>, bool, bool) override { log_->Add("load"); }
  void CancelLoad() override { log_->Add("cancel"); }
  // Returns a default request and leaves the function it was given uncalled.
  device::ResetRequest RequestReset(std::int32_t, const std::function<void()>&) override {
    log_->Add("reset");
    return {};
  }
  // Goes to the parked map and not the call list, so parking does not disturb the expected
  // sequences.
  void ParkWorkers(bool parked) override { log_->Park("firmware", parked); }

 private:
  std::shared_ptr<SupportLog> log_;
  const std::atomic<bool>& pending_;
  const std::atomic<bool>& reportLoss_;
};

class FakeFiles : public device::FileTransferSupport {
 public:
  explicit FakeFiles(std::shared_ptr<SupportLog> log) : log_(std::move(log)) {}
  void CreateTransferAgent() override { log_->Add("transfer agent"); }
  std::shared_ptr<protocol::channel::Facade> FindFileFacade() override { return nullptr; }
  // The job is dropped without being run, so a test must not wait for its outcome.
  void QueueFileJob(device::FileJob) override {}
  void ParkWorkers(bool parked) override { log_->Park("files", parked); }

 private:
  std::shared_ptr<SupportLog> log_;
};

// Stands in for the audio layer: it logs the making of the agent, reports no running job and no
// default device, and leaves the frame reader's outputs untouched.
class FakeAudio : public device::AudioSupport {
 public:
  explicit FakeAudio(std::shared_ptr<SupportLog> log) : log_(std::move(log)) {}
  // The flag becomes part of the text, so one string comparison checks both the call and its
  // argument.
  void CreateAudioAgent(bool clean) override { log_->Add(clean ? "audio agent, clean" : "audio agent"); }
  // Drops the callback uncalled, as FastCalibrate does; waiting for an answer from either would
  // not end.
  void QueueTestTone(device::command::ResponseCallback) override {}
  void CancelTestTone() override {}
  void FastCalibrate(device::command::ResponseCallback) override {}
  bool IsAudioJobRunning() const override { return false; }
  bool IsDefaultAudioDevice() const override { return false; }
  void ReadAudioStreamFrames(std::uint64_t&, std::vector<std::uint8_t>&, std::uint32_t) override {}
  void ParkWorkers(bool parked) override { log_->Park("audio", parked); }

 private:
  std::shared_ptr<SupportLog> log_;
};

// Collects a device's load events as "progress phase: message".
class LoadRecorder : public utilities::event::Subscriber<device::firmware::LoadEvent> {
 public:
  // A Device publishes several kinds of event; the cast picks the publisher of load events among
  // its bases.
  explicit LoadRecorder(Device& device)
      : subscription_(utilities::event::Subscription::Create(
            static_cast<utilities::event::Publisher<device::firmware::LoadEvent>&>(device), this)) {}
  // An empty message leaves the blank after the colon, so a completed load reads "100 complete: ".
  void OnEvent(void*, const utilities::event::EventArgs<device::firmware::LoadEvent>& args) override {
    const auto& e = args.Payload();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::to_string(e.progress) + " " + e.phase + ": " + e.message);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  // Declared last, so it is created after the mutex and the list that OnEvent uses, and destroyed
  // before them.
  std::unique_ptr<utilities::event::Subscription> subscription_;
};

// Collects a device's status events by name.
class StatusRecorder : public utilities::event::Subscriber<device::configuration::StatusEvent> {
 public:
  explicit StatusRecorder(Device& device)
      : subscription_(utilities::event::Subscription::Create(
            static_cast<utilities::event::Publisher<device::configuration::StatusEvent>&>(device), this)) {}
  void OnEvent(void*, const utilities::event::EventArgs<device::configuration::StatusEvent>& args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps the name only; a repeated event shows as a second entry, which is how the tests see
    // that one came just once.
    names_.push_back(args.Payload().status);
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
  // Last for the same reason as in LoadRecorder: events may come only while the mutex and the list
  // exist.
  std::unique_ptr<utilities::event::Subscription> subscription_;
};

const Product kKrn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};
const Product kKrn160{"KRN160", 0x5C93, 0x0003, "krn160", "release", "1.3.7"};

class LifecycleTest : public ManagerTest {
 protected:
  // Starts from the fixture's settings and adds factories for the three supports. All of them
  // write to the one log, so the order of calls across different supports can be checked. Tests
  // that do without it run their devices without these fakes.
  DeviceManager::Settings SupportedSettings() {
    auto settings = Settings();
    settings.support.firmware = [this](Device&) {
      return std::make_unique<FakeFirmware>(log_, pending_, reportLoss_);
    };
    settings.support.fileTransfer = [this](Device&) { return std::make_unique<FakeFiles>(log_); };
    settings.support.audio = [this](Device&) { return std::make_unique<FakeAudio>(log_); };
    return settings;
  }

  // Shared with each fake, so the log lives as long as anyone may still write to it. It also
  // outlasts a manager: tests that start several must clear it or expect the earlier calls.
  std::shared_ptr<SupportLog> log_ = std::make_shared<SupportLog>();
  // False means that delivery of the image had begun, the case in which an interrupted load is
  // resumed.
  std::atomic<bool> pending_{false};
  // True by default: a load cut short is reported by the device unless a test says that the load
  // reported its own end.
  std::atomic<bool> reportLoss_{true};
};

TEST_F(LifecycleTest, InitializeBuildsTheUpperLayersAgentsInOrder) {
  auto settings = SupportedSettings();
  // Makes the third call read "audio agent"; the settings left alone give "audio agent, clean", as
  // the load tests below expect.
  settings.cleanMediaDevnodes = false;
  PlugBar(kKrn120, "SN-1", false);
  StartManager(std::move(settings));
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  EXPECT_EQ(log_->Calls(), (std::vector<std::string>{"load agent", "transfer agent", "audio agent"}));
  ASSERT_TRUE(manager_->GetDevices().front()->GetConfigurationAgent());

  // A camera gets no audio agent.
  log_->Clear();
  auto camera = std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
  std::vector<std::uint8_t> serial{'V', 'Y', 'C'};
  // Buffer 39 carries the camera's serial number; the text is filled up with zeros to 40 bytes.
  serial.resize(40, 0);
  camera->SetBuffer(39, serial);
  usbsim::DeviceSpec spec;
  spec.vendorId = 0x5C93;
  spec.productId = 0x0011;
  spec.serialNumber = L"CAM";
  spec.containerId = NewContainer();
  spec.camera = camera;
  usbsim::Bus::Instance().Plug(spec);
  Settle();
  // The bar's calls were cleared above, so these two are the camera's own, and the missing third
  // is the point.
  EXPECT_EQ(log_->Calls(), (std::vector<std::string>{"load agent", "transfer agent"}));
}

struct InterruptedLoad {
  const char* name;
  bool deliveryPending;
  // The calls logged from the second plug on, with "resume" put before "motif" whichever came
  // first.
  std::vector<std::string> afterReturn;
  bool imageKept;
  bool stillUpdating;
};

// Follows one load through unplug and return. The unplug reports the failure in both rows; whether
// delivery was pending decides the rest. Delivery begun: the image is kept, the device still
// counts as updating and the load is resumed. Delivery pending: the image is dropped at the
// unplug, and the return stops the transfer and ends the updating state.
TEST_F(LifecycleTest, ALoadCutShortByAnUnplugIsResumedOnlyWhenDeliveryHadBegun) {
  const std::vector<InterruptedLoad> rows = {
      {"delivery begun",
       false,
       {"load agent", "transfer agent", "audio agent, clean", "resume", "motif"},
       true,
       true},
      {"delivery pending",
       true,
       {"load agent", "transfer agent", "audio agent, clean", "stop transfer", "motif"},
       false,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pending_.store(row.deliveryPending);
    // Both plugs share this state and so its serial number, by which the manager finds the same
    // device again although the second plug has a container of its own.
    const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-LOAD"));
    PlugBar(kKrn120, state, false);
    StartManager(SupportedSettings());
    const auto device = manager_->GetDevices().at(0);
    ConnectionRecorder connection(*device);
    LoadRecorder load(*device);
    // Puts the device in the middle of a load without running one. The recorders subscribe before
    // this, so they hear whatever follows.
    device->ExchangeUpdatingFirmware(true);
    // The bytes do not matter; the test only asks whether the device still holds an image.
    device->SetFirmwareImage(std::make_shared<Device::Bytes>(300, 0xAB));
    log_->Clear();

    plugged_.clear();
    Settle();
    EXPECT_EQ(load.Events(),
              std::vector<std::string>{"100 failure: Device was disconnected during firmware load."});
    EXPECT_EQ(connection.Statuses(), std::vector<int>{CS::Disconnected});
    // Only the mark is made at the unplug. Stopping the transfer or resuming the load waits for
    // the return, when the agents have been built anew.
    EXPECT_EQ(log_->Calls(), std::vector<std::string>{"interrupted"});
    EXPECT_EQ(device->IsLoadNotStarted(), row.deliveryPending);
    // Already settled while the device is away: an image is kept only for a load that can be
    // resumed.
    EXPECT_EQ(device->GetFirmwareImage() != nullptr, !row.deliveryPending);

    log_->Clear();
    PlugBar(kKrn120, state, false);
    Settle();
    if (!row.deliveryPending) {
      // Settle does not cover the resume's thread, so without this wait the list could be read
      // before "resume" is in it.
      ASSERT_TRUE(log_->WaitFor("resume"));
    }
    // Descending order puts "resume" before "motif". Only the last two entries are sorted, so the
    // order of the agents before them is still checked.
    auto calls = log_->Calls();
    // The resume runs on its own thread, so it may come before the motif.
    if (!row.deliveryPending && calls.size() >= 2) std::sort(calls.end() - 2, calls.end(), std::greater<>());
    EXPECT_EQ(calls, row.afterReturn);
    EXPECT_EQ(device->GetFirmwareImage() != nullptr, row.imageKept);
    EXPECT_EQ(device->IsUpdatingFirmware(), row.stillUpdating);
    // The manager goes before the bar is unplugged, so the clean-up adds no removal to the log
    // that the next row reads.
    manager_.reset();
    plugged_.clear();
  }
}

// The counterpart of the test above: the device still counts as updating, but the load says that
// its end is already out. The unplug must then show as a lost connection and not as a second
// failure.
TEST_F(LifecycleTest, AnUnplugAfterTheLoadReportedItsOwnEndAddsNoSecondEnd) {
  PlugBar(kKrn120, "SN-ENDED", false);
  StartManager(SupportedSettings());
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  LoadRecorder load(*device);
  device->ExchangeUpdatingFirmware(true);
  // Takes effect although the manager is running, because the fake reads the flag by reference.
  reportLoss_.store(false);
  log_->Clear();

  plugged_.clear();
  Settle();
  EXPECT_EQ(log_->Calls(), std::vector<std::string>{"interrupted"});
  EXPECT_TRUE(load.Events().empty());
  EXPECT_EQ(connection.Statuses(), std::vector<int>{CS::Disconnected});
}

TEST_F(LifecycleTest, AResettingDeviceIsNotReportedGoneAndReportsItsReturnOnce) {
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn160, "SN-RESET"));
  PlugBar(kKrn160, state, true);
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  StatusRecorder status(*device);
  events_->Clear();
  device->SetResetting();
  // Asks for one "usb-speed-reset-finished" event on the next return; the return uses the request
  // up, as the second unplug below shows.
  device->SetUsbSpeedResetPending(true);

  plugged_.clear();
  Settle();
  // While it resets, neither the device's own subscribers nor the manager's hear that it has gone.
  EXPECT_TRUE(connection.Statuses().empty());
  EXPECT_TRUE(events_->Texts().empty());
  PlugBar(kKrn160, state, true);
  Settle();
  EXPECT_FALSE(device->IsResetting());
  // Reconnected, and not Connected, marks a return whose departure was not reported.
  EXPECT_EQ(connection.Statuses(), std::vector<int>{CS::Reconnected});
  EXPECT_EQ(status.Names(), std::vector<std::string>{"usb-speed-reset-finished"});
  EXPECT_TRUE(events_->Texts().empty());

  // A plain unplug afterwards: disconnected and connected, no second
  // speed-reset event.
  plugged_.clear();
  Settle();
  PlugBar(kKrn160, state, true);
  Settle();
  // The recorder is not cleared in between, so the list holds the reset's single event followed by
  // the pair of the plain unplug.
  EXPECT_EQ(connection.Statuses(), (std::vector<int>{CS::Reconnected, CS::Disconnected, CS::Connected}));
  EXPECT_EQ(status.Names(), std::vector<std::string>{"usb-speed-reset-finished"});
  EXPECT_EQ(manager_->GetDevices().at(0), device);
}

// A device plugged again before the USB monitor's next walk goes as one
// that a walk saw gone and back, whatever it was doing: resetting at the
// end of a load, it reports its return and the load's completion, and the
// load's wait for it ends; in the midst of a load, the load is cut short
// (reported, then resumed) and the device is reported gone and back.
TEST_F(LifecycleTest, ALoadingOrResettingDevicePluggedAgainGoesAsWhenAWalkSawItGone) {
  const std::string lost = "100 failure: Device was disconnected during firmware load.";
  const struct {
    const char* name;
    bool resetting;
    // True lets a walk see the bar gone before it is back; false puts the unplug and the plug
    // before one walk. The two rows of each kind expect the same outcome.
    bool walkBetween;
    std::vector<int> statuses;
    std::vector<std::string> loadEvents;
    std::vector<std::string> announced;
  } rows[] = {
      {"resetting, seen gone", true, true, {CS::Reconnected}, {"100 complete: "}, {}},
      {"resetting, plugged again before the walk", true, false, {CS::Reconnected}, {"100 complete: "}, {}},
      {"loading, seen gone",
       false,
       true,
       {CS::Disconnected, CS::Connected},
       {lost},
       {"device-removed", "device-added"}},
      {"loading, plugged again before the walk",
       false,
       false,
       {CS::Disconnected, CS::Connected},
       {lost},
       {"device-removed", "device-added"}},
  };
  // The unplug and the plug come within one pause: one walk sees both.
  debounce_ = 500ms;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-AGAIN"));
    // Both plugs use this container id, as a bar put back in its place would.
    const platform::Guid container = NewContainer();
    PlugBar(kKrn120, state, false, container);
    StartManager(SupportedSettings());
    const auto device = manager_->GetDevices().at(0);
    ConnectionRecorder connection(*device);
    LoadRecorder load(*device);
    events_->Clear();
    device->ExchangeUpdatingFirmware(true);
    device->SetFirmwareImage(std::make_shared<Device::Bytes>(300, 0xAB));
    // Armed before the unplug, as a load would do before it waits for the device to return; the
    // return must complete this future.
    const std::shared_future<void> ready = device->ArmReady();
    if (row.resetting) device->SetResetting();
    log_->Clear();

    plugged_.clear();
    // With this call skipped, the new plug has to follow within the 500 ms pause, so nothing slow
    // may come between the two.
    if (row.walkBetween) Settle();
    PlugBar(kKrn120, state, false, container);
    Settle();
    EXPECT_EQ(connection.Statuses(), row.statuses);
    EXPECT_EQ(load.Events(), row.loadEvents);
    EXPECT_EQ(events_->Texts(), row.announced);
    // One entry, and the same object: the new plug must not have made a second device.
    EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
    if (row.resetting) {
      // A wait of zero only looks: the future must be complete by the time the manager has
      // settled.
      EXPECT_EQ(ready.wait_for(0s), std::future_status::ready);
      EXPECT_FALSE(device->IsUpdatingFirmware());
      EXPECT_FALSE(device->IsResetting());
    } else {
      EXPECT_TRUE(log_->WaitFor("resume"));
      const auto calls = log_->Calls();
      // The loss is marked before anything is rebuilt for the new plug; otherwise the old load
      // could be taken for one of the new connection.
      EXPECT_EQ(calls.front(), "interrupted");
    }
    manager_.reset();
    plugged_.clear();
  }
}

// The connection count goes 1, 2, 1, 0, and only the step to 0 is reported. Neither the second
// plug nor the loss of the first may reach the subscribers.
TEST_F(LifecycleTest, ADeviceWithTwoConnectionsIsConnectedFromTheFirstToTheLast) {
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kKrn120, "SN-TWIN"));
  PlugBar(kKrn120, state, false);
  StartManager();
  const auto device = manager_->GetDevices().at(0);
  ConnectionRecorder connection(*device);
  // The same state gives the same serial number, so this plug joins the known device instead of
  // making another.
  auto second = PlugBar(kKrn120, state, false);
  Settle();
  ASSERT_EQ(manager_->AllDevicesForTesting().size(), 1u);
  EXPECT_EQ(device->GetConnectionCount(), 2u);

  plugged_.erase(plugged_.begin());
  Settle();
  EXPECT_EQ(device->GetConnectionCount(), 1u);
  EXPECT_TRUE(connection.Statuses().empty());
  plugged_.clear();
  // The test holds a pointer of its own to the second bar, so emptying the list does not unplug
  // it; this does.
  second.reset();
  Settle();
  EXPECT_EQ(device->GetConnectionCount(), 0u);
  EXPECT_EQ(connection.Statuses(), std::vector<int>{CS::Disconnected});
}

// While a device has no connection, its agents' job threads and those of
// its upper layers are parked (they end whenever idle); they are unparked
// when it is back, and a new agent made then follows the device. A KRN150
// in its grace has no connection either.
TEST_F(LifecycleTest, TheWorkersOfADeviceWithoutConnectionAreParkedUntilItIsBack) {
  const std::map<std::string, bool> parked{{"firmware", true}, {"files", true}, {"audio", true}};
  const std::map<std::string, bool> unparked{{"firmware", false}, {"files", false}, {"audio", false}};
  const Product krn150{"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"};
  for (const Product& product : {kKrn120, krn150}) {
    SCOPED_TRACE(product.name);
    const auto state = std::make_shared<InMemoryMockState>(BarDocument(product, "A1B2C3D4E5F6"));
    const auto container = NewContainer();
    PlugBar(product, state, false, container);
    StartManager(SupportedSettings());
    const auto device = manager_->GetDevices().at(0);
    EXPECT_EQ(log_->Parked(), unparked);
    const auto first = device->GetConfigurationAgent();
    ASSERT_TRUE(first->HasWorker());

    plugged_.clear();
    Settle();
    // The KRN150 is in its grace and expected back, the KRN120 is simply gone; the parking checked
    // next is the same for both.
    EXPECT_EQ(device->IsReconnecting(), product.productId == krn150.productId);
    EXPECT_EQ(log_->Parked(), parked);
    // A parked worker ends when it finds itself idle, on its own thread, so its end has to be
    // waited for.
    EXPECT_TRUE(WaitUntil([&] { return !first->HasWorker(); }));
    // Work asked for while it is away still runs (and fails: nothing is
    // there to answer).
    std::shared_ptr<device::command::Response> answer;
    // Invoke calls back before it returns, as the check right after relies on; that is also why
    // the callback may capture a local by reference.
    first->Invoke("speaker_treble_level", [&answer](auto r) { answer = std::move(r); });
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->statusName, "Success");
    // The job was given a thread although the agent is parked, and that thread must end again once
    // the job is done.
    EXPECT_TRUE(WaitUntil([&] { return !first->HasWorker(); }));

    PlugBar(product, state, false, container);
    Settle();
    EXPECT_EQ(manager_->GetDevices().at(0), device);
    EXPECT_EQ(log_->Parked(), unparked);
    // Asked for anew, since the return may have given the device another agent than the first one.
    const auto back = device->GetConfigurationAgent();
    EXPECT_TRUE(back->HasWorker());
    // Shows that the unparked worker reaches the new plug: the same property failed while the
    // device was away.
    EXPECT_EQ(Ask([&](auto cb) { device->GetProperty("speaker_treble_level", cb); })->statusName, "Success");
    manager_.reset();
    plugged_.clear();
  }
}

// The SPI stand-in answers every read with zeros: a KRN160 at 0.0.0 whose
// build byte reads as release.
TEST(DeviceIdentification, AnSpiDeviceIsAKrn160ReadThroughItsSpiFacades) {
  // The sleeper is shared by the whole process. This one returns at once, so waits between the
  // configuration's attempts cost no time; the last line of the test puts the default back for the
  // tests that follow.
  device::configuration::SetSleeper([](std::chrono::milliseconds) {});
  auto clock = std::make_shared<ManualClock>();
  auto device = std::make_shared<Device>(device::DeviceServices{clock, {}, {}, {}, {}, {}});
  auto connection = std::make_shared<network::physical::SPIConnection>(
      std::vector<std::shared_ptr<network::transport::Channel>>{
          std::make_shared<network::transport::SPIChannel>()});
  // Comes before Initialize, which identifies the device through the connection it already has.
  device->AddConnection(connection);
  ASSERT_TRUE(device->FindSpiConnection());
  EXPECT_FALSE(device->FindUsbConnection());
  device->Initialize(false);
  const auto firmware = device->GetFirmware();
  EXPECT_EQ(device->GetProductType(), PT::KRN160);
  // One sum checks all three parts of the version 0.0.0.
  EXPECT_EQ(firmware->major + firmware->minor + firmware->patch, 0);
  EXPECT_EQ(firmware->buildType, BT::Release);
  device::configuration::SetSleeper({});
}

}  // namespace
}  // namespace bexlon::testing
