// The audio side of real devices on the simulated bus: which devices get an
// agent and over which endpoint, the stale media node clean-up at
// initialisation, the test tone and the fast calibration through the
// device's own methods, the frame read behind the device's guards, the
// default-device answer, the explicit choice of the endpoint backend, and
// no audio thread while the device is away.
#include <gtest/gtest.h>

#include <sstream>

#include "DeviceAudioFixture.h"

namespace bexlon::testing {
namespace {

namespace audiosim = platform::audio::sim;
namespace mediasim = platform::media::sim;

std::string TraceText() {
  std::ostringstream out;
  utilities::logging::g_traceAgent.Dump(out, 500);
  return out.str();
}

TEST_F(AudioDeviceTest, AudioProductsGetAnAgentOverTheirOwnEndpoint) {
  struct Row {
    const Product* product;
    bool renderMissing;  // the bar's speaker is missing until its media node is removed
    const char* mediaName;
    const char* trace;
  };
  const Row rows[] = {
      {&kAudioKrn120, false, "", "   LookupDevicePlaybackAudioEndpoint succeeded."},
      {&kAudioKrn160, true, "Bexlon audio", "   <== CleanMediaDescriptors: media devnode removed ok."},
      {&kAudioZepHub, false, "", "   LookupDevicePlaybackAudioEndpoint succeeded."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.product->name);
    ResetAudio();
    const platform::Guid container = NewContainer();
    if (row.renderMissing) {
      audiosim::AudioSystem::Instance().SetFaults(container, {true, false});
      mediasim::NodeSpec node;
      node.instanceId = "SWD\\MMDEVAPI\\STALE-1";
      node.friendlyName = row.mediaName;
      node.container = container;
      mediasim::MediaSystem::Instance().AddNode(node);
    }
    Plug(*row.product, container);
    StartManager(AudioSettings());
    Settle();
    const auto devices = manager_->GetDevices();
    ASSERT_EQ(devices.size(), 1u);
    const auto agent = SupportOf(*devices.front()).GetAgent();
    ASSERT_TRUE(agent);
    EXPECT_FALSE(agent->UsesDefaultDevice());
    EXPECT_EQ(agent->GetEndpoint().containerId, container);
    EXPECT_EQ(agent->GetEndpoint().deviceId, devices.front()->GetDeviceId());
    EXPECT_NE(TraceText().find(row.trace), std::string::npos) << TraceText();
    // The clean-up brought the speaker back: the agent finds it now.
    EXPECT_TRUE(agent->LookupDevicePlaybackAudioEndpoint());
    manager_.reset();
    plugged_.clear();
  }
  // A device reached without USB plays on the system's default device.
  const auto mock = StartWithFile(kMockKrn160, AudioSettings());
  ASSERT_TRUE(mock);
  ASSERT_TRUE(SupportOf(*mock).GetAgent());
  EXPECT_TRUE(SupportOf(*mock).GetAgent()->UsesDefaultDevice());
}

TEST_F(AudioDeviceTest, TheCameraHasNoAgentAndRefusesTonesAndCalibrations) {
  auto camera = std::make_shared<camsim::Camera>(camsim::CameraSpec::Maker());
  std::vector<std::uint8_t> serial{'V', 'Y', 'C', '7', '0', '-', '0', '0', '0', '7'};
  serial.resize(40, 0);
  camera->SetBuffer(39, serial);
  for (std::uint8_t block = 42; block <= 47; ++block) {
    std::size_t offset = 0, capacity = 0;
    protocol::channel::Uvc::InformationArea(block, offset, capacity);
    camera->SetBuffer(block, block == 43 ? VersionBlock(9, 1, 12) : std::vector<std::uint8_t>(capacity, 0));
  }
  usbsim::DeviceSpec spec;
  spec.vendorId = 0x5C93;
  spec.productId = 0x0011;
  spec.serialNumber = L"CAM0007";
  spec.containerId = NewContainer();
  spec.camera = camera;
  usbsim::Bus::Instance().Plug(spec);
  StartManager(AudioSettings());
  Settle();
  const auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 1u);
  Device& device = *devices.front();
  ASSERT_EQ(device.GetProductType(), PT::VYC70);
  EXPECT_FALSE(SupportOf(device).GetAgent());

