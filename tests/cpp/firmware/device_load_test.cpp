// Firmware loads through a device on the simulated bus: the block road to a
// KRN160's boot loader with the wait for the restarted bar, the device-file
// road, refusals, a cancel, and unplugs during delivery, during the copy and
// during the device-file transfer.
#include "../file/SimFileDevice.h"
#include "DeviceLoadSupport.h"
#include "device/configuration/Agent.h"
#include "device/file/DeviceFileAccess.h"

namespace bexlon::testing {
namespace {

TEST_F(BlockRoad, ALoadWithoutRestartDeliversAndSaysSo) {
  std::shared_ptr<usbsim::BootLoader> loader;
  const auto device = Start();
  loader = bar_.loader;
  LoadLog log(*device);
  const Bytes image = Krn160Image();
  device->LoadFirmware(std::make_shared<Bytes>(image), false, true);

  EXPECT_EQ(loader->Secondary(), image);
  EXPECT_EQ(loader->Primary(), image);
  EXPECT_EQ(loader->Resets(), 0u);
  ASSERT_EQ(log.Finals().size(), 1u);
  EXPECT_EQ(log.Events().back().phase, "complete");
  EXPECT_EQ(log.Events().back().message, kDelivered);
  EXPECT_EQ(log.Events().back().progress, 100);
  const auto progress = log.Progress();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_FALSE(device->IsUpdatingFirmware());
  EXPECT_EQ(device->GetFirmwareImage(), nullptr);
}

TEST_F(BlockRoad, ABarThatDoesNotComeBackEndsTheLoadAndItsResettingReports) {
  const auto device = Start();
  LoadLog log(*device);
  const auto resettingReports = [&log] {
    const auto phases = log.Phases();
    return Count(phases, "Resetting");
  };
  std::thread load([&] { device->LoadFirmware(std::make_shared<Bytes>(Krn160Image()), true, true); });
  // The load waits for the restarted bar, the reports every 3 s.
  ASSERT_TRUE(Within([&] { return device->IsResetting() && clock_->Waiters() == 2; }));
  UnplugBars();
  clock_->Advance(fw::DeviceFirmware::kRestartWait - 1s);
  ASSERT_TRUE(Within([&] { return resettingReports() == 1 && clock_->Waiters() == 2; }));
  clock_->Advance(1s);
  load.join();
  clock_->Advance(3s);
  EXPECT_TRUE(clock_->WaitForNoWaiters());

  EXPECT_EQ(resettingReports(), 1u);
  ASSERT_EQ(log.Finals().size(), 1u);
  EXPECT_EQ(log.Events().back().message, "The device did not come back after the firmware load.");
  EXPECT_FALSE(device->IsUpdatingFirmware());
}

TEST_F(BlockRoad, ASecondLoadWhileOneRunsIsRefusedOnceAndTheFirstCompletes) {
  std::shared_ptr<Device> device;
  std::atomic<int> packets{0};
  const Bytes other = BarImage(70000, HeaderForm::LongMagic, 9, 9, 9);
  device = Start([&](const usbsim::Transfer& t) {
    if (IsDataPacket(t) && ++packets == 10) device->LoadFirmware(std::make_shared<Bytes>(other), false, true);
  });
  LoadLog log(*device);
  const Bytes image = Krn160Image();
  device->LoadFirmware(std::make_shared<Bytes>(image), false, true);

  const auto finals = log.Finals();
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0].phase, "failure");
  EXPECT_EQ(finals[0].message,
            "Another firmware update is in progress. Cannot proceed before the previous one completes.");
  EXPECT_EQ(finals[1].phase, "complete");
  EXPECT_EQ(bar_.loader->Primary(), image);
  EXPECT_FALSE(device->IsUpdatingFirmware());
}

TEST_F(BlockRoad, ACancelDuringDeliveryEndsWithOneFailure) {
  std::shared_ptr<Device> device;
  std::atomic<int> packets{0};
  device = Start([&](const usbsim::Transfer& t) {
    if (IsDataPacket(t) && ++packets == 100) device->CancelFirmwareLoad();
  });
  LoadLog log(*device);
  device->LoadFirmware(std::make_shared<Bytes>(Krn160Image()), true, true);

  const auto finals = log.Finals();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].message, fw::kCanceledText);
  EXPECT_EQ(log.Events().back().message, fw::kCanceledText);
  EXPECT_EQ(bar_.loader->WrittenBlocks(), std::vector<std::uint16_t>{132});  // stops before the next block
  EXPECT_EQ(bar_.loader->Cancels(), 1u);
  EXPECT_EQ(bar_.loader->Copies(), 0u);
  EXPECT_FALSE(device->IsUpdatingFirmware());
  // A cancel with no load running does nothing.
  device->CancelFirmwareLoad();
  EXPECT_EQ(log.Finals().size(), 1u);
}

