// Device-status records become status and connection events, once per
// changed bit and in table order; the pollers start, stop, survive a device
// that stops answering, and the microphone level is published while its
// monitor runs (and the device is there).
#include "DevicePropsSupport.h"
#include "device/AudioSettingsReset.h"
#include "device/PeriodicTask.h"

namespace bexlon::testing {
namespace {

using Record = StatusRecord;

Record With(std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
  Record record{};
  for (const auto& [index, value] : bytes) record[static_cast<std::size_t>(index)] = value;
  return record;
}

using StatusTest = StatusDeviceTest;

struct Step {
  const char* what;
  Record record;
  std::vector<std::string> events;
};

TEST_F(StatusTest, ScriptedRecordsPublishEachChangedBitOnceInTableOrder) {
  const auto device = OpenKrn160();
  device->StopFastStatusPoller();
  EventLog log(*device);
  const std::vector<Step> steps = {
      {"first record only primes", With({{8, 0x02}, {3, 0x55}}), {}},
      {"unchanged record", With({{8, 0x02}, {3, 0x55}}), {}},
      {"update, transfer end, soft reset",
       With({{8, 0x11}, {3, 0x55}}),
       {"UpdateInProgress", "TransferFinished", "#2", "SoftResetInProgress"}},
      {"soft reset ends on a mock file, bars come, unlisted bits move",
       With({{8, 0x01}, {3, 0x00}, {10, 0xC3}, {11, 0x78}, {15, 0x01}}),
       {"SoftResetFinished", "#3", "Bar0Connected", "Bar1Connected", "HighTemperatureErrorChip0"}},
      {"errors clear silently; zoning, voice, calibration, training, error log",
       With({{8, 0x01}, {10, 0xC3}, {11, 0x78}, {12, 0xC7}, {14, 0x80}}),
       {"ZoningEnabled", "ZoningOn", "VoiceAmplificationOn", "LocationCalibrationInProgress",
        "FastTrainInProgress", "GeneralErrorLogged"}},
      {"every byte-8 reset and link bit at once",
       With({{8, 0xEB}, {10, 0xC2}, {11, 0x87}, {12, 0x00}, {14, 0x80}, {15, 0x3E}}),
       {"TransferInProgress",
        "ShutdownInProgress",
        "#2",
        "HardResetInProgress",
        "ConfigurationResetInProgress",
        "FactoryResetInProgress",
        "Bar0Disconnected",
        "USBConnected",
        "SPIConnected",
        "SPIControllerReset",
        "DebugPortConnected",
        "ZoningDisabled",
        "ZoningOff",
        "VoiceAmplificationOff",
        "LocationCalibrationFinished",
        "FastTrainFinished",
        "HighTemperatureErrorChip1",
        "MicrophoneError",
        "TemperatureWarningRpi",
        "TemperatureWarningChip0",
        "TemperatureWarningChip1"}},
      {"they end",
       With({{8, 0x00}, {10, 0x3C}}),
       {"UpdateFinished", "TransferFinished", "ShutdownFinished", "HardResetFinished",
        "ConfigurationResetFinished", "FactoryResetFinished", "Bar1Disconnected", "Bar2Connected",
        "Bar3Connected", "Bar4Connected", "Bar5Connected", "USBDisconnected", "SPIDisconnected",
        "SPIControllerResetCleared", "DebugPortDisconnected"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    device->HandleDeviceStatus(step.record.data());
    EXPECT_EQ(log.Take(), step.events);
    EXPECT_EQ(device->GetLastDeviceStatus(), step.record);
  }
  EXPECT_TRUE(device->IsResetting());
}

class UsbStatusTest : public ManagerTest {};

TEST_F(UsbStatusTest, ASoftResetEndsWithoutAReconnectedEventOnADeviceThatIsNoMockFile) {
  PlugBar({"KRN160", 0x5C93, 0x0003, "krn160", "release", "2.0.0"}, "USB-STATUS", true);
  StartManager();
  Settle();
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  const auto device = devices.front();
  device->StopPollers();
  EventLog log(*device);
  device->HandleDeviceStatus(With({{8, 0x01}}).data());
  device->HandleDeviceStatus(With({{8, 0x11}}).data());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"#2", "SoftResetInProgress"}));
  device->HandleDeviceStatus(With({{8, 0x01}}).data());
  EXPECT_EQ(log.Take(), std::vector<std::string>{"SoftResetFinished"});
}

TEST_F(StatusTest, TheTransferBitHoldsTheFileTransferFlag) {
  const auto device = OpenKrn160();
  device->StopFastStatusPoller();
  // The first record primes the flag without an event.
  device->HandleDeviceStatus(With({{8, 0x02}}).data());
  EXPECT_FALSE(device->TryBeginFileTransfer());
  device->HandleDeviceStatus(With({{8, 0x00}, {0, 1}}).data());
  EXPECT_TRUE(device->TryBeginFileTransfer());
  EXPECT_FALSE(device->TryBeginFileTransfer());
  device->EndFileTransfer();

  // A waiter wakes for every record, changed or not.
  std::thread poster([&] {
    std::this_thread::sleep_for(20ms);
    device->HandleDeviceStatus(With({{8, 0x00}, {0, 1}}).data());
  });
  EXPECT_TRUE(device->WaitForDeviceStatus(10s));
  poster.join();
  EXPECT_FALSE(device->WaitForDeviceStatus(10ms));
}

TEST_F(StatusTest, AFactoryResetEndsWithTheSettingsCleanUpBeforeItsEvent) {
  const auto device = OpenKrn160();
  device->StopFastStatusPoller();
  Rewrite([](json& document) { document["state"]["speakerTrebleLevel"] = 10; });
  EventLog log(*device);
  device->HandleDeviceStatus(With({{8, 0x01}}).data());
  device->HandleDeviceStatus(With({{8, 0x81}}).data());
  EXPECT_EQ(log.Take(), std::vector<std::string>{"FactoryResetInProgress"});
  clock_->ClearSlept();
  device->HandleDeviceStatus(With({{8, 0x01}}).data());
  EXPECT_EQ(log.Take(), std::vector<std::string>{"FactoryResetFinished"});
  // The KRN160 clean-up: its writes 100 ms apart, then the room record
  // after 2 s.
  const auto defaults = device::CleanUpDefaults(PT::KRN160, device->GetSupportedCommands());
  const auto slept = clock_->Slept();
  EXPECT_EQ(std::count(slept.begin(), slept.end(), 100ms), static_cast<std::ptrdiff_t>(defaults.size()));
  EXPECT_EQ(std::count(slept.begin(), slept.end(), 2000ms), 1);
  EXPECT_EQ(Document()["state"]["speakerTrebleLevel"], "90");
}

TEST_F(StatusTest, ThePollerReadsTheDeviceAndSurvivesItsSilence) {
  const auto device = OpenKrn160(With({{8, 0x00}, {0, 1}}));
  ASSERT_TRUE(device->IsFastStatusPollerRunning());
  EventLog log(*device);
  // One poll period on, once the poller waits for it.
  const auto tick = [&] {
    clock_->WaitForWaiters(1, 1s);
    clock_->Advance(1000ms);
    std::this_thread::sleep_for(2ms);
  };
  const auto eventsAfterTicks = [&](std::size_t count) {
    EXPECT_TRUE(Eventually(
        [&] {
          tick();
          return log.Count() >= count;
        },
        10s));
    return log.Take();
  };
  // The first poll primes the record.
  ASSERT_TRUE(Eventually(
      [&] {
        tick();
        return device->GetLastDeviceStatus()[0] == 1;
      },
      10s));

  SetDeviceStatus(With({{0, 1}, {12, 0x04}}));
  EXPECT_EQ(eventsAfterTicks(1), std::vector<std::string>{"VoiceAmplificationOn"});

  // The device stops answering: polls fail quietly and the poller goes on.
  fs::remove(path_);
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_TRUE(device->IsFastStatusPollerRunning());
  EXPECT_EQ(log.Count(), 0u);

  // It answers again; the next change is reported against the last record.
  json document = DefaultDocument("krn160");
  document["state"]["deviceStatus"] = StatusText(With({{0, 1}}));
  WriteText(path_, document.dump());
  EXPECT_EQ(eventsAfterTicks(1), std::vector<std::string>{"VoiceAmplificationOff"});

  // While the device resets, polls read nothing (the poller restarts so that
  // no poll begun before the reset is still reading).
  device->StopFastStatusPoller();
  device->SetResetting();
  device->StartFastStatusPoller();
  SetDeviceStatus(With({{0, 1}, {12, 0x04}}));
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(log.Count(), 0u);

  device->StopFastStatusPoller();
  EXPECT_FALSE(device->IsFastStatusPollerRunning());
}

TEST_F(StatusTest, ABarChangeRefreshesTheComponentsOnlyAfterThirtyQuietSeconds) {
  const auto device = Open(DefaultDocument("ZEP_SystemHub"), "hub.json");
  device->StopFastStatusPoller();
  const auto before = device->GetComponents();
  ASSERT_EQ(before.size(), 1u);  // the hub, no bar plugged
  EventLog log(*device);
  device->HandleDeviceStatus(With({{0, 1}}).data());
  // The first poll after construction refreshes once and clears the
  // pending refresh.
  clock_->Advance(1000ms);
  device->PollDeviceStatus();

  // A bar is plugged into the hub.
  Rewrite([](json& d) { d["ZEPAudioBar0"]["serialNumber"] = "BAR-NEW-0000001"; });
  device->HandleDeviceStatus(With({{0, 1}, {10, 0x01}}).data());
  EXPECT_EQ(log.Take(), std::vector<std::string>{"Bar0Connected"});
  clock_->Advance(30000ms);
  device->PollDeviceStatus();
  EXPECT_EQ(device->GetComponents().size(), 1u);
  EXPECT_EQ(log.Count(), 0u);
  clock_->Advance(1000ms);
  device->PollDeviceStatus();
  ASSERT_EQ(device->GetComponents().size(), 2u);
  EXPECT_EQ(device->GetComponents().back().text, L"BAR-NEW-0000001");
  EXPECT_EQ(device->GetComponents().back().first, 6u);
  EXPECT_EQ(log.Take(), std::vector<std::string>{"#0"});
  // Refreshed once: a later poll reads no components.
  Rewrite([](json& d) { d["ZEPAudioBar0"]["serialNumber"] = "000000000000000"; });
  clock_->Advance(60000ms);
  device->PollDeviceStatus();
  EXPECT_EQ(device->GetComponents().size(), 2u);
  EXPECT_EQ(log.Count(), 0u);

  // The hub identifies only the bars that are there.
  const auto missing = Ask([&](auto cb) { device->SetIntProperty("identify_bar_1", 1, cb); });
  EXPECT_EQ(missing->statusName, "ErrorOutOfRange");
  const auto there = Ask([&](auto cb) { device->SetIntProperty("identify_bar_0", 1, cb); });
  EXPECT_NE(there->statusName, "ErrorOutOfRange");
}

TEST_F(StatusTest, ABarThatLeavesIsReportedButADeviceThatStopsAnsweringKeepsItsComponents) {
  json document = DefaultDocument("krn160");
  document["serialNumber"] = "RS-160-BARS";
  document["state"]["barAddressPrimary"] = "a1a1a1a1a1a1";
  document["state"]["barAddressSecondary"] = "b2b2b2b2b2b2";
  const auto device = Open(document);
  device->StopFastStatusPoller();
  const auto texts = [&] {
    std::vector<std::wstring> list;
    for (const auto& component : device->GetComponents()) list.push_back(component.text);
    return list;
  };
  ASSERT_EQ(texts(), (std::vector<std::wstring>{L"RS-160-BARS", L"a1a1a1a1a1a1", L"b2b2b2b2b2b2"}));
  EventLog log(*device);

  // Unplugged: no read is answered, which tells nothing about its bars.
  const fs::path aside = dir_ / "away.json";
  fs::rename(path_, aside);
  EXPECT_EQ(device->RefreshComponentsAndReport(true, true), 0);
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
  EXPECT_EQ(texts(), (std::vector<std::wstring>{L"RS-160-BARS", L"a1a1a1a1a1a1", L"b2b2b2b2b2b2"}));
  EXPECT_EQ(device->GetDeviceId(), L"RS-160-BARS");

  // Back, with its second bar gone: the device answers so, and it is
  // reported.
  fs::rename(aside, path_);
  Rewrite([](json& d) { d["state"]["barAddressSecondary"] = "000000000000"; });
  EXPECT_EQ(device->RefreshComponentsAndReport(true, true), 1);
  EXPECT_EQ(log.Take(), std::vector<std::string>{
                            "#" + std::to_string(device::connection::ConnectionStatus::Disconnected)});
  EXPECT_EQ(texts(), (std::vector<std::wstring>{L"RS-160-BARS", L"a1a1a1a1a1a1"}));
  EXPECT_EQ(device->GetDeviceId(), L"RS-160-BARS");
}

TEST_F(StatusTest, ABarSwappedForAnotherReportsNothing) {
  json document = DefaultDocument("ZEP_SystemHub");
  document["ZEPAudioBar0"]["serialNumber"] = "BAR-OLD-0000001";
  const auto device = Open(document, "hub.json");
  device->StopPollers();
  ASSERT_EQ(device->GetComponents().size(), 2u);
  EventLog log(*device);
  // The same number of components, one of them another bar.
  Rewrite([](json& d) { d["ZEPAudioBar0"]["serialNumber"] = "BAR-NEW-0000002"; });
  EXPECT_EQ(device->RefreshComponentsAndReport(true, true), 0);
  ASSERT_EQ(device->GetComponents().size(), 2u);
  EXPECT_EQ(device->GetComponents().back().text, L"BAR-NEW-0000002");
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
}

TEST_F(StatusTest, TheMicrophoneMonitorPublishesLevelsOnlyWhereTheDeviceHasThem) {
  const auto bar = OpenKrn160();
  EventLog log(*bar);
  ASSERT_TRUE(bar->StartVoiceAmpMicRmsMonitor());
  EXPECT_TRUE(bar->IsVoiceAmpMicRmsMonitorRunning());
  clock_->Advance(200ms);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& e : log.Take()) {
          if (e == "VamMicRMS") return true;
        }
        clock_->Advance(200ms);
        return false;
      },
      10s));
  // Starting again replaces the poller.
  ASSERT_TRUE(bar->StartVoiceAmpMicRmsMonitor());
  bar->StopVoiceAmpMicRmsMonitor();
  EXPECT_FALSE(bar->IsVoiceAmpMicRmsMonitorRunning());
  // A restarting device is not asked (a mock file's name may hold another
  // device's file during the restart).
  log.Take();
  bar->SetResetting();
  bar->PollVoiceAmpMicRms();
  EXPECT_EQ(log.Take(), std::vector<std::string>{});
  bar->ExchangeResetting(false);
  bar->PollVoiceAmpMicRms();
  EXPECT_EQ(log.Take(), std::vector<std::string>{"VamMicRMS"});

  device_.reset();
  const auto camera = Open(DefaultDocument("vyc70"), "camera.json");
  clock_->ClearSlept();
  EXPECT_FALSE(camera->StartVoiceAmpMicRmsMonitor());
  EXPECT_FALSE(camera->IsVoiceAmpMicRmsMonitorRunning());
  EXPECT_EQ(clock_->Slept(), std::vector<std::chrono::milliseconds>{100ms});
}

