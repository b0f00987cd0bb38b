// The other devices a load reaches through the device: a VYC70 camera on the
// simulated bus, which restarts by itself after its copy, and a mock device
// file, whose load agent is bound to its mock facade, and whose restart may
// not go ahead.
#include "../mock/MockConnectionSupport.h"
#include "DeviceLoadSupport.h"
#include "device/configuration/Agent.h"
#include "mock/channel/File.h"
#include "mock/channel/Mock.h"
#include "network/transport/UdpChannel.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {
namespace {

class CameraLoad : public DeviceLoadTest {
 protected:
  usbsim::Bus::DeviceId PlugCamera() {
    usbsim::DeviceSpec spec;
    spec.vendorId = 0x5C93;
    spec.productId = 0x0011;
    spec.serialNumber = L"CAM-FW";
    spec.containerId = NewContainer();
    spec.camera = camera_;
    return usbsim::Bus::Instance().Plug(spec);
  }

  std::shared_ptr<camsim::Camera> camera_ = std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
};

TEST_F(CameraLoad, APackageEndsCompleteOnceTheCameraIsBack) {
  std::vector<std::uint8_t> serial{'V', 'Y', 'C', '-', 'F', 'W'};
  serial.resize(40, 0);
  camera_->SetBuffer(39, serial);
  camera_->SetBuffer(43, VersionBlock(9, 1, 10));
  auto id = PlugCamera();
  StartManager(FirmwareSettings());
  const auto device = manager_->GetDevices().at(0);
  ASSERT_EQ(device->GetProductType(), PT::VYC70);
  LoadLog log(*device);
  ConnectionRecorder connection(*device);

  const Bytes image = Pattern(10000, 7);
  const std::string name = "Q26.VT_V9.1.12_release.img";
  const Bytes package =
      Gzip(Tar({{"config.ini.tar.gz", Pattern(300, 8)}, {name, image}, {"md5.txt", {'x'}}}));
  camera_->QueueUpgradeStatus(0x81, 40, 100);
  camera_->QueueUpgradeStatus(0x81, 98, 100);
  std::thread load([&] { device->LoadFirmware(std::make_shared<Bytes>(package), true, true); });
  // The camera restarts by itself at the end of its copy.
  ASSERT_TRUE(Within([&] { return connection.Statuses() == std::vector<int>{CS::Resetting}; }));
  usbsim::Bus::Instance().Unplug(id);
  Settle();
  id = PlugCamera();
  Settle();
  load.join();

  const auto files = camera_->Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].name, name);
  EXPECT_EQ(Crc(files[1].content), Crc(Padded(image)));
  EXPECT_EQ(camera_->Resets(), 0u);
  EXPECT_EQ(connection.Statuses(), (std::vector<int>{CS::Resetting, CS::Reconnected}));
  EXPECT_FALSE(device->IsUpdatingFirmware());
  const auto events = log.Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().phase, "starting");
  EXPECT_EQ(events.back().phase, "complete");
  EXPECT_EQ(events.back().progress, 100);
  EXPECT_EQ(log.Finals().size(), 1u);
  const auto progress = log.Progress();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

class MockFileLoad : public DeviceLoadTest {
 protected:
  // Starts the manager on the directory's mock files, watched, and returns
  // the one device listed there; null (a failure recorded) otherwise.
  std::shared_ptr<Device> StartOnTheDirectory() {
    auto settings = FirmwareSettings();
    settings.monitorFile = true;
    StartManager(std::move(settings));
    if (!manager_->AddMockDirectory(dir_.path().string())) {
      ADD_FAILURE() << "the directory was not added";
      return nullptr;
    }
    Settle();
    const auto devices = manager_->GetDevices();
    if (devices.size() != 1u) {
      ADD_FAILURE() << devices.size() << " devices listed";
      return nullptr;
    }
    return devices.front();
  }

  TempDir dir_;
};

