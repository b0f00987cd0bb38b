// Mock device files and mock-server devices become devices the way USB bars
// do, and a population of all three kinds is listed consistently.
#include "../mock/KelmockSession.h"
#include "../mock/MockConnectionSupport.h"
#include "../platform/FileReads.h"
#include "DeviceCoreSupport.h"
#include "DevicePropsSupport.h"
#include "mock/channel/File.h"
#include "network/transport/FileChannel.h"

namespace bexlon::testing {
namespace {

using protocol::channel::File;

struct MockFileRow {
  const char* file;
  json document;
  std::int32_t productType;
  std::int32_t buildType;
  const char* firmware;
  const wchar_t* identity;
};

// A clock that runs a step of the test (once) when a device pauses for a
// mock file that does not read whole yet.
class WritingClock : public ManualClock {
 public:
  void Sleep(std::chrono::milliseconds duration, const device::StopToken& stop) override {
    ManualClock::Sleep(duration, stop);
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (duration == Device::kWholeDocumentPause) step.swap(step_);
    }
    if (step) step();
  }
  void OnWholeDocumentPause(std::function<void()> step) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = std::move(step);
  }

 private:
  std::mutex mutex_;
  std::function<void()> step_;
};

// File transfer whose agent creation (the step after a device is
// identified) runs a step of the test, once.
class TransferCreationStep : public device::FileTransferSupport {
 public:
  explicit TransferCreationStep(std::shared_ptr<std::function<void()>> step) : step_(std::move(step)) {}
  void CreateTransferAgent() override {
    std::function<void()> step;
    step.swap(*step_);
    if (step) step();
  }
  std::shared_ptr<protocol::channel::Facade> FindFileFacade() override { return nullptr; }
  void QueueFileJob(device::FileJob) override {}

 private:
  std::shared_ptr<std::function<void()>> step_;
};

class MockRoadsTest : public ManagerTest {
 protected:
  DeviceManager::Settings MockSettings() {
    auto settings = Settings();
    settings.monitorFile = true;
    return settings;
  }

  // The text of the failure of a restart of the mock file at `path` whose
  // name was taken during its gap.
  static std::string NameTakenText(const fs::path& path) {
    return "Mock file " + path.string() +
           " was made again during its restart: the restarted file is kept at " +
           File::RebootingPath(path).string();
  }

  // Manager settings whose devices' reset begins its restart and, in its
  // gap, replaces the file at `path` whole with `written` (no walk finds
  // the name free): the restart ends as one whose name was taken. Counts
  // the resets in `resets`.
  DeviceManager::Settings NameTakenAtReset(std::atomic<int>& resets, const fs::path& path,
                                           std::function<json()> written) {
    auto settings = MockSettings();
    settings.support.firmware = [&resets, path, written](Device&) {
      return std::make_unique<ResettingFirmware>(resets, [path, written](const std::function<void()>& begun) {
        begun();
        const fs::path replacement = path.parent_path() / "written.tmp";
        WriteText(replacement, written().dump(2));
        fs::rename(replacement, path);
        return device::ResetRequest{true, "ErrorDeviceError", NameTakenText(path), true};
      });
    };
    return settings;
  }

  // The device whose identity is `id`, among the listed ones.
  std::shared_ptr<Device> Listed(const std::wstring& id) {
    for (const auto& device : manager_->GetDevices()) {
      if (device->GetDeviceId() == id) return device;
    }
    return nullptr;
  }

  // Waits (10 s at most) until the device whose identity is `id` is listed,
  // or, with `present` false, is listed no more.
  bool EventuallyListed(const std::wstring& id, bool present = true) {
    return Eventually(
        [&] {
          Settle();
          return (Listed(id) != nullptr) == present;
        },
        10s);
  }

  // The whole text of a mock KRN190 file ("MF-190", firmware 1.2.3) with the
  // default status its commands and components are read from; empty, and
  // the test failed, when it cannot be built.
  static std::string Krn190Text() {
    const json identity{{"type", "krn190"},
                        {"buildType", "release"},
                        {"serialNumber", "MF-190"},
                        {"state", {{"firmwareVersion", "1.2.3"}}}};
    json document;
    std::string error;
    if (!mock::BuildDefaultStatusForMockFile(identity, document, &error)) {
      ADD_FAILURE() << error;
      return {};
    }
    return document.dump(2);
  }