// The monitor an application started runs on while the device is away, but
// its runs ask nothing (the parked agent keeps no thread) and publish
// nothing; once the device is back, levels come again.
TEST_F(StatusTest, TheMicrophoneMonitorOfADeviceThatIsAwayAsksNothingUntilItIsBack) {
  const auto bar = OpenKrn160();
  bar->StopFastStatusPoller();
  EventLog log(*bar);
  const auto levels = [&] {
    int count = 0;
    for (const auto& e : log.Take()) count += e == "VamMicRMS" ? 1 : 0;
    return count;
  };
  // One period: the monitor's timer hands its worker one run.
  const auto period = [&] {
    EXPECT_TRUE(clock_->WaitForWaiters(1));
    clock_->Advance(200ms);
  };
  ASSERT_TRUE(bar->StartVoiceAmpMicRmsMonitor());
  period();
  // That run has published its level and is over.
  ASSERT_TRUE(Eventually([&] { return levels() > 0; }, 10s));

  bar->OnConnectionRemoved(connection_);
  const auto agent = bar->GetConfigurationAgent();
  EXPECT_TRUE(WaitUntil([&] { return !agent->HasWorker(); }));
  log.Take();
  for (int run = 0; run < 10; ++run) {
    period();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(levels(), 0);
  EXPECT_FALSE(agent->HasWorker());
  EXPECT_TRUE(bar->IsVoiceAmpMicRmsMonitorRunning());

  bar->AddConnection(connection_);
  bar->Initialize(false);
  bar->StopFastStatusPoller();
  EXPECT_TRUE(Eventually(
      [&] {
        period();
        return levels() > 0;
      },
      10s));
  bar->StopVoiceAmpMicRmsMonitor();
}

TEST(PeriodicTaskTest, RunsEachPeriodOutlivesAThrowingRunAndStopsAtOnce) {
  DiagnosticRecorder diagnostics;
  const auto clock = std::make_shared<ManualClock>();
  std::atomic<int> runs{0};
  {
    device::PeriodicTask task(
        [&] {
          if (runs.fetch_add(1) == 0) throw std::runtime_error("first run fails");
        },
        1000, clock);
    EXPECT_EQ(task.PeriodMs(), 1000u);
    ASSERT_TRUE(clock->WaitForWaiters(1));
    clock->Advance(999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), 0);
    for (int expected = 1; expected <= 3; ++expected) {
      clock->Advance(1ms);
      ASSERT_TRUE(Eventually([&] { return runs.load() == expected; }, 5s));
      ASSERT_TRUE(clock->WaitForWaiters(1));
      clock->Advance(999ms);
    }
  }
  const int ended = runs.load();
  clock->Advance(10000ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), ended);
  EXPECT_NE(diagnostics.Text().find("first run fails"), std::string::npos);
}

TEST(PeriodicTaskTest, ASlowRunMergesThePeriodsThatPassMeanwhile) {
  const auto clock = std::make_shared<ManualClock>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  device::PeriodicTask task(
      [&] {
        ++runs;
        released.wait_for(10s);
      },
      100, clock);
  ASSERT_TRUE(clock->WaitForWaiters(1));
  clock->Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }, 5s));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock->WaitForWaiters(1));
    const int wakes = clock->Wakes();
    clock->Advance(100ms);
    // The timer has taken this period before the slow run ends: a period it
    // took only after the release would be a run of its own.
    ASSERT_TRUE(clock->WaitForWakes(wakes + 1));
  }
  // The timer has handled the last period too (it waits again): a period
  // it merged only after the release would find the second run started
  // and queue a third.
  ASSERT_TRUE(clock->WaitForWaiters(1));
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return runs.load() == 2; }, 5s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace bexlon::testing