// The firmware-load object's cancel may come before its load thread has
// begun the load (before the load can be cancelled): it is not lost. The
// load ends as cancelled before its first block, and the bar is told to
// abandon the transfer.
TEST_F(BlockRoad, ALoadsOwnCancelAskedForBeforeItBeganIsNotLost) {
  const auto device = Start();
  LoadLog log(*device);
  utilities::StopSource own;
  own.RequestStop();
  device->LoadFirmware(std::make_shared<Bytes>(Krn160Image()), false, true, own.Token());

  const auto finals = log.Finals();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].message, fw::kCanceledText);
  EXPECT_EQ(bar_.loader->DataPackets(), 0u);
  EXPECT_EQ(bar_.loader->Copies(), 0u);
  EXPECT_EQ(bar_.loader->Cancels(), 1u);
  EXPECT_FALSE(device->IsUpdatingFirmware());
  // The next load (without a cancel) is not touched by it.
  device->LoadFirmware(std::make_shared<Bytes>(Krn160Image()), false, true);
  EXPECT_EQ(log.Events().back().phase, "complete");
}

// The same cancel during the copy to primary memory is lost, as every
// cancel of that step: the load completes, and the agent is not left
// cancelled once the step has re-armed it.
TEST_F(BlockRoad, ALoadsOwnCancelDuringTheCopyHasNoEffect) {
  utilities::StopSource own;
  const auto device = Start([&own](const usbsim::Transfer& t) {
    if (IsCopy(t)) own.RequestStop();
  });
  LoadLog log(*device);
  device->LoadFirmware(std::make_shared<Bytes>(Krn160Image()), false, true, own.Token());

  ASSERT_TRUE(own.StopRequested());
  const auto finals = log.Finals();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].phase, "complete");
  EXPECT_EQ(bar_.loader->Copies(), 1u);
  EXPECT_FALSE(FirmwareOf(*device).Agent()->IsCancelRequested());
}

// The device's manager going away ends a load that runs, with one final
// event: a delivery as cancelled (before the next packet; nothing is
// copied), the wait for the restarted bar as a bar that did not come back.
TEST_F(BlockRoad, TheManagersTeardownEndsTheLoadWithOneFinalEvent) {
  struct Case {
    const char* name;
    bool restart;
    std::string message;
  };
  const Case cases[] = {
      {"during the delivery", false, fw::kCanceledText},
      {"while the bar restarts", true, "The device did not come back after the firmware load."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> packets{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> gone{false};
    const auto device = Start([&](const usbsim::Transfer& t) {
      // Holds the delivery until the manager is gone.
      if (!c.restart && IsDataPacket(t) && ++packets == 100) {
        EXPECT_TRUE(Within([&] { return gone.load(); }));
      }
    });
    LoadLog log(*device);
    std::thread load([&] {
      device->LoadFirmware(std::make_shared<Bytes>(Krn160Image()), c.restart, true);
      ended.store(true);
    });
    if (c.restart) {
      ASSERT_TRUE(Within([&] { return device->IsResetting() && clock_->Waiters() == 2; }));
    } else {
      ASSERT_TRUE(Within([&] { return packets.load() >= 100; }));
    }
    std::thread teardown([&] {
      manager_.reset();
      gone.store(true);
    });
    const bool prompt = Within([&] { return ended.load(); }, 5s);
    // A load that goes on: the bar's time-out ends it.
    if (!prompt) clock_->Advance(fw::DeviceFirmware::kRestartWait);
    load.join();
    teardown.join();
    EXPECT_TRUE(prompt) << "the load went on after the manager's teardown";

    const auto finals = log.Finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].phase, "failure");
    EXPECT_EQ(finals[0].message, c.message);
    EXPECT_EQ(log.Events().back().message, c.message);
    EXPECT_EQ(bar_.loader->Copies(), c.restart ? 1u : 0u);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    plugged_.clear();
  }
}