  AudioTimeline timeline(device);
  Answers tone;
  Answers calibration;
  device.QueueTestTone(tone.Callback());
  device.FastCalibrate(calibration.Callback());
  device.CancelTestTone();
  ASSERT_TRUE(tone.Wait() && calibration.Wait());
  EXPECT_EQ(tone.Wait()->statusCode, 418);
  EXPECT_EQ(calibration.Wait()->statusCode, 418);
  EXPECT_EQ(timeline.Entries(), (std::vector<std::string>{
                                    "1/0/failure/This device does not support audio playback.",
                                    "1/0/failure/This device does not support audio calibration.",
                                }));
  EXPECT_FALSE(device.IsAudioJobRunning());
}

TEST_F(AudioDeviceTest, TheTestTonePlaysThroughTheDevice) {
  const auto device = StartWith(kAudioKrn160, AudioSettings());
  ASSERT_TRUE(device);
  auto& support = SupportOf(*device);
  AudioTimeline timeline(*device);

  // To its end.
  support.SetTone(ToneOf(250));
  Answers first;
  device->QueueTestTone(first.Callback());
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.Wait()->statusName, "Success");
  EXPECT_GT(support.GetAgent()->FramesDelivered(), 0u);

  // A second request while one plays is refused; a cancel ends the tone.
  support.SetTone(ToneOf(8000));
  Answers second;
  Answers busy;
  device->QueueTestTone(second.Callback());
  EXPECT_TRUE(device->IsAudioJobRunning());
  device->QueueTestTone(busy.Callback());
  ASSERT_TRUE(busy.Wait());
  EXPECT_EQ(busy.Wait()->statusCode, 431);
  device->CancelTestTone();
  ASSERT_TRUE(second.Wait(5s));
  EXPECT_EQ(second.Wait()->statusName, "Success");
  EXPECT_FALSE(device->IsAudioJobRunning());

  EXPECT_EQ(timeline.Entries(), (std::vector<std::string>{
                                    "0/0/complete/Reached end of playback.",
                                    "1/0/failure/An audio playback event is already underway.",
                                    "0/0/canceled/Playback was canceled by an external actor.",
                                }));
}

// While the device is away its audio agent and audio-job queue keep no
// thread; a tone asked for meanwhile still answers once, and once the
// device is back its tone plays as before.
TEST_F(AudioDeviceTest, ADeviceAwayKeepsNoAudioThreadAndPlaysItsToneWhenBack) {
  StartManager(AudioSettings());
  const int before = BaselineThreadCount();
  const auto container = NewContainer();
  Plug(kAudioKrn120, container);
  Settle();
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  const auto device = manager_->GetDevices().front();
  auto& support = SupportOf(*device);
  support.SetTone(ToneOf(250));
  Answers first;
  device->QueueTestTone(first.Callback());
  ASSERT_TRUE(first.Wait());
  EXPECT_EQ(first.Wait()->statusName, "Success");

  plugged_.clear();
  Settle();
  EXPECT_TRUE(WaitForThreadCount(before)) << ThreadCount() << " threads, " << before << " before";
  Answers away;
  device->QueueTestTone(away.Callback());
  ASSERT_TRUE(away.Wait());
  EXPECT_NE(away.Wait()->statusName, "Success");
  EXPECT_TRUE(WaitForThreadCount(before)) << ThreadCount() << " threads, " << before << " before";

  Plug(kAudioKrn120, container);
  Settle();
  ASSERT_EQ(manager_->GetDevices(), std::vector<std::shared_ptr<Device>>{device});
  Answers back;
  device->QueueTestTone(back.Callback());
  ASSERT_TRUE(back.Wait());
  EXPECT_EQ(back.Wait()->statusName, "Success") << back.Wait()->message;
  EXPECT_EQ(first.Count() + away.Count() + back.Count(), 3u);
}