TEST_F(MockFileLoad, TheMockFacadeTakesTheLoadAndReportsTheNewVersion) {
  WriteText(dir_ / "bar160.json", json{{"type", "krn160"},
                                       {"buildType", "release"},
                                       {"serialNumber", "MF-FW-160"},
                                       {"state", {{"firmwareVersion", "1.2.345"}}}}
                                      .dump(2));
  const auto device = StartOnTheDirectory();
  ASSERT_TRUE(device);
  const auto connection = device->FindFileConnection();
  ASSERT_TRUE(connection);
  auto* mock = dynamic_cast<protocol::channel::Mock*>(connection->GetChannels().at("fw-load").get());
  ASSERT_NE(mock, nullptr);
  // The binding hands the mock the device's version.
  EXPECT_EQ(mock->LoadedFirmwareVersion(), std::optional<std::string>("1.2.345"));
  const auto agent = FirmwareOf(*device).Agent();
  EXPECT_EQ(agent->GetChannel("fw-load", ""), connection->GetChannels().at("fw-load"));

  LoadLog log(*device);
  // A KRN160 image of later firmware still takes the block road on a mock.
  device->LoadFirmware(std::make_shared<Bytes>(BarImage(70000, HeaderForm::LongMagic, 2, 0, 1)), false, true);

  EXPECT_FALSE(FirmwareOf(*device).SendsAsFileFirst());
  EXPECT_EQ(mock->LoadedFirmwareVersion(), std::optional<std::string>("2.0.1"));
  ASSERT_EQ(log.Finals().size(), 1u);
  EXPECT_EQ(log.Events().front().phase, "starting");
  EXPECT_EQ(log.Events().back().phase, "complete");
  const auto progress = log.Progress();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_FALSE(device->IsUpdatingFirmware());
}

// A load whose restart cannot go ahead ends at once, as a reset that is
// refused does: the device answers (its update and its restart over) before
// the load's one last event, a "failure" that says why, and nothing waits
// for a return that cannot come. For every product a load restarts: a bar
// or a camera whose earlier restart's copy is kept beside its file, and a
// ZEP system hub, which the load agent has no way to restart.
TEST_F(MockFileLoad, ALoadWhoseRestartCannotGoAheadEndsAtOnceAndTheDeviceAnswers) {
  const auto identity = [](const char* type, const char* serial) {
    return json{{"type", type},
                {"buildType", "release"},
                {"serialNumber", serial},
                {"state", {{"firmwareVersion", "1.2.3"}}}};
  };
  json hub = identity("ZEP_SystemHub", "HUB-R");
  hub["ZEP_SystemHub_count"] = 1;
  hub["ZEP_AudioBar_count"] = 1;
  hub["ZEP_MicPod_count"] = 0;
  const Bytes bar = BarImage(300, HeaderForm::LongMagic, 1, 2, 4);
  const Bytes camera = Gzip(Tar({{"config.ini.tar.gz", Pattern(300, 8)},
                                 {"Q26.VT_V9.1.12_release.img", Pattern(4000, 3)},
                                 {"md5.txt", {'x'}}}));
  struct Case {
    const char* name;
    json document;
    Bytes image;
    bool keptCopy;
    const char* read;
  };
  const Case cases[] = {
      {"a KRN160 with a kept copy", identity("krn160", "R-160"), bar, true, "speaker_volume"},
      {"a KRN120 with a kept copy", identity("krn120", "R-120"), bar, true, "speaker_treble_level"},
      {"a VYC70 with a kept copy", identity("vyc70", "R-70"), camera, true, "camera_brightness"},
      {"a ZEP system hub", hub, bar, false, "speaker_volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "device.json";
    WriteText(path, c.document.dump(2));
    const fs::path copy = protocol::channel::File::RebootingPath(path);
    if (c.keptCopy) WriteText(copy, c.document.dump(2));
    const std::string reason = c.keptCopy ? "Mock file " + path.string() +
                                                " cannot restart: an earlier restart's file is kept at " +
                                                copy.string()
                                          : fw::kNoRestartText;
    const auto device = StartOnTheDirectory();
    ASSERT_TRUE(device);
    device->StopPollers();
    LoadLog log(*device);
    ConnectionRecorder connection(*device);
    DiagnosticRecorder diagnostics;

    auto load = std::async(std::launch::async,
                           [&] { device->LoadFirmware(std::make_shared<Bytes>(c.image), true, true); });
    if (load.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits for a return that cannot come";
      manager_.reset();
      load.get();
      continue;
    }
    const auto finals = log.Finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].phase, "failure");
    EXPECT_EQ(finals[0].message, reason);
    EXPECT_EQ(log.Events().back().message, reason);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_FALSE(device->IsResetting());
    EXPECT_EQ(connection.Statuses(), std::vector<int>{CS::Resetting});
    std::shared_ptr<device::command::Response> read;
    device->GetProperty(c.read, [&read](std::shared_ptr<device::command::Response> r) { read = r; });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->statusName, "Success") << read->message;
    EXPECT_TRUE(fs::exists(path));
    manager_.reset();
    fs::remove(path);
    fs::remove(copy);
  }
}