TEST_F(BlockRoad, AnUnplugDuringDeliveryEndsTheLoadOnceAndAbandonsItOnReturn) {
  std::shared_ptr<Device> device;
  std::unique_ptr<LoadLog> log;
  std::atomic<int> packets{0};
  device = Start([&](const usbsim::Transfer& t) {
    if (IsDataPacket(t) && ++packets == 500) PullOutFromHook(*log);
  });
  log = std::make_unique<LoadLog>(*device);
  device->LoadFirmware(std::make_shared<Bytes>(Krn160Image()), true, true);

  const auto finals = log->Finals();
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].message, kDisconnected);
  EXPECT_EQ(log->Events().back().message, kDisconnected);
  EXPECT_TRUE(device->IsUpdatingFirmware());  // until the device is back

  Restart();
  // The load was still delivering: it is abandoned (the bar is told to
  // cancel), not resumed.
  EXPECT_FALSE(device->IsUpdatingFirmware());
  EXPECT_EQ(device->GetFirmwareImage(), nullptr);
  EXPECT_EQ(bar_.loader->Cancels(), 1u);
  EXPECT_EQ(bar_.loader->DataPackets(), 0u);
  EXPECT_EQ(log->Finals().size(), 1u);
}

TEST_F(BlockRoad, AnUnplugDuringTheCopyIsResumedWhenTheBarReturns) {
  std::shared_ptr<Device> device;
  std::unique_ptr<LoadLog> log;
  device = Start([&](const usbsim::Transfer& t) {
    if (IsCopy(t)) PullOutFromHook(*log);
  });
  log = std::make_unique<LoadLog>(*device);
  ConnectionRecorder connection(*device);
  const Bytes image = Krn160Image();
  device->LoadFirmware(std::make_shared<Bytes>(image), true, true);
  ASSERT_EQ(log->Finals().size(), 1u);
  EXPECT_EQ(log->Finals()[0].message, kDisconnected);
  EXPECT_NE(device->GetFirmwareImage(), nullptr);  // kept for the resume
  // While the bar is away its load agent keeps no thread.
  const auto agent = dynamic_cast<fw::DeviceFirmware&>(*device->GetFirmwareSupport()).Agent();
  EXPECT_TRUE(Within([&] { return !agent->HasWorker(); }));

  // The bar returns: the load starts again from its saved image and ends
  // with the bar's restart.
  log->Clear();
  Restart();
  const auto resumed = bar_.loader;
  ASSERT_TRUE(Within(
      [&] { return !connection.Statuses().empty() && connection.Statuses().back() == CS::Resetting; }));
  EXPECT_EQ(resumed->Primary(), image);
  Restart();
  // The resume lets the image go once the bar is back.
  ASSERT_TRUE(Within([&] { return !device->IsUpdatingFirmware() && device->GetFirmwareImage() == nullptr; }));
  EXPECT_EQ(log->Events().front().phase, "starting");
  EXPECT_EQ(log->Events().back().phase, "complete");
  EXPECT_EQ(log->Finals().size(), 1u);
  EXPECT_TRUE(agent->HasWorker());
}