// A tone asked for while the device is away, when no thread can be started
// to play it, is refused at once and gives its reservation back: the next
// tone is not refused as busy.
TEST_F(AudioDeviceTest, AToneForWhichNoThreadCanStartIsRefusedAndFreesTheReservation) {
  StartManager(AudioSettings());
  const int before = BaselineThreadCount();
  Plug(kAudioKrn120, NewContainer());
  Settle();
  ASSERT_EQ(manager_->GetDevices().size(), 1u);
  const auto device = manager_->GetDevices().front();
  SupportOf(*device).SetTone(ToneOf(250));
  plugged_.clear();
  Settle();
  ASSERT_TRUE(WaitForThreadCount(before)) << ThreadCount() << " threads, " << before << " before";
  AudioTimeline timeline(*device);
  Answers refused;
  {
    NoWorkerStarts noThreads;
    device->QueueTestTone(refused.Callback());
    ASSERT_EQ(refused.Count(), 1u);
    EXPECT_NE(noThreads.Reported().find("no worker thread could be started"), std::string::npos);
  }
  EXPECT_EQ(refused.Wait()->statusName, "ErrorTransport");
  EXPECT_FALSE(device->IsAudioJobRunning());
  Answers next;
  device->QueueTestTone(next.Callback());
  ASSERT_TRUE(next.Wait());
  EXPECT_NE(next.Wait()->statusName, "ErrorAudioPlaybackInProgress") << next.Wait()->message;
  ASSERT_FALSE(timeline.Entries().empty());
  EXPECT_EQ(timeline.Entries().front(), "1/0/failure/No thread could be started for the audio job.");
  EXPECT_EQ(refused.Count() + next.Count(), 2u);
}

TEST_F(AudioDeviceTest, TheFastCalibrationRunsThroughTheDevice) {
  // The KRN160 follows its status record (no calibration bits here: one
  // step). The hub's run is followed by time and publishes the two status
  // events itself; its firmware has no fast calibration, and the run says
  // so.
  const std::vector<std::string> tracked{
      "0/2/fast-calibrate/Fast calibrate operation underway.",
      "0/100/complete/Fast calibrate operation finished.",
  };
  const std::vector<std::string> refused{
      "status:FastTrainInProgress",
      "1/0/failure/Fast calibrate operation failed: fast_calibration answered ErrorUnsupportedCommand "
      "(UnsupportedCommandException: this firmware build does not support the function you are attempting "
      "to call.).",
      "status:LocationCalibrationFinished",
  };
  struct Row {
    const Product* product;
    const std::vector<std::string>* expected;
    const char* statusName;
    std::size_t steps;  // pauses of one second on the device's clock
  };
  const Row rows[] = {
      {&kAudioKrn160, &tracked, "Success", 2},
      {&kAudioZepHub, &refused, "ErrorUnsupportedCommand", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.product->name);
    const auto device = StartWith(*row.product, AudioSettings());
    ASSERT_TRUE(device);
    clock_->ClearSlept();
    AudioTimeline timeline(*device);
    Answers done;
    device->FastCalibrate(done.Callback());
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(done.Wait()->statusName, row.statusName) << done.Wait()->message;
    EXPECT_EQ(timeline.Entries(), *row.expected);
    const auto slept = clock_->Slept();
    EXPECT_EQ(static_cast<std::size_t>(std::count(slept.begin(), slept.end(), 1000ms)), row.steps);
    EXPECT_FALSE(device->IsAudioJobRunning());
    manager_.reset();
    plugged_.clear();
  }
}

// A bar without status reports is followed by time: the device's own
// status events around 18 steps of one second, then "complete".
TEST_F(AudioDeviceTest, TheTimeFollowedCalibrationRunsOnSimulatedBars) {
  std::vector<std::string> expected{"status:FastTrainInProgress"};
  for (const int progress : {0, 5, 11, 17, 23, 29, 35, 41, 47, 52, 58, 64, 70, 76, 82, 88, 94, 100}) {
    expected.push_back("0/" + std::to_string(progress) +
                       "/fast-calibrate/Fast calibrate operation underway.");
  }
  expected.push_back("0/100/complete/Fast calibrate operation finished.");
  expected.push_back("status:LocationCalibrationFinished");
  for (const Product* product : {&kAudioKrn150, &kAudioKrn120}) {
    SCOPED_TRACE(product->name);
    const auto device = StartWith(*product, AudioSettings());
    ASSERT_TRUE(device);
    clock_->ClearSlept();
    AudioTimeline timeline(*device);
    Answers done;
    device->FastCalibrate(done.Callback());
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(done.Wait()->statusName, "Success") << done.Wait()->message;
    EXPECT_EQ(timeline.Entries(), expected);
    const auto slept = clock_->Slept();
    EXPECT_EQ(std::count(slept.begin(), slept.end(), 1000ms), 18);
    EXPECT_FALSE(device->IsAudioJobRunning());
    manager_.reset();
    plugged_.clear();
  }
}