// A KRN150 stops a delivery that failed (here: cancelled) by a reset; one
// that cannot go ahead (an earlier restart's copy kept beside its file)
// leaves the device as it was, not restarting, after the load's one
// failure.
TEST_F(MockFileLoad, AKrn150WhoseStoppingResetCannotGoAheadIsNotLeftRestarting) {
  const fs::path path = dir_ / "krn150.json";
  const json document{{"type", "krn150"},
                      {"buildType", "release"},
                      {"boxAddress", "AA0000000150"},
                      {"state", {{"firmwareVersion", "1.2.3"}}}};
  WriteText(path, document.dump(2));
  WriteText(protocol::channel::File::RebootingPath(path), document.dump(2));
  const auto device = StartOnTheDirectory();
  ASSERT_TRUE(device);
  ASSERT_EQ(device->GetProductType(), PT::KRN150);
  device->StopPollers();
  LoadLog log(*device);
  ConnectionRecorder connection(*device);
  utilities::StopSource cancel;
  cancel.RequestStop();
  device->LoadFirmware(std::make_shared<Bytes>(BarImage(300, HeaderForm::LongMagic, 1, 2, 4)), true, true,
                       cancel.Token());
  const auto finals = log.Finals();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].message, fw::kCanceledText);
  EXPECT_EQ(connection.Statuses(), std::vector<int>{CS::Resetting});
  EXPECT_FALSE(device->IsResetting());
  EXPECT_FALSE(device->IsUpdatingFirmware());
}

// The load channel of a mock file's device, standing in for its mock file
// facade: its restart is refused with `refusal` when that is set; else it
// goes ahead, and when `written` is set, that is made at the file's name
// during its gap (the restarted file stays aside, and the device does not
// come back as it was, as the mock file facade tells it). `onWrite` (may be
// empty) runs at each write it gets.
class RestartingFileMock : public protocol::channel::InMemoryMock {
 public:
  RestartingFileMock(fs::path path, std::string written, std::string refusal = {},
                     std::function<void()> onWrite = {})
      : InMemoryMock(std::make_shared<protocol::channel::InMemoryMockState>(
            mock::MockDeviceFile{{"type", "krn160"}, {"state", {{"firmwareVersion", "1.2.3"}}}})),
        path_(std::move(path)),
        written_(std::move(written)),
        refusal_(std::move(refusal)),
        onWrite_(std::move(onWrite)) {
    SetProtocol("fw-load");
  }
  static std::string Kept(const fs::path& path) {
    return "Mock file " + path.string() +
           " was made again during its restart: the restarted file is kept at " +
           protocol::channel::File::RebootingPath(path).string();
  }
  bool Write(std::shared_ptr<protocol::Packet> request) override {
    if (onWrite_) onWrite_();
    return InMemoryMock::Write(std::move(request));
  }
  std::string Reboot() override {
    if (!refusal_.empty()) return refusal_;
    InMemoryMock::Reboot();
    if (written_.empty()) return {};
    // Replaced whole under its name: no walk finds the name free.
    const fs::path temporary = path_.parent_path() / "written.tmp";
    WriteText(temporary, written_);
    fs::rename(temporary, path_);
    RestartNotBack(Kept(path_));
    return {};
  }