TEST_F(DeviceLoadTest, TheBindingGivesAUsbBarItsLoadChannelAndNewerKrn160sTheSoftReset) {
  struct Case {
    const char* version;
    std::size_t resetPackets;  // 0: the reset went through the soft reset
  } cases[] = {{"1.1.9", 1}, {"1.2.0", 0}, {"2.0.0", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const Product product{"KRN160", 0x5C93, 0x0003, "krn160", "release", c.version};
    const auto bar =
        PlugLoaderBar(product, std::make_shared<InMemoryMockState>(BarDocument(product, "SN-HOOK")));
    StartManager(FirmwareSettings());
    const auto device = manager_->GetDevices().at(0);
    auto& firmware = FirmwareOf(*device);
    // "fw-load" sorts before "quorlink": the bar's quorlink channel is not
    // the agent's.
    EXPECT_FALSE(firmware.Agent()->HasQuorlinkChannel());
    EXPECT_EQ(firmware.Agent()->GetChannel("fw-load", ""),
              device->FindUsbConnection()->GetChannels().at("fw-load"));
    ConnectionRecorder connection(*device);
    EXPECT_TRUE(firmware.RequestReset(0, {}).sent);
    EXPECT_EQ(bar.loader->Resets(), c.resetPackets);
    EXPECT_EQ(connection.Statuses(), std::vector<int>{CS::Resetting});
    EXPECT_TRUE(device->IsResetting());
    manager_.reset();
    plugged_.clear();
  }
}

TEST_F(DeviceLoadTest, AKrn120ShowsClassicDuringTheLoadAndGetsItsMotifBackAfterALostConnection) {
  const Product krn120{"KRN120", 0x5C93, 0x0002, "krn120", "release", "1.2.3"};
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(krn120, "SN-MOTIF"));
  std::shared_ptr<Device> device;
  std::unique_ptr<LoadLog> log;
  std::atomic<int> packets{0};
  std::atomic<std::int32_t> duringLoad{-1};
  const auto motif = [&device] {
    std::int32_t value = -1;
    device->GetConfigurationAgent()->Invoke("selected_motif",
                                            [&value](std::shared_ptr<device::command::Response> r) {
                                              if (r && r->statusCode == 200) value = r->numberValue;
                                            });
    return value;
  };
  auto bar = PlugLoaderBar(krn120, state, [&](const usbsim::Transfer& t) {
    if (!IsDataPacket(t) || ++packets != 300) return;
    duringLoad.store(motif());
    usbsim::Bus::Instance().Unplug(plugged_.front()->Id());
    EXPECT_TRUE(Within([&] {
      if (usbMonitor_ != nullptr) usbMonitor_->ScheduleRefresh();
      return log->HasMessage(kDisconnected);
    }));
  });
  StartManager(FirmwareSettings());
  device = manager_->GetDevices().at(0);
  log = std::make_unique<LoadLog>(*device);
  ASSERT_EQ(motif(), 1);  // "Dot"
  DiagnosticRecorder diagnostics;
  device->LoadFirmware(std::make_shared<Bytes>(BarImage(3 * 65536, HeaderForm::Plain, 1, 2, 4)), true, true);
  EXPECT_NE(diagnostics.Text().find("Dot | 1\n"), std::string::npos) << diagnostics.Text();
  EXPECT_EQ(FirmwareOf(*device).SavedMotif(), 1);
  EXPECT_EQ(duringLoad.load(), 0);  // "Classic"
  ASSERT_EQ(log->Finals().size(), 1u);

  // The bar returns: its load is abandoned and its motif written back, once.
  UnplugBars();
  bar = PlugLoaderBar(krn120, state);
  Settle();
  EXPECT_FALSE(device->IsUpdatingFirmware());
  EXPECT_EQ(bar.loader->Cancels(), 1u);
  EXPECT_EQ(motif(), 1);
  EXPECT_EQ(FirmwareOf(*device).SavedMotif(), -1);
}

// ---------------------------------------------------------------- file road

class FileRoad : public DeviceLoadTest {
 protected:
  std::shared_ptr<Device> Start() {
    state_ = std::make_shared<InMemoryMockState>(BarDocument(kFileKrn160, "SN-FILE-160"));
    bar_ = PlugLoaderBar(kFileKrn160, state_);
    StartManager(FirmwareSettings());
    auto device = manager_->GetDevices().at(0);
    // The test hands the device its status reports itself: the 1 s status
    // poll would also wait on the clock and store records of its own.
    device->StopPollers();
    return device;
  }
  // A KRN160 waits for its next device-status report before the transfer.
  void Load(Device& device, const Bytes& image) {
    std::thread load([&] { device.LoadFirmware(std::make_shared<Bytes>(image), false, true); });
    ASSERT_TRUE(clock_->WaitForWaiters(1));
    device.NotifyDeviceStatusHandled();
    load.join();
  }

  std::shared_ptr<InMemoryMockState> state_;
  LoaderBar bar_;
};