  TempDir dir_;
};

TEST_F(MockRoadsTest, MockFilesBecomeIdentifiedDevices) {
  const std::vector<MockFileRow> rows = {
      {"bar160.json",
       {{"type", "krn160"},
        {"buildType", "development"},
        {"serialNumber", "MF-160"},
        {"state", {{"firmwareVersion", "1.3.5"}}}},
       PT::KRN160,
       BT::Development,
       "1.3.5",
       L"MF-160"},
      // The version read decides a KRN150's build type, whatever the file
      // says.
      {"bar150.json",
       {{"type", "krn150"},
        {"buildType", "development"},
        {"boxAddress", "AABBCCDDEEFF"},
        {"state", {{"firmwareVersion", "2.10.44"}}}},
       PT::KRN150,
       BT::Release,
       "2.10.44",
       L"AABBCCDDEEFF"},
      // A mock camera is release firmware whatever the file says.
      {"camera.json",
       {{"type", "vyc70"},
        {"buildType", "development"},
        {"serialNumber", "MF-CAM"},
        {"state", {{"firmwareVersion", "9.1.12"}}}},
       PT::VYC70,
       BT::Release,
       "9.1.12",
       L"MF-CAM"},
      {"hub.json",
       {{"type", "ZEP_SystemHub"},
        {"buildType", "release"},
        {"serialNumber", "MF-HUB"},
        {"ZEP_SystemHub_count", 1},
        {"ZEP_AudioBar_count", 2},
        {"ZEP_MicPod_count", 1},
        {"state", {{"firmwareVersion", "1.10.7"}}}},
       PT::ZEPSystemHub,
       BT::Release,
       "1.10.7",
       L"MF-HUB"},
  };
  for (const auto& row : rows) WriteText(dir_ / row.file, row.document.dump(2));
  StartManager(MockSettings());
  EXPECT_TRUE(manager_->RemoveMockDirectory((dir_ / "elsewhere").string()));
  ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
  Settle();
  ASSERT_EQ(manager_->GetDevices().size(), rows.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const auto device = Listed(row.identity);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->FindFileConnection());
    EXPECT_EQ(device->GetProductType(), row.productType);
    EXPECT_EQ(device->GetFirmware()->buildType, row.buildType);
    EXPECT_EQ(FirmwareText(*device->GetFirmware()), row.firmware);
  }
  // The hub is its own first component.
  ASSERT_FALSE(Listed(L"MF-HUB")->GetComponents().empty());
  EXPECT_EQ(Listed(L"MF-HUB")->GetComponents().front().first, 5u);

  // A file that vanishes is a device removed; the file back is the same
  // device added.
  const auto bar = Listed(L"MF-160");
  events_->Clear();
  fs::remove(dir_ / "bar160.json");
  ASSERT_TRUE(EventuallyListed(L"MF-160", false));
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
  WriteText(dir_ / "bar160.json", rows[0].document.dump(2));
  ASSERT_TRUE(EventuallyListed(L"MF-160"));
  EXPECT_EQ(Listed(L"MF-160"), bar);
  EXPECT_EQ(events_->Texts(), (std::vector<std::string>{"device-removed", "device-added"}));
}