 private:
  const fs::path path_;
  const std::string written_;
  const std::string refusal_;
  const std::function<void()> onWrite_;
};

// A load whose restart went ahead but whose name was taken during its gap
// ends as a reset does: the device lets go of its file, its update over,
// and the manager takes up what stands at the name (the device's own
// identity brings it back, "reconnected"; another is another device, and
// the restarted one is gone). A load that restarts the device at its end
// ends with a "failure" that names the kept copy; a KRN150's cancelled
// delivery, which its reset stops, keeps the cancel as its one last event.
TEST_F(MockFileLoad, ALoadWhoseNameWasTakenDuringItsRestartLetsGoOfTheFile) {
  const auto krn150 = [](const char* box) {
    return json{{"type", "krn150"},
                {"buildType", "release"},
                {"boxAddress", box},
                {"state", {{"firmwareVersion", "1.2.3"}}}};
  };
  const auto krn160 = [](const char* serial) {
    return json{{"type", "krn160"},
                {"buildType", "release"},
                {"serialNumber", serial},
                {"state", {{"firmwareVersion", "1.2.3"}}}};
  };
  // A KRN150's delivery is cancelled (its reset stops it); a KRN160's load
  // restarts the device at its end.
  struct Case {
    const char* name;
    json document;
    json written;
    bool cancel;
    const char* read;
  };
  const Case cases[] = {
      {"a KRN150's cancelled delivery, its own identity", krn150("AA0000000150"), krn150("AA0000000150"),
       true, "box_address"},
      {"a KRN150's cancelled delivery, another identity", krn150("AA0000000150"), krn150("BB0000000150"),
       true, "box_address"},
      {"a KRN160's load, its own identity", krn160("MF-160-A"), krn160("MF-160-A"), false, "speaker_volume"},
      {"a KRN160's load, another identity", krn160("MF-160-A"), krn160("MF-160-B"), false, "speaker_volume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool same = c.written == c.document;
    const fs::path path = dir_ / (c.document["type"].get<std::string>() + ".json");
    WriteText(path, c.document.dump(2));
    const std::string kept = RestartingFileMock::Kept(path);
    const auto device = StartOnTheDirectory();
    ASSERT_TRUE(device);
    device->StopPollers();
    FirmwareOf(*device).Agent()->AddChannel("mock",
                                            std::make_shared<RestartingFileMock>(path, c.written.dump(2)));
    LoadLog log(*device);
    ConnectionRecorder connection(*device);
    events_->Clear();
    utilities::StopSource cancel;
    if (c.cancel) cancel.RequestStop();
    auto load = std::async(std::launch::async, [&] {
      device->LoadFirmware(std::make_shared<Bytes>(BarImage(300, HeaderForm::LongMagic, 1, 2, 4)), true, true,
                           cancel.Token());
    });
    if (load.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits for a return that cannot come";
      manager_.reset();
      load.get();
      continue;
    }
    Settle();

    const auto finals = log.Finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].phase, "failure");
    const std::string final = c.cancel ? fw::kCanceledText : kept;
    EXPECT_EQ(finals[0].message, final);
    EXPECT_EQ(log.Events().back().message, final);
    EXPECT_FALSE(device->IsResetting());
    EXPECT_FALSE(device->IsUpdatingFirmware());
    if (same) {
      EXPECT_EQ(connection.Statuses(), (std::vector<int>{CS::Resetting, CS::Reconnected}));
      EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
      EXPECT_EQ(events_->Texts(), std::vector<std::string>{});
      std::shared_ptr<device::command::Response> read;
      device->GetProperty(c.read, [&read](std::shared_ptr<device::command::Response> r) { read = r; });
      ASSERT_TRUE(read);
      EXPECT_EQ(read->statusName, "Success") << read->message;
    } else {
      // Nothing of the file now at the name is read through the restarted device.
      EXPECT_EQ(connection.Statuses(), (std::vector<int>{CS::Resetting, CS::Disconnected}));
      EXPECT_EQ(device->GetConnectionCount(), 0u);
      ASSERT_EQ(manager_->GetDevices().size(), 1u);
      EXPECT_NE(manager_->GetDevices().front(), device);
      EXPECT_EQ(events_->Texts(), (std::vector<std::string>{"device-added", "device-removed"}));
    }
    manager_.reset();
    fs::remove(path);
  }
}