TEST_F(FileRoad, TheImageGoesAsADeviceFileOnOneProgressScale) {
  sender_ = std::make_shared<ScriptedSender>();
  const auto device = Start();
  LoadLog log(*device);
  const Bytes image = Krn160Image();
  Load(*device, image);

  EXPECT_TRUE(FirmwareOf(*device).SendsAsFileFirst());
  EXPECT_EQ(sender_->Writes(), std::vector<std::string>{"large 1280 " + std::to_string(image.size())});
  EXPECT_FALSE(sender_->HandlersInstalled());
  std::vector<std::int32_t> transfer;
  for (const auto& e : log.Events()) {
    if (e.phase == "firmware file transfer") transfer.push_back(e.progress);
  }
  EXPECT_EQ(transfer, (std::vector<std::int32_t>{0, 30, 59, 60}));
  EXPECT_EQ(log.Events().front().phase, "starting");
  // The bar has no package install: the delivered blocks are copied.
  EXPECT_EQ(bar_.loader->Copies(), 1u);
  EXPECT_EQ(log.Events().back().message, kDelivered);
  const auto progress = log.Progress();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_FALSE(device->IsUpdatingFirmware());
}

TEST_F(DeviceLoadTest, TheFileRoadTakesTheImageThroughTheTransferAgentToTheBarsFileStore) {
  // The device's own transfer agent sends the file, to a bar whose file
  // store a model of the device keeps; an image of two frames.
  auto settings = Settings();
  settings.support.firmware = fw::MakeFirmwareSupportFactory();
  settings.support.fileTransfer = device::file::MakeFileTransferSupport;
  const auto state = std::make_shared<InMemoryMockState>(BarDocument(kFileKrn160, "SN-E2E-160"));
  const LoaderBar bar = PlugLoaderBar(kFileKrn160, state);
  const auto files = std::make_shared<SimFileDevice>();
  bar.usb->SetBlockTransferResponder([files](const usbsim::Transfer& t) { return files->AnswerQlp(t.data); });
  StartManager(std::move(settings));
  const auto device = manager_->GetDevices().at(0);
  device->StopPollers();
  LoadLog log(*device);
  const Bytes image = BarImage(0x100000 + 7000, HeaderForm::LongMagic, 0, 11, 5);
  std::thread load([&] { device->LoadFirmware(std::make_shared<Bytes>(image), false, true); });
  ASSERT_TRUE(clock_->WaitForWaiters(1));
  device->NotifyDeviceStatusHandled();
  load.join();

  EXPECT_EQ(files->Violations(), std::vector<std::string>{});
  ASSERT_EQ(files->Files().count(fw::DeviceFirmware::kLargeFileId), 1u);
  EXPECT_TRUE(files->Files().at(fw::DeviceFirmware::kLargeFileId) == image);
  const auto steps = files->Stats().steps;
  EXPECT_EQ(Count(steps, "exec"), 1u);
  EXPECT_EQ(Count(steps, "init frame 1"), 1u);
  EXPECT_EQ(steps.back(), "exec last");
  EXPECT_EQ(files->Stats().executed, 2u);
  std::vector<std::int32_t> transfer;
  for (const auto& e : log.Events()) {
    if (e.phase == "firmware file transfer") transfer.push_back(e.progress);
  }
  ASSERT_FALSE(transfer.empty());
  EXPECT_EQ(transfer.front(), 0);
  EXPECT_EQ(transfer.back(), 60);
  EXPECT_EQ(bar.loader->Copies(), 1u);
  EXPECT_EQ(log.Finals().size(), 1u);
  EXPECT_EQ(log.Events().back().message, kDelivered);
  const auto progress = log.Progress();
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_FALSE(device->IsUpdatingFirmware());
}

TEST_F(FileRoad, RefusalsAndFailuresEndWithTheirOwnText) {
  struct Case {
    const char* name;
    std::string outcome;
    bool cancelMidway;
    bool busy;
    std::size_t imageSize;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"failed transfer", "ErrorTransport", false, false, 70000, "Firmware file transfer failure."},
      {"cancel", "Success", true, false, 70000, fw::kCanceledText},
      {"busy", "Success", false, true, 70000,
       "Another file transfer is in progress. Cannot proceed before the previous one completes."},
      {"unrecognised", "Success", false, false, 256, fw::kNotRecognizedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender_ = std::make_shared<ScriptedSender>();
    sender_->outcome = c.outcome;
    const auto device = Start();
    if (c.cancelMidway) sender_->midway = [device] { device->CancelFirmwareLoad(); };
    LoadLog log(*device);
    if (c.busy) {
      ASSERT_TRUE(device->TryBeginFileTransfer());
    }
    Load(*device, BarImage(c.imageSize, HeaderForm::LongMagic, 1, 0, 0));

    const auto finals = log.Finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].phase, "failure");
    EXPECT_EQ(finals[0].message, c.message);
    EXPECT_EQ(finals[0].progress, 100);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_EQ(bar_.loader->Copies(), 0u);
    // The flag is back with its owner: the busy case still holds it.
    EXPECT_EQ(device->TryBeginFileTransfer(), !c.busy);
    device->EndFileTransfer();
    manager_.reset();
    plugged_.clear();
  }
}

