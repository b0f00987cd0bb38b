// Audio jobs of real devices meeting an unplug or the teardown: each ends
// with exactly one last event and one answer, and nothing stays running.
#include <gtest/gtest.h>

#include <thread>

#include "DeviceAudioFixture.h"

namespace bexlon::testing {
namespace {

// Waits (bounded) until the device's agent plays.
bool WaitUntilPlaying(audio::DeviceAudioSupport& support, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto agent = support.GetAgent();
    if (agent && agent->IsPlaying()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

TEST_F(AudioDeviceTest, AnUnplugDuringAToneEndsItWithOneFailure) {
  const auto device = StartWith(kAudioKrn160, AudioSettings());
  ASSERT_TRUE(device);
  auto& support = SupportOf(*device);
  support.SetTone(ToneOf(10000));
  AudioTimeline timeline(*device);
  Answers done;
  device->QueueTestTone(done.Callback());
  ASSERT_TRUE(WaitUntilPlaying(support));
  const auto started = std::chrono::steady_clock::now();
  plugged_.clear();
  Settle();
  ASSERT_TRUE(done.Wait());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(done.Wait()->statusCode == 200, false);
  ASSERT_TRUE(timeline.WaitForEnds(1));
  std::this_thread::sleep_for(50ms);  // a second last event would come now
  const auto entries = timeline.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.front().rfind("1/0/failure/", 0), 0u) << entries.front();
  EXPECT_EQ(done.Count(), 1u);
  EXPECT_FALSE(device->IsAudioJobRunning());
}

TEST_F(AudioDeviceTest, AMockDeviceRemovedDuringAToneEndsItWithOneFailure) {
  // Its tone plays on the default device, which stays: the device's loss
  // ends it.
  const auto device = StartWithFile(kMockKrn160, AudioSettings());
  ASSERT_TRUE(device);
  auto& support = SupportOf(*device);
  support.SetTone(ToneOf(10000));
  AudioTimeline timeline(*device);
  Answers done;
  device->QueueTestTone(done.Callback());
  ASSERT_TRUE(WaitUntilPlaying(support));
  files_.Remove("device.json");
  ASSERT_TRUE(done.Wait(8s));
  EXPECT_EQ(done.Wait()->statusName, "ErrorNoActiveConnection");
  std::this_thread::sleep_for(50ms);  // a second last event would come now
  EXPECT_EQ(timeline.Entries(),
            std::vector<std::string>{"1/0/failure/The device was disconnected during playback."});
  EXPECT_EQ(done.Count(), 1u);
  EXPECT_FALSE(device->IsAudioJobRunning());
}

TEST_F(AudioDeviceTest, AnUnplugDuringACalibrationEndsItAtItsNextStep) {
  auto clock = std::make_shared<StepClock>();
  clock_ = clock;
  const auto device = StartWith(kAudioKrn160, AudioSettings());
  ASSERT_TRUE(device);
  clock->Arm();
  AudioTimeline timeline(*device);
  Answers done;
  device->FastCalibrate(done.Callback());
  // The run's first pause.
  ASSERT_TRUE(clock->WaitForStep());
  plugged_.clear();
  Settle();
  ASSERT_EQ(device->GetConnectionCount(), 0u);
  EXPECT_EQ(done.Count(), 0u);  // still at its pause
  clock->Open();
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(done.Wait()->statusName, "ErrorNoActiveConnection");
  EXPECT_EQ(
      timeline.Entries(),
      std::vector<std::string>{"1/0/failure/The device was disconnected before the calibration finished."});
  EXPECT_FALSE(device->IsAudioJobRunning());

  // A calibration asked for later runs as usual (and fails: the device is
  // gone).
  Answers later;
  device->FastCalibrate(later.Callback());
  ASSERT_TRUE(later.Wait());
  EXPECT_NE(later.Wait()->statusName, "Success");
}

TEST_F(AudioDeviceTest, TeardownEndsRunningJobsAndLeavesNoThread) {
  const int baseline = BaselineThreadCount();
  auto clock = std::make_shared<StepClock>();
  clock_ = clock;
  auto settings = AudioSettings();
  PlugBar(kAudioKrn160, "SN-TONE", true);
  PlugBar(kAudioKrn160, "SN-CALIBRATE", true);
  StartManager(std::move(settings));
  Settle();
  auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 2u);
  if (devices[0]->GetDeviceId() != L"SN-TONE") std::swap(devices[0], devices[1]);
  clock->Arm();

  auto toneEvents = std::make_unique<AudioTimeline>(*devices[0]);
  auto calibrationEvents = std::make_unique<AudioTimeline>(*devices[1]);
  Answers tone;
  Answers calibration;
  SupportOf(*devices[0]).SetTone(ToneOf(10000));
  devices[0]->QueueTestTone(tone.Callback());
  devices[1]->FastCalibrate(calibration.Callback());
  ASSERT_TRUE(WaitUntilPlaying(SupportOf(*devices[0])));
  ASSERT_TRUE(clock->WaitForStep());
  // Cancels from another thread while the devices go away.
  std::thread canceller([tone = std::weak_ptr<Device>(devices[0])] {
    for (int i = 0; i < 50; ++i) {
      if (const auto device = tone.lock()) device->CancelTestTone();
      std::this_thread::sleep_for(1ms);
    }
  });
  devices.clear();
  const auto started = std::chrono::steady_clock::now();
  manager_.reset();
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  ASSERT_TRUE(tone.Wait(5s) && calibration.Wait(5s));
  EXPECT_EQ(tone.Count(), 1u);
  EXPECT_EQ(calibration.Count(), 1u);
  EXPECT_EQ(calibration.Wait()->statusName, "ErrorTransport");
  ASSERT_TRUE(toneEvents->WaitForEnds(1, 5s));
  ASSERT_TRUE(calibrationEvents->WaitForEnds(1, 5s));
  const auto last = calibrationEvents->Entries();
  EXPECT_NE(
      std::find(last.begin(), last.end(), "1/0/failure/The device closed before the calibration finished."),
      last.end());
  toneEvents.reset();
  calibrationEvents.reset();
  plugged_.clear();
  EXPECT_TRUE(WaitForThreadCount(baseline));
}

// The application may still hold its devices when the manager goes (the
// JavaScript side's device objects do): the tone that plays ends at once as
// cancelled, the calibration at its pause with one failure, each with its one
// answer, and later requests do not play.
TEST_F(AudioDeviceTest, TeardownEndsTheJobsOfDevicesTheApplicationStillHolds) {
  auto clock = std::make_shared<StepClock>();
  clock_ = clock;
  PlugBar(kAudioKrn160, "SN-TONE", true);
  PlugBar(kAudioKrn160, "SN-CALIBRATE", true);
  StartManager(AudioSettings());
  Settle();
  auto devices = manager_->GetDevices();
  ASSERT_EQ(devices.size(), 2u);
  if (devices[0]->GetDeviceId() != L"SN-TONE") std::swap(devices[0], devices[1]);
  clock->Arm();
  AudioTimeline toneEvents(*devices[0]);
  AudioTimeline calibrationEvents(*devices[1]);
  Answers tone;
  Answers calibration;
  SupportOf(*devices[0]).SetTone(ToneOf(20000));
  devices[0]->QueueTestTone(tone.Callback());
  devices[1]->FastCalibrate(calibration.Callback());
  ASSERT_TRUE(WaitUntilPlaying(SupportOf(*devices[0])));
  ASSERT_TRUE(clock->WaitForStep());

  const auto started = std::chrono::steady_clock::now();
  manager_.reset();
  ASSERT_TRUE(tone.Wait(3s)) << "the tone played on";
  ASSERT_TRUE(calibration.Wait(3s)) << "the calibration went on";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(tone.Wait()->statusName, "Success");
  EXPECT_EQ(calibration.Wait()->statusName, "ErrorTransport");
  ASSERT_TRUE(toneEvents.WaitForEnds(1, 5s));
  ASSERT_TRUE(calibrationEvents.WaitForEnds(1, 5s));
  EXPECT_EQ(toneEvents.Entries(),
            std::vector<std::string>{"0/0/canceled/Playback was canceled by an external actor."});
  EXPECT_EQ(calibrationEvents.Entries().back(),
            "1/0/failure/The device closed before the calibration finished.");

  // A tone asked for afterwards ends at once, unplayed.
  Answers later;
  devices[0]->QueueTestTone(later.Callback());
  ASSERT_TRUE(later.Wait(3s));
  EXPECT_EQ(tone.Count(), 1u);
  EXPECT_EQ(calibration.Count(), 1u);
  devices.clear();
  plugged_.clear();
}

}  // namespace
}  // namespace bexlon::testing