// A clock on which a wait for a restarted device's return (the load's
// kRestartWait) is seen as it begins.
class ReturnWaitClock : public ManualClock {
 public:
  bool WaitFor(const std::shared_future<void>& future, std::chrono::milliseconds duration,
               const device::StopToken& stop) override {
    if (duration == fw::DeviceFirmware::kRestartWait) waitsForReturn_.store(true);
    return ManualClock::WaitFor(future, duration, stop);
  }
  bool WaitsForReturn() const { return waitsForReturn_.load(); }

 private:
  std::atomic<bool> waitsForReturn_{false};
};

// A resumed load (its connection was lost during the copy, and it came
// back) whose restart cannot go ahead ends as the load's own does, at once:
// one refused leaves the device as it was, not restarting, while one whose
// name was taken has the device let go of its file. So does one whose
// delivery fails, which a KRN150 stops by a reset. The resume has one last
// event, a "failure" that says why, it never waits for a return that cannot
// come, and its image is let go of.
TEST_F(MockFileLoad, AResumeWhoseRestartCannotGoAheadIsNotLeftRestarting) {
  const json document{{"type", "krn150"},
                      {"buildType", "release"},
                      {"boxAddress", "AA0000000150"},
                      {"state", {{"firmwareVersion", "1.2.3"}}}};
  json other = document;
  other["boxAddress"] = "BB0000000150";
  const fs::path path = dir_ / "krn150.json";
  const std::string refusal = "Mock file cannot restart: an earlier restart's file is kept";
  struct Case {
    const char* name;
    bool cancel;  // the delivery fails (cancelled as it begins)
    std::string refusal;
    std::vector<int> statuses;
    std::string final;
  };
  const Case cases[] = {
      {"its delivery cancelled, its reset refused", true, refusal, {CS::Resetting}, fw::kCanceledText},
      {"its delivery cancelled, its name taken",
       true,
       "",
       {CS::Resetting, CS::Disconnected},
       fw::kCanceledText},
      {"delivered, its restart refused", false, refusal, {CS::Resetting}, refusal},
      {"delivered, its name taken",
       false,
       "",
       {CS::Resetting, CS::Disconnected},
       RestartingFileMock::Kept(path)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = std::make_shared<ReturnWaitClock>();
    clock_ = clock;
    WriteText(path, document.dump(2));
    const auto device = StartOnTheDirectory();
    ASSERT_TRUE(device);
    device->StopPollers();
    const auto agent = FirmwareOf(*device).Agent();
    // A delivery that fails ends after the block under way.
    std::atomic<bool> canceled{!c.cancel};
    agent->AddChannel("mock", std::make_shared<RestartingFileMock>(path, other.dump(2), c.refusal, [&] {
                        if (!canceled.exchange(true)) agent->RequestCancel();
                      }));
    LoadLog log(*device);
    ConnectionRecorder connection(*device);
    // As a load whose connection was lost during its copy leaves the device.
    device->SetFirmwareImage(std::make_shared<Bytes>(BarImage(2 * 65536, HeaderForm::LongMagic, 1, 2, 4)));
    device->ExchangeUpdatingFirmware(true);
    auto resume =
        std::async(std::launch::async, [&] { FirmwareOf(*device).ResumeLoad(device::StopToken()); });
    // The clock never moves: a resume that waits for the device's return
    // would wait until its manager is gone.
    ASSERT_TRUE(Within(
        [&] { return resume.wait_for(0s) == std::future_status::ready || clock->WaitsForReturn(); }, 60s));
    if (resume.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "the resume waits for a return that cannot come";
      manager_.reset();
      resume.get();
      fs::remove(path);
      continue;
    }
    Settle();

    const auto finals = log.Finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].phase, "failure");
    EXPECT_EQ(finals[0].message, c.final);
    EXPECT_EQ(connection.Statuses(), c.statuses);
    EXPECT_FALSE(device->IsResetting());
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_EQ(device->GetFirmwareImage(), nullptr);
    EXPECT_EQ(device->GetConnectionCount(), c.refusal.empty() ? 0u : 1u);
    EXPECT_FALSE(clock->WaitsForReturn());
    manager_.reset();
    fs::remove(path);
  }
}