// A KRN160 waits up to 10 s for its next status report before the transfer.
// A cancel during that wait, or the device's manager going away, ends the
// load at once as cancelled, and nothing is sent to the bar.
TEST_F(FileRoad, ACancelOrTheManagersTeardownDuringTheStatusWaitEndsTheLoadUnsent) {
  enum class By { Cancel, OwnCancelBeforeTheLoad, Teardown };
  struct Case {
    const char* name;
    By by;
  };
  const Case cases[] = {
      {"cancel", By::Cancel},
      {"the load's own cancel, asked for before the load began", By::OwnCancelBeforeTheLoad},
      {"the manager's teardown", By::Teardown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_ = std::make_shared<ScriptedSender>();
    const auto device = Start();
    LoadLog log(*device);
    utilities::StopSource own;
    if (c.by == By::OwnCancelBeforeTheLoad) own.RequestStop();
    std::atomic<bool> ended{false};
    std::thread load([&] {
      device->LoadFirmware(std::make_shared<Bytes>(Krn160Image()), false, true, own.Token());
      ended.store(true);
    });
    if (c.by != By::OwnCancelBeforeTheLoad) {
      ASSERT_TRUE(clock_->WaitForWaiters(1));  // the status wait
    }
    if (c.by == By::Teardown) {
      manager_.reset();
    } else if (c.by == By::Cancel) {
      device->CancelFirmwareLoad();
    }
    const bool prompt = Within([&] { return ended.load(); }, 5s);
    if (!prompt) device->NotifyDeviceStatusHandled();  // lets a load that waits on go
    load.join();
    EXPECT_TRUE(prompt) << "the load waited on for the status report";

    const auto finals = log.Finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].phase, "failure");
    EXPECT_EQ(finals[0].message, fw::kCanceledText);
    EXPECT_EQ(finals[0].progress, 100);
    EXPECT_TRUE(sender_->Writes().empty());
    EXPECT_EQ(Count(log.Phases(), "starting"), 0u);
    EXPECT_FALSE(device->IsUpdatingFirmware());
    manager_.reset();
    plugged_.clear();
  }
}

// Calls `react` (on the publishing thread) for every load event whose
// message is `message`.
class OnMessage : public utilities::event::Subscriber<fw::LoadEvent> {
 public:
  OnMessage(Device& device, std::string message, std::function<void()> react)
      : message_(std::move(message)),
        react_(std::move(react)),
        subscription_(utilities::event::Subscription::Create(
            static_cast<utilities::event::Publisher<fw::LoadEvent>&>(device), this)) {}
  void OnEvent(void*, const utilities::event::EventArgs<fw::LoadEvent>& args) override {
    if (args.Payload().message == message_) react_();
  }

 private:
  std::string message_;
  std::function<void()> react_;
  std::unique_ptr<utilities::event::Subscription> subscription_;
};