TEST_F(MockRoadsTest, AFileWrittenInPlaceWhileItsDeviceIsReadGivesTheIdentityOfTheWholeDocument) {
  // The file is written in place, in two steps, while its device is read:
  // the first half, a pause of several monitor polls, then the rest, which
  // comes while the device waits for the file to read whole (or never,
  // when nothing waits). The writing starts as a known device gets its
  // connection back, or once a new device has been identified (before its
  // components and commands are read).
  struct Case {
    const char* name;
    bool returning;
  };
  const std::string text = Krn190Text();
  ASSERT_FALSE(text.empty());
  for (const Case& c : {Case{"a returning device", true}, Case{"a new device", false}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string(c.returning ? "returning" : "new") + ".json");
    auto clock = std::make_shared<WritingClock>();
    clock_ = clock;
    // The manager's threads run these; they hold what they use.
    const std::function<void()> writeInTwoSteps = [clock, text, path] {
      {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text.substr(0, text.size() / 2);
      }
      std::this_thread::sleep_for(50ms);
      clock->OnWholeDocumentPause([text, path] {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text.substr(text.size() / 2);
      });
    };
    auto settings = MockSettings();
    const auto afterIdentification = std::make_shared<std::function<void()>>();
    settings.support.fileTransfer = [afterIdentification](Device&) {
      return std::make_unique<TransferCreationStep>(afterIdentification);
    };
    const auto writeOnAttach = std::make_shared<std::atomic<bool>>(false);
    settings.beforeAttachForTesting = [writeOnAttach, writeInTwoSteps](const std::shared_ptr<Device>&) {
      if (writeOnAttach->exchange(false)) writeInTwoSteps();
    };
    if (!c.returning) *afterIdentification = writeInTwoSteps;
    WriteText(path, text);
    StartManager(std::move(settings));
    ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
    ASSERT_TRUE(EventuallyListed(L"MF-190"));
    const auto device = Listed(L"MF-190");
    if (c.returning) {
      ASSERT_EQ(device->GetDeviceType(), "krn190");
      fs::remove(path);
      ASSERT_TRUE(EventuallyListed(L"MF-190", false));
      *writeOnAttach = true;
      WriteText(path, text);
      ASSERT_TRUE(EventuallyListed(L"MF-190"));
      EXPECT_EQ(Listed(L"MF-190"), device);
    }
    Settle();
    EXPECT_TRUE(ReadText(path) == text) << "the file was not finished";
    EXPECT_EQ(device->GetDeviceType(), "krn190");
    EXPECT_EQ(FirmwareText(*device->GetFirmware()), "1.2.3");
    EXPECT_EQ(device->GetFirmwareBuildType(), "release");
    EXPECT_TRUE(device->HasCommand("speaker_bass_level"));
    EXPECT_EQ(device->GetComponents().size(), 3u);
    manager_.reset();
    fs::remove(path);
  }
}

TEST_F(MockRoadsTest, AFileLeftHalfWrittenAsItsDeviceComesBackHoldsTheDeviceLessThanTwoSeconds) {
  // Written over with its first half as its known device gets the connection
  // back, and never finished: the device's reading waits less than 2 s in
  // all for the file (the manager's job thread is held meanwhile), and the
  // device keeps the identity and commands the whole document gave it.
  const std::string text = Krn190Text();
  ASSERT_FALSE(text.empty());
  const fs::path path = dir_ / "bar.json";
  WriteText(path, text);
  auto settings = MockSettings();
  const auto halfOnAttach = std::make_shared<std::atomic<bool>>(false);
  settings.beforeAttachForTesting = [halfOnAttach, path, text](const std::shared_ptr<Device>&) {
    if (halfOnAttach->exchange(false)) WriteText(path, text.substr(0, text.size() / 2));
  };
  StartManager(std::move(settings));
  ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
  ASSERT_TRUE(EventuallyListed(L"MF-190"));
  const auto device = Listed(L"MF-190");
  fs::remove(path);
  ASSERT_TRUE(EventuallyListed(L"MF-190", false));
  const std::size_t before = clock_->Slept().size();
  *halfOnAttach = true;
  WriteText(path, text);
  ASSERT_TRUE(EventuallyListed(L"MF-190"));
  Settle();
  ASSERT_FALSE(*halfOnAttach);
  const auto slept = clock_->Slept();
  const auto pauses = std::count(slept.begin() + static_cast<std::ptrdiff_t>(before), slept.end(),
                                 Device::kWholeDocumentPause);
  EXPECT_GT(pauses, 0);
  EXPECT_LT(pauses * Device::kWholeDocumentPause.count(), 2000);
  EXPECT_EQ(Listed(L"MF-190"), device);
  EXPECT_EQ(device->GetDeviceType(), "krn190");
  EXPECT_EQ(FirmwareText(*device->GetFirmware()), "1.2.3");
  EXPECT_TRUE(device->HasCommand("speaker_bass_level"));
}