// A resume that waits for its device's return ends with it, and lets go of
// its own image only: a load begun as the return is announced ("complete")
// keeps its image and its update flag.
TEST_F(MockFileLoad, AResumeEndsWithTheReturnAndLeavesALoadBegunMeanwhileItsImage) {
  const fs::path path = dir_ / "krn150.json";
  WriteText(path, json{{"type", "krn150"},
                       {"buildType", "release"},
                       {"boxAddress", "AA0000000150"},
                       {"state", {{"firmwareVersion", "1.2.3"}}}}
                      .dump(2));
  const auto device = StartOnTheDirectory();
  ASSERT_TRUE(device);
  device->StopPollers();
  // The later load's writes wait until the resume has ended.
  std::atomic<bool> holding{false};
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  const auto channel = std::make_shared<RestartingFileMock>(path, std::string(), std::string(), [&] {
    if (holding.load()) released.wait_for(60s);
  });
  FirmwareOf(*device).Agent()->AddChannel("mock", channel);
  device->SetFirmwareImage(std::make_shared<Bytes>(BarImage(300, HeaderForm::LongMagic, 1, 2, 4)));
  device->ExchangeUpdatingFirmware(true);
  std::thread resume([&] { FirmwareOf(*device).ResumeLoad(device::StopToken()); });
  ASSERT_TRUE(Within([&] { return channel->State()->Reboots() == 1; }));

  const auto later = std::make_shared<Bytes>(BarImage(300, HeaderForm::LongMagic, 1, 2, 5));
  std::thread load;
  const auto subscription = static_cast<utilities::event::Publisher<fw::LoadEvent>&>(*device).Subscribe(
      [&](void*, const auto& args) {
        if (args.Payload().phase != "complete" || load.joinable()) return;
        holding.store(true);
        load = std::thread([&] { device->LoadFirmware(later, true, true); });
        EXPECT_TRUE(Within([&] { return device->GetFirmwareImage() == later; }));
      });
  // The resumed device is back.
  device->OnReconnected();
  resume.join();
  EXPECT_EQ(device->GetFirmwareImage(), later);
  EXPECT_TRUE(device->IsUpdatingFirmware());

  // The later load goes on to its own restart, and ends with its return.
  release.set_value();
  ASSERT_TRUE(Within([&] { return channel->State()->Reboots() == 2; }));
  device->OnReconnected();
  load.join();
  EXPECT_FALSE(device->IsUpdatingFirmware());
  static_cast<utilities::event::Publisher<fw::LoadEvent>&>(*device).Unsubscribe(subscription, 2s);
}