TEST_F(FileRoad, AnUnplugDuringTheTransferEndsTheLoadOnceWhicheverSideSeesItFirst) {
  constexpr const char* kTransferFailed = "Firmware file transfer failure.";
  struct Case {
    const char* name;
    bool deviceFirst;  // else the transfer fails before the device sees the loss
    const char* message;
  };
  const Case cases[] = {{"the device sees the loss first", true, kDisconnected},
                        {"the transfer fails first", false, kTransferFailed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sender_ = std::make_shared<ScriptedSender>();
    sender_->outcome = "ErrorTransport";
    const auto device = Start();
    LoadLog log(*device);
    ConnectionRecorder connection(*device);
    // The bar leaves the bus; the wait ends once the device has dealt with
    // the loss (its connection event, or a load event of its own that the
    // log got first).
    const auto pullOut = [&] {
      usbsim::Bus::Instance().Unplug(bar_.usb->Id());
      EXPECT_TRUE(Within([&] {
        if (usbMonitor_ != nullptr) usbMonitor_->ScheduleRefresh();
        return !connection.Statuses().empty() || log.HasMessage(kDisconnected);
      }));
    };
    std::unique_ptr<OnMessage> afterFailure;
    if (c.deviceFirst) {
      sender_->midway = pullOut;
    } else {
      afterFailure = std::make_unique<OnMessage>(*device, kTransferFailed, pullOut);
    }
    Load(*device, Krn160Image());
    ASSERT_TRUE(Within([&] { return !connection.Statuses().empty(); }));

    const auto finals = log.Finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].phase, "failure");
    EXPECT_EQ(finals[0].message, c.message);
    EXPECT_EQ(finals[0].progress, 100);
    EXPECT_EQ(log.Events().back().message, c.message);
    EXPECT_EQ(connection.Statuses(), std::vector<int>{CS::Disconnected});
    EXPECT_EQ(bar_.loader->Copies(), 0u);

    // The bar returns: the transfer was still under way, so the load is
    // abandoned, and nothing adds a second end.
    afterFailure.reset();
    bar_ = PlugLoaderBar(kFileKrn160, state_);
    Settle();
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_EQ(device->GetFirmwareImage(), nullptr);
    EXPECT_EQ(log.Finals().size(), 1u);
    manager_.reset();
    plugged_.clear();
  }
}

// The bar refuses every write after the frame `armAt` picks; when `unplug`
// is set it leaves the bus once the agent has reported the refusal.
TEST_F(BlockRoad, AFailureTheAgentReportsFirstIsTheLoadsOnlyFinalEvent) {
  const std::string critical = fw::kCriticalSectionText;
  struct Case {
    const char* name;
    std::function<bool(const usbsim::Transfer&, int dataPackets)> armAt;
    bool unplug;
    std::string message;
    bool stillUpdating;  // a refused delivery leaves the update marked until the bar is back
  };
  const Case cases[] = {
      {"a packet write refused before the device sees the unplug",
       [](const usbsim::Transfer& t, int dataPackets) { return IsDataPacket(t) && dataPackets == 10; }, true,
       "The data channel rejected packet write on block 0 at packet 10.", true},
      {"a failed copy to primary memory",
       [](const usbsim::Transfer& t, int) {
         return IsFrame(t, 0x01, 0x01) && t.data.size() > 5 && t.data[4] == 134 && t.data[5] == 0;
       },
       false, critical + "Failed to write copy memory packet to the channel.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> dataPackets{0};
    const auto device = Start([&](const usbsim::Transfer& t) {
      if (IsDataPacket(t)) ++dataPackets;
      if (c.armAt(t, dataPackets.load())) {
        usbsim::FaultPlan refuse;
        refuse.writeTimeout = true;
        usbsim::Bus::Instance().SetFaults(bar_.usb->Id(), refuse);
      }
    });
    LoadLog log(*device);
    ConnectionRecorder connection(*device);
    std::unique_ptr<OnMessage> pullOut;
    if (c.unplug) {
      pullOut = std::make_unique<OnMessage>(*device, c.message, [&] {
        usbsim::Bus::Instance().Unplug(bar_.usb->Id());
        EXPECT_TRUE(Within([&] {
          if (usbMonitor_ != nullptr) usbMonitor_->ScheduleRefresh();
          return !connection.Statuses().empty();
        }));
      });
    }
    device->LoadFirmware(std::make_shared<Bytes>(Krn160Image()), true, true);
    pullOut.reset();

    const auto finals = log.Finals();
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0].phase, "failure");
    EXPECT_EQ(finals[0].message, c.message);
    EXPECT_EQ(log.Events().back().message, c.message);
    EXPECT_EQ(connection.Statuses(), c.unplug ? std::vector<int>{CS::Disconnected} : std::vector<int>{});
    EXPECT_EQ(device->IsUpdatingFirmware(), c.stillUpdating);
    EXPECT_EQ(bar_.loader->Resets(), 0u);

    // A bar that returns from the refused delivery has its load abandoned,
    // with no second final event.
    if (c.unplug) Restart();
    EXPECT_FALSE(device->IsUpdatingFirmware());
    EXPECT_EQ(log.Finals().size(), 1u);
    manager_.reset();
    plugged_.clear();
  }
}

}  // namespace
}  // namespace bexlon::testing