TEST_F(AudioDeviceTest, TheFrameReadGoesThroughTheDevicesGuards) {
  const auto device = StartWith(kAudioKrn160, AudioSettings());
  ASSERT_TRUE(device);

  // Connected: what the device delivers and what it does not add up.
  {
    std::uint64_t notDelivered = 0;
    std::vector<std::uint8_t> buffer;
    device->ReadAudioStreamFrames(notDelivered, buffer, 70000);
    EXPECT_LE(notDelivered, 70000u);
    if (notDelivered == 0) {
      EXPECT_FALSE(buffer.empty());
    }
  }
  // Refused while a firmware update runs, and once the device is gone.
  device->ExchangeUpdatingFirmware(true);
  {
    std::uint64_t notDelivered = 5;
    std::vector<std::uint8_t> buffer;
    device->ReadAudioStreamFrames(notDelivered, buffer, 70000);
    EXPECT_EQ(notDelivered, 70005u);
    EXPECT_TRUE(buffer.empty());
  }
  device->ExchangeUpdatingFirmware(false);
  plugged_.clear();
  Settle();
  ASSERT_EQ(device->GetConnectionCount(), 0u);
  std::uint64_t notDelivered = 0;
  std::vector<std::uint8_t> buffer;
  device->ReadAudioStreamFrames(notDelivered, buffer, 100);
  EXPECT_EQ(notDelivered, 100u);
  EXPECT_TRUE(buffer.empty());
}

TEST_F(AudioDeviceTest, DefaultDeviceNeedsBothDefaultsOfTheDevicesContainer) {
  const auto device = StartWith(kAudioKrn160, AudioSettings());
  ASSERT_TRUE(device);
  const platform::Guid container = SupportOf(*device).GetAgent()->GetEndpoint().containerId;
  auto& endpoints = audiosim::AudioSystem::Instance();
  EXPECT_FALSE(device->IsDefaultAudioDevice());
  endpoints.SetDefault(platform::audio::Flow::Render, container);
  EXPECT_FALSE(device->IsDefaultAudioDevice());
  endpoints.SetDefault(platform::audio::Flow::Capture, container);
  EXPECT_TRUE(device->IsDefaultAudioDevice());
}

TEST_F(AudioDeviceTest, TheEndpointBackendIsTheOneChosen) {
  using platform::audio::LibraryBackend;
  for (const LibraryBackend backend : {LibraryBackend::Simulated, LibraryBackend::System}) {
    SCOPED_TRACE(backend == LibraryBackend::System ? "system" : "simulated");
    auto settings = Settings();
    settings.support.audio = audio::MakeAudioSupportFactory(backend);
    settings.cleanMediaDevnodes = false;
    const auto device = StartWith(kAudioKrn160, std::move(settings));
    ASSERT_TRUE(device);
    const auto agent = SupportOf(*device).GetAgent();
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->Backend().Library(), backend);
    // The default-device answer comes from the same endpoints: the
    // simulated family's defaults mean nothing to a device on the system's.
    auto& simulated = audiosim::AudioSystem::Instance();
    simulated.SetDefault(platform::audio::Flow::Render, agent->GetEndpoint().containerId);
    simulated.SetDefault(platform::audio::Flow::Capture, agent->GetEndpoint().containerId);
    EXPECT_EQ(device->IsDefaultAudioDevice(), backend == LibraryBackend::Simulated);
    manager_.reset();
    plugged_.clear();
  }
}

TEST_F(AudioDeviceTest, ADeviceWithoutAnAudioSideRefusesAndReadsNothing) {
  const auto device = StartWith(kAudioKrn160, Settings());
  ASSERT_TRUE(device);
  AudioTimeline timeline(*device);
  Answers tone;
  Answers calibration;
  device->QueueTestTone(tone.Callback());
  device->FastCalibrate(calibration.Callback());
  ASSERT_TRUE(tone.Wait() && calibration.Wait());
  EXPECT_EQ(tone.Wait()->statusName, "ErrorUnsupportedCommand");
  EXPECT_EQ(calibration.Wait()->statusName, "ErrorUnsupportedCommand");
  EXPECT_EQ(timeline.Entries().size(), 2u);
  std::uint64_t notDelivered = 0;
  std::vector<std::uint8_t> buffer;
  device->ReadAudioStreamFrames(notDelivered, buffer, 10);
  EXPECT_EQ(notDelivered, 10u);
  EXPECT_FALSE(device->IsAudioJobRunning());
  EXPECT_FALSE(device->IsDefaultAudioDevice());
}

}  // namespace
}  // namespace bexlon::testing