// A device read again from its mock file (as when its connection comes
// back), on the test's thread.
class MockFileReadAgainTest : public MockFileDeviceTest {
 protected:
  static std::string Version(const Device& device) {
    const auto firmware = device.GetFirmware();
    return std::to_string(firmware->major) + "." + std::to_string(firmware->minor) + "." +
           std::to_string(firmware->patch);
  }
};

TEST_F(MockFileReadAgainTest, AFileGoneOrUnreadableIsNotWaitedForAsOneBeingWrittenIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    int pauses;
  };
  const Case cases[] = {
      {"half-written",
       [](const fs::path& p) {
         const std::string text = ReadText(p);
         WriteText(p, text.substr(0, text.size() / 2));
       },
       Device::kWholeDocumentReadings - 1},
      {"gone", [](const fs::path& p) { fs::remove(p); }, 0},
      {"a directory",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       0},
      {"over the size limit",
       [](const fs::path& p) { fs::resize_file(p, network::transport::FileChannel::kMaxDocumentBytes + 1); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto device = Open(DefaultDocument("krn160", "release", "1.9.0"), std::string(c.name) + ".json");
    c.make(path_);
    clock_->ClearSlept();
    device->Initialize(false);
    const auto slept = clock_->Slept();
    EXPECT_EQ(std::count(slept.begin(), slept.end(), Device::kWholeDocumentPause), c.pauses);
    EXPECT_EQ(device->GetProductType(), PT::KRN160);
    EXPECT_EQ(Version(*device), "1.9.0");
    device_.reset();
  }
}

TEST_F(MockFileReadAgainTest, AFileChangedOnceReadWholeLeavesTheDeviceItsIdentity) {
  // The file reads whole, and is written over with its first half just as
  // the identity is read from it (its second reading): that identity is not
  // the whole document's, and the device keeps the one it has.
  const auto device = Open(DefaultDocument("krn160", "release", "1.9.0"));
  const std::string text = ReadText(path_);
  FileReads reads(path_);
  reads.BeforeReading(2, [&] { WriteText(path_, text.substr(0, text.size() / 2)); });
  device->Initialize(false);
  EXPECT_EQ(ReadText(path_), text.substr(0, text.size() / 2)) << "the file was not written over";
  EXPECT_EQ(device->GetProductType(), PT::KRN160);
  EXPECT_EQ(Version(*device), "1.9.0");
}

// A restart whose put-back finds the file's name taken (a file written
// there during the gap, which the monitor never saw go) ends at once: a
// "failure" load event names the kept copy, and the device leaves the file.
// What stands at the name is then taken up as a new listing of it: the same
// identity brings the device back ("reconnected", its calls answered from
// its own file), another one (a file without a serial number too) is
// another device, and the restarted one is gone ("disconnected", no
// connection to read another device's file through).
TEST_F(MockRoadsTest, ARestartWhoseNameWasTakenEndsAtOnceAndTheFileThereIsTakenUpAnew) {
  const auto bar = [](const char* serial) {
    json document{{"type", "krn160"}, {"buildType", "release"}, {"state", {{"firmwareVersion", "1.2.3"}}}};
    if (serial != nullptr) document["serialNumber"] = serial;
    return document;
  };
  struct Case {
    const char* name;
    json written;
    bool same;
  };
  const Case cases[] = {{"the same identity", bar("MF-A"), true},
                        {"another identity", bar("MF-B"), false},
                        {"no serial number", bar(nullptr), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "bar.json";
    WriteText(path, bar("MF-A").dump(2));
    const std::string kept = NameTakenText(path);
    std::atomic<int> resets{0};
    StartManager(NameTakenAtReset(resets, path, [&c] { return c.written; }));
    ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
    ASSERT_TRUE(EventuallyListed(L"MF-A"));
    const auto device = Listed(L"MF-A");
    device->StopPollers();
    EventLog events(*device);
    LoadTexts loads(*device);
    DiagnosticRecorder diagnostics;
    events_->Clear();

    EXPECT_EQ(Ask([&](auto cb) { device->SetIntProperty("devadmin_reset", 1, cb); })->statusName, "Success");
    ASSERT_TRUE(Eventually(
        [&] {
          Settle();
          return !device->IsResetting();
        },
        10s));
    EXPECT_EQ(loads.Take(), std::vector<std::string>{"100 failure: " + kept});
    EXPECT_FALSE(device->IsUpdatingFirmware());
    if (c.same) {
      EXPECT_EQ(events.Take(), (std::vector<std::string>{"#2", "#2", "#3"}));
      EXPECT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
      EXPECT_EQ(Ask([&](auto cb) { device->SetIntProperty("speaker_bass_level", 7, cb); })->statusName,
                "Success");
      EXPECT_EQ(ReadJsonFile(path)["state"]["speakerBassLevel"], "7");
      EXPECT_EQ(events_->Texts(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(events.Take(), (std::vector<std::string>{"#2", "#2", "#1"}));
      ASSERT_EQ(manager_->GetDevices().size(), 1u);
      EXPECT_NE(manager_->GetDevices().front(), device);
      EXPECT_EQ(device->GetConnectionCount(), 0u);
      EXPECT_EQ(Ask([&](auto cb) { device->GetProperty("speaker_bass_level", cb); })->statusName,
                "ErrorNoActiveConnection");
      EXPECT_EQ(events_->Texts(), (std::vector<std::string>{"device-added", "device-removed"}));
    }
    manager_.reset();
    fs::remove(path);
  }
}

// A restart whose name was taken, begun on the manager's job thread by a
// C++ handler of an event (the manager's "device-added", under its lock of
// announcements; another device's "disconnected"), ends once that handler
// has returned: the reset answers at once, without waiting for the job
// thread it runs on, and the restarted device is gone, the file at its name
// a new device.
TEST_F(MockRoadsTest, ARestartBegunOnTheJobThreadWhoseNameWasTakenEndsOnceTheHandlerReturns) {
  const auto bar = [](const char* serial) {
    return json{{"type", "krn160"},
                {"buildType", "release"},
                {"serialNumber", serial},
                {"state", {{"firmwareVersion", "1.2.3"}}}};
  };
  enum class Handler { kDeviceAdded, kOtherDisconnected };
  for (const Handler handler : {Handler::kOtherDisconnected, Handler::kDeviceAdded}) {
    SCOPED_TRACE(handler == Handler::kDeviceAdded ? "device-added" : "another device's disconnected");
    const fs::path path = dir_ / "bar.json";
    const fs::path other = dir_ / "other.json";
    WriteText(path, bar("MF-A").dump(2));
    if (handler == Handler::kOtherDisconnected) WriteText(other, bar("MF-C").dump(2));
    const std::string kept = NameTakenText(path);
    std::atomic<int> resets{0};
    StartManager(NameTakenAtReset(resets, path, [&bar] { return bar("MF-B"); }));
    std::shared_ptr<Device> device;
    std::atomic<bool> answered{false};
    std::string answer;
    const auto reset = [&] {
      device = Listed(L"MF-A");
      if (!device) return;
      device->ResetDevice([&answer](std::shared_ptr<Response> r) { answer = r->statusName; });
      answered.store(true);
    };
    using Announcements = utilities::event::Publisher<std::string>;
    using Connection = utilities::event::Publisher<device::connection::Event>;
    std::int32_t subscription = 0;
    std::shared_ptr<Device> otherDevice;
    if (handler == Handler::kDeviceAdded) {
      subscription = static_cast<Announcements&>(*manager_).Subscribe([&](void*, const auto& args) {
        if (args.Payload() == "device-added" && resets.load() == 0) reset();
      });
      ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
    } else {
      ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
      ASSERT_TRUE(EventuallyListed(L"MF-A") && EventuallyListed(L"MF-C"));
      otherDevice = Listed(L"MF-C");
      subscription = static_cast<Connection&>(*otherDevice).Subscribe([&](void*, const auto& args) {
        if (args.Payload().status == 1 && resets.load() == 0) reset();
      });
      fs::remove(other);
    }
    if (!Eventually([&] { return answered.load(); }, 10s)) {
      ADD_FAILURE() << "the reset waits for the job thread it runs on";
      clock_->Advance(Device::kResetReturnWait);
      ASSERT_TRUE(Eventually([&] { return answered.load(); }, 10s));
    }
    EXPECT_EQ(answer, "Success");
    ASSERT_TRUE(device);
    EXPECT_TRUE(EventuallyListed(L"MF-B"));
    EXPECT_TRUE(EventuallyListed(L"MF-A", false));
    EXPECT_FALSE(device->IsResetting());
    EXPECT_EQ(device->GetConnectionCount(), 0u);
    if (otherDevice) {
      static_cast<Connection&>(*otherDevice).Unsubscribe(subscription, 2s);
    } else {
      static_cast<Announcements&>(*manager_).Unsubscribe(subscription, 2s);
    }
    manager_.reset();
    fs::remove(path);
  }
}

TEST_F(MockRoadsTest, AFileThatDoesNotReadAsADeviceWhenProbedIsListedAgainOnceRewritten) {
  // The monitor lists the file whole; it is written over in place just then
  // (its first half, before the manager probes it), and the rest comes once
  // the manager has given the connection up, or just as it does (the file
  // is whole before its monitor hears of it). Either way the file is listed
  // again once whole, as the device it describes.
  struct Case {
    const char* name;
    bool finishAsGivenUp;
  };
  const std::string text = Krn190Text();
  ASSERT_FALSE(text.empty());
  const std::string givenUp = "unable to initialize device\n";
  for (const Case& c : {Case{"finished later", false}, Case{"finished as it is given up", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string(c.finishAsGivenUp ? "as" : "later") + ".json");
    WriteText(path, text);
    auto settings = MockSettings();
    const auto broken = std::make_shared<std::atomic<bool>>(false);
    settings.fileMonitorFactory = [this, broken, path,
                                   text](std::vector<network::physical::ProductFilter> filters) {
      // A reading settles soon: a file finished as its connection is given
      // up is read again 50 ms after its last write.
      network::physical::FileMonitorTiming timing;
      timing.poll = 5ms;
      timing.debounce = 1ms;
      timing.clockGranularity = 50ms;
      auto monitor = std::make_unique<network::physical::FileConnectionMonitor>(
          std::move(filters), std::vector<std::wstring>{}, 0, timing);
      // Subscribed before the manager: runs before the manager queues the
      // connection.
      monitor->publisher.Subscribe(
          [broken, path, text](void*,
                               const utilities::event::EventArgs<network::physical::ConnectionState>& args) {
            if (args.Payload().added && !broken->exchange(true))
              WriteText(path, text.substr(0, text.size() / 2));
          });
      fileMonitor_ = monitor.get();
      return monitor;
    };
    // What is printed; the rest of the file is written as the manager gives
    // the connection up.
    struct Printed {
      std::mutex mutex;
      std::string text;
      utilities::logging::DiagnosticSink previous;
      ~Printed() { utilities::logging::SetDiagnosticSink(previous); }
    } printed;
    printed.previous = utilities::logging::SetDiagnosticSink([&](std::string_view line) {
      std::lock_guard<std::mutex> lock(printed.mutex);
      printed.text.append(line);
      if (c.finishAsGivenUp && line == givenUp) WriteText(path, text);
    });
    const auto printedText = [&] {
      std::lock_guard<std::mutex> lock(printed.mutex);
      return printed.text;
    };
    StartManager(std::move(settings));
    ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
    ASSERT_TRUE(Eventually([&] { return printedText().find(givenUp) != std::string::npos; }, 10s));
    Settle();
    if (!c.finishAsGivenUp) {
      EXPECT_TRUE(manager_->GetDevices().empty());
      WriteText(path, text);
    }
    ASSERT_TRUE(EventuallyListed(L"MF-190"));
    const auto device = Listed(L"MF-190");
    EXPECT_EQ(device->GetDeviceType(), "krn190");
    EXPECT_EQ(FirmwareText(*device->GetFirmware()), "1.2.3");
    EXPECT_TRUE(device->HasCommand("speaker_bass_level"));
    EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-added"});
    manager_.reset();
    fs::remove(path);
  }
}

TEST_F(MockRoadsTest, AFileWhoseIdentityProbeFailsIsListedAgainOnceRewritten) {
  // A KRN120 whose serial number is empty answers its identity probe with
  // none: the manager gives it up and hands it back to its monitor, which
  // lists it again once it is rewritten (in place, which is no event of a
  // listed file), also when its name is not UTF-8.
  const std::pair<const char*, const char*> names[] = {{"a UTF-8 name", "small.json"},
                                                       {"a name not UTF-8", "\xE9\xFF.json"}};
  for (const auto& [kind, name] : names) {
    SCOPED_TRACE(kind);
    json document{{"type", "krn120"},
                  {"buildType", "release"},
                  {"serialNumber", ""},
                  {"state", {{"firmwareVersion", "1.2.3"}}}};
    const fs::path path = dir_ / name;
    WriteText(path, document.dump());
    DiagnosticRecorder diagnostics;
    StartManager(MockSettings());
    ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
    ASSERT_TRUE(Eventually(
        [&] { return diagnostics.Text().find("unable to probe device id\n") != std::string::npos; }, 10s));
    Settle();
    EXPECT_TRUE(manager_->GetDevices().empty());
    document["serialNumber"] = "MF-120";
    WriteText(path, document.dump());
    EXPECT_TRUE(EventuallyListed(L"MF-120"));
    manager_.reset();
    fs::remove(path);
  }
}

TEST_F(MockRoadsTest, JsonThatDescribesNoDeviceIsGivenUpAtOnceAndBecomesADeviceOnceGood) {
  // Named before the good file, each would hold the job thread for the
  // channel refreshes' waits if it were not given up at once.
  const std::vector<std::string> junk = {
      "null", "[]", "42", R"("krn120")", "true", R"({"a": 1})", R"({"type": "krn999"})"};
  for (std::size_t i = 0; i < junk.size(); ++i)
    WriteText(dir_ / ("a-" + std::to_string(i) + ".json"), junk[i]);
  const json good{{"type", "krn120"},
                  {"buildType", "release"},
                  {"serialNumber", "MF-GOOD"},
                  {"state", {{"firmwareVersion", "1.2.3"}}}};
  WriteText(dir_ / "z-good.json", good.dump());
  DiagnosticRecorder diagnostics;
  StartManager(MockSettings());
  ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
  ASSERT_TRUE(EventuallyListed(L"MF-GOOD"));
  Settle();
  EXPECT_EQ(manager_->AllDevicesForTesting().size(), 1u);
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-added"});
  EXPECT_TRUE(clock_->Slept().empty());
  EXPECT_EQ(diagnostics.Text().find("unable to initialize device"), std::string::npos) << diagnostics.Text();
  for (std::size_t i = 0; i < junk.size(); ++i) {
    const std::string path = (dir_ / ("a-" + std::to_string(i) + ".json")).string();
    EXPECT_NE(diagnostics.Text().find("Mock file " + path + " skipped: "), std::string::npos)
        << diagnostics.Text();
  }

  // Rewritten as a good document, one of them becomes a device.
  json second = good;
  second["serialNumber"] = "MF-SECOND";
  WriteText(dir_ / "a-0.json", second.dump());
  ASSERT_TRUE(EventuallyListed(L"MF-SECOND"));
  EXPECT_EQ(events_->Texts(), (std::vector<std::string>{"device-added", "device-added"}));
}

TEST_F(MockRoadsTest, AGenericCameraFileIsADeviceOnceItsPairIsManaged) {
  WriteText(dir_ / "uvc.json", json{{"type", "generic-uvc"},
                                    {"buildType", "release"},
                                    {"friendlyName", "Mock camera"},
                                    {"serialNumber", "MF-UVC"},
                                    {"state", {{"vid", "1234"}, {"pid", 16}}}}
                                   .dump());
  StartManager(MockSettings());
  ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
  Settle();
  EXPECT_TRUE(manager_->GetDevices().empty());
  const auto products = manager_->GetGenericUvcProducts();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products.front().first, 1234u);
  EXPECT_EQ(products.front().second, 16u);
  EXPECT_EQ(products.front().text, L"Mock camera");

  manager_->AddManagedUvcProduct(products.front());
  Settle();
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  const auto camera = manager_->GetDevices().front();
  EXPECT_EQ(camera->GetProductType(), PT::GenericUvc);
  EXPECT_EQ(FirmwareText(*camera->GetFirmware()), "0.0.0");
  EXPECT_FALSE(camera->GetDeviceId().empty());
  EXPECT_TRUE(manager_->GetGenericUvcProducts().empty());
}

TEST_F(MockRoadsTest, WithoutAMockFileMonitorDirectoriesAreRefused) {
  StartManager();
  EXPECT_FALSE(manager_->AddMockDirectory(dir_.path().string()));
  EXPECT_FALSE(manager_->RemoveMockDirectory(dir_.path().string()));
}

TEST_F(MockRoadsTest, AFailedSessionLeavesTheMonitorForALaterOne) {
  KelmockSession session;
  const auto bar = session.CreateDevice("krn160", "1.4.2");
  StartManager(MockSettings());
  std::ostringstream refused;
  EXPECT_FALSE(manager_->AddMockServerSession(refused, "localhost", session.Port(),
                                              "{00000000-0000-0000-0000-000000000000}"));
  EXPECT_TRUE(manager_->GetDevices().empty());

  std::ostringstream messages;
  ASSERT_TRUE(manager_->AddMockServerSession(messages, "localhost", session.Port(), session.Token()));
  Settle();
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  // The monitor's events reach the manager once, not once per session
  // attempt.
  events_->Clear();
  EXPECT_EQ(session.Delete(bar), 0);
  Settle();
  EXPECT_TRUE(manager_->GetDevices().empty());
  EXPECT_EQ(events_->Texts(), std::vector<std::string>{"device-removed"});
}

TEST_F(MockRoadsTest, UsbFileAndServerDevicesAreListedTogether) {
  KelmockSession session;
  const auto serverBar = session.CreateDevice("krn160", "1.4.2");
  const auto serverHub = session.CreateDevice("ZEP_SystemHub-2-1", "1.10.9");
  WriteText(dir_ / "bar.json", json{{"type", "krn120"},
                                    {"buildType", "release"},
                                    {"serialNumber", "MF-120"},
                                    {"state", {{"firmwareVersion", "1.2.3"}}}}
                                   .dump());
  PlugBar({"KRN150", 0x5C93, 0x0001, "krn150", "release", "2.10.44"}, "A1B2C3D4E5F6", false);
  DiagnosticRecorder diagnostics;
  StartManager(MockSettings());
  ASSERT_TRUE(manager_->AddMockDirectory(dir_.path().string()));
  std::ostringstream messages;
  ASSERT_TRUE(manager_->AddMockServerSession(messages, "localhost", session.Port(), session.Token()));
  EXPECT_NE(diagnostics.Text().find("pushing a socket monitor in\n"), std::string::npos);
  // Only one session at a time; the open one keeps working.
  std::ostringstream again;
  EXPECT_FALSE(manager_->AddMockServerSession(again, "localhost", session.Port(), session.Token()));
  EXPECT_EQ(again.str(), "A mock client connection already exists.\n");
  Settle();

  std::map<std::int32_t, int> kinds;
  std::vector<std::wstring> identities;
  const auto devices = manager_->GetDevices();
  for (const auto& device : devices) {
    const auto connections = device->GetConnections();
    ASSERT_EQ(connections.size(), 1u);
    ++kinds[connections.front()->connection_->type_];
    EXPECT_FALSE(device->GetDeviceId().empty());
    EXPECT_EQ(std::count(identities.begin(), identities.end(), device->GetDeviceId()), 0);
    identities.push_back(device->GetDeviceId());
    EXPECT_NE(device->GetFirmware()->buildType, BT::Unknown);
  }
  EXPECT_EQ(kinds, (std::map<std::int32_t, int>{{0, 1}, {2, 1}, {3, 2}}));
  const auto hub = std::find_if(devices.begin(), devices.end(),
                                [](const auto& d) { return d->GetProductType() == PT::ZEPSystemHub; });
  ASSERT_NE(hub, devices.end());
  EXPECT_EQ(FirmwareText(*(*hub)->GetFirmware()), "1.10.9");

  // A device deleted on the server goes; the others stay as they were.
  EXPECT_EQ(session.Delete(serverBar), 0);
  Settle();
  const auto after = manager_->GetDevices();
  EXPECT_EQ(after.size(), devices.size() - 1);
  for (const auto& device : after) {
    EXPECT_NE(std::find(devices.begin(), devices.end(), device), devices.end());
  }
  (void)serverHub;
}

}  // namespace
}  // namespace bexlon::testing