// A hub's quorlink channel over UDP that answers the package-update
// commands: "zupkg" is accepted, "zupkg_stat" reports the queued records in
// turn (the last one repeats), every other command is echoed.
class HubQuorlink : public protocol::channel::Facade {
 public:
  explicit HubQuorlink(std::vector<Bytes> statuses)
      : Facade(std::make_shared<FakeTransport>(network::transport::UDPSocketChannel::kChannelType)),
        statuses_(std::move(statuses)) {
    protocol_ = "quorlink";
  }
  bool Write(std::shared_ptr<protocol::Packet> request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = std::dynamic_pointer_cast<protocol::quor_link::Packet>(request);
    names_.push_back(request->name_);
    return true;
  }
  std::shared_ptr<protocol::Packet> Read() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!last_) return std::make_shared<protocol::quor_link::Packet>(std::make_shared<Bytes>(64, 0));
    Bytes payload = last_->payload_ ? *last_->payload_ : Bytes{};
    if (last_->name_ == "zupkg") payload = {0x00};
    if (last_->name_ == "zupkg_stat") {
      payload = statuses_.front();
      if (statuses_.size() > 1) statuses_.erase(statuses_.begin());
    }
    protocol::quor_link::Packet reply(64, last_->HeaderByte(1), 0, last_->HeaderByte(2), last_->categoryId_,
                                      last_->functionId_, std::make_shared<Bytes>(payload), last_->name_, {},
                                      true);
    return std::make_shared<protocol::quor_link::Packet>(std::make_shared<Bytes>(*reply.wire_));
  }
  void SetProtocol(const std::string&) override {}
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }
  void Lock() override {}
  void Unlock() override {}
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> statuses_;
  std::shared_ptr<protocol::quor_link::Packet> last_;
  std::vector<std::string> names_;
};

TEST_F(MockFileLoad, AHubInstallsThePackageOnTheUpperPartOfTheScale) {
  WriteText(dir_ / "hub.json", json{{"type", "ZEP_SystemHub"},
                                    {"buildType", "release"},
                                    {"serialNumber", "HUB-FW"},
                                    {"ZEP_SystemHub_count", 1},
                                    {"ZEP_AudioBar_count", 2},
                                    {"ZEP_MicPod_count", 1},
                                    {"state", {{"firmwareVersion", "1.0.0"}}}}
                                   .dump(2));
  sender_ = std::make_shared<ScriptedSender>();
  const auto device = StartOnTheDirectory();
  ASSERT_TRUE(device);
  ASSERT_EQ(device->GetProductType(), PT::ZEPSystemHub);
  // The hub's quorlink channel rides UDP: the load agent and the
  // configuration agent both reach it (udp-qlp is found before mock-qlp).
  // Status records {status, firmware progress, component, state, state
  // progress}: Transfer at 128/255, then Done.
  const auto hub = std::make_shared<HubQuorlink>(
      std::vector<Bytes>{{0x01, 0x80, 0x00, 0x05, 0x00}, {0x02, 0xFF, 0x00, 0x0B, 0x00}});
  FirmwareOf(*device).Agent()->AddChannel("udp-qlp", hub);
  device->GetConfigurationAgent()->AddChannel("hid-qlp", hub);

  LoadLog log(*device);
  device->LoadFirmware(std::make_shared<Bytes>(Pattern(70000, 3)), false, true);

  EXPECT_TRUE(FirmwareOf(*device).SendsAsFileFirst());
  EXPECT_EQ(sender_->Writes(), std::vector<std::string>{"large 1280 70000"});
  const auto names = hub->Names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "zupkg");
  std::vector<std::pair<std::string, std::int32_t>> install;
  for (const auto& e : log.Events()) {
    if (e.phase.rfind("Enabling", 0) == 0) install.emplace_back(e.phase, e.progress);
  }
  EXPECT_EQ(install, (std::vector<std::pair<std::string, std::int32_t>>{
                         {"Enabling", 60}, {"Enabling.Transfer", 70}, {"Enabling.Done", 80}}));
  ASSERT_EQ(log.Finals().size(), 1u);
  EXPECT_EQ(log.Events().back().message, kDelivered);
  EXPECT_EQ(log.Events().back().deviceId, device->GetDeviceId());
  const auto progress = log.Progress();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_FALSE(device->IsUpdatingFirmware());
}

}  // namespace
}  // namespace bexlon::testing
