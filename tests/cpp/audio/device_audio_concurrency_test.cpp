// Tones of two devices at once keep to their own streams and events;
// overlapping requests on one device never both run; cancels from other
// threads and teardown during a tone stay safe.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "AudioTestSupport.h"
#include "device/audio/DeviceAudio.h"

namespace bexlon::testing {
namespace {

class DeviceAudioConcurrency : public AudioSimTest {
 protected:
  struct Rig {
    Rig(const SimBar& bar, std::uint32_t clipMs) : host(pt::KRN150), audio(host) {
      audio.CreateAgent(bar.Endpoint(), false);
      audio.GetAgent()->SetTone(ShortTone(clipMs));
    }
    FakeHost host;
    audio::DeviceAudio audio;
  };
  static bool WaitUntilPlaying(audio::DeviceAudio& audio) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!audio.GetAgent()->IsPlaying()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(DeviceAudioConcurrency, TwoDevicesPlayAtOnceEachWithItsOwnOutcome) {
  SimBar firstBar(L"SN-1");
  SimBar secondBar(L"SN-2");
  Rig first(firstBar, 1000);
  Rig second(secondBar, 1500);
  ResponseSlot firstDone;
  ResponseSlot secondDone;
  first.audio.QueueTestTone(firstDone.Callback());
  second.audio.QueueTestTone(secondDone.Callback());
  ASSERT_TRUE(WaitUntilPlaying(first.audio));
  ASSERT_TRUE(WaitUntilPlaying(second.audio));
  // Cancelling the second tone leaves the first one playing.
  std::thread canceller([&] { second.audio.CancelTestTone(); });
  canceller.join();
  ASSERT_TRUE(secondDone.Wait());
  EXPECT_TRUE(first.audio.GetAgent()->IsPlaying());
  ASSERT_TRUE(firstDone.Wait());
  ASSERT_EQ(first.host.Events().size(), 1u);
  ASSERT_EQ(second.host.Events().size(), 1u);
  EXPECT_EQ(first.host.Events()[0].phase, "complete");
  EXPECT_EQ(second.host.Events()[0].phase, "canceled");
  EXPECT_EQ(first.audio.GetAgent()->LastEvent().phase, "complete");
  EXPECT_EQ(second.audio.GetAgent()->LastEvent().phase, "canceled");
  // Each stream read its own clip to the end (or to the cancel).
  EXPECT_GE(first.audio.GetAgent()->FramesDelivered(), 44100u * 9 / 10);
  EXPECT_LE(first.audio.GetAgent()->FramesDelivered(), 44100u);
  EXPECT_LT(second.audio.GetAgent()->FramesDelivered(), 66150u);
}

TEST_F(DeviceAudioConcurrency, OverlappingRequestsOnOneDeviceRunOnce) {
  SimBar bar;
  Rig rig(bar, 2000);
  rig.audio.SetClock(std::make_shared<FakeClock>());
  // A calibration that wins holds the device until every request is made.
  std::promise<void> gate;
  auto open = gate.get_future().share();
  rig.host.SetAnswerer([open](const std::string&, const std::vector<int>&) {
    open.wait_for(std::chrono::seconds(10));
    return FakeHost::Ok(0);
  });
  constexpr int kRequests = 8;
  std::vector<ResponseSlot> slots(kRequests);
  std::promise<void> go;
  auto start = go.get_future().share();
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      start.wait();
      if (i % 2 == 0) {
        rig.audio.QueueTestTone(slots[i].Callback());
      } else {
        rig.audio.FastCalibrate(slots[i].Callback());
      }
    });
  }
  go.set_value();
  for (auto& t : threads) t.join();
  gate.set_value();
  rig.audio.CancelTestTone();
  int accepted = 0;
  int refused = 0;
  for (auto& slot : slots) {
    const auto response = slot.Wait(std::chrono::seconds(10));
    ASSERT_TRUE(response);
    if (response->statusCode == 431) {
      ++refused;
    } else {
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(refused, kRequests - 1);
}

TEST_F(DeviceAudioConcurrency, ABarUnpluggedMidToneEndsTheJobWithAFailure) {
  auto bar = std::make_unique<SimBar>();
  auto rig = std::make_unique<Rig>(*bar, 5000);
  ResponseSlot slot;
  rig->audio.QueueTestTone(slot.Callback());
  ASSERT_TRUE(WaitUntilPlaying(rig->audio));
  bar.reset();
  const auto response = slot.Wait(std::chrono::seconds(3));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusName, "ErrorMediaDevice");
  EXPECT_EQ(response->message, "The playback device stopped before the end of playback.");
  ASSERT_EQ(rig->host.Events().size(), 1u);
  EXPECT_EQ(rig->host.Events()[0].phase, "failure");
}

TEST_F(DeviceAudioConcurrency, ReplacingTheAgentMidToneStillEndsTheJobWithItsEvent) {
  SimBar bar;
  auto rig = std::make_unique<Rig>(bar, 750);
  ResponseSlot slot;
  rig->audio.QueueTestTone(slot.Callback());
  ASSERT_TRUE(WaitUntilPlaying(rig->audio));
  rig->audio.CreateAgent(bar.Endpoint(), false);  // a reconnection re-creates the agent
  const auto response = slot.Wait(std::chrono::seconds(5));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode, 200);
  ASSERT_TRUE(rig->host.WaitForCount(1));
  EXPECT_EQ(rig->host.Events().size(), 1u);
  EXPECT_EQ(rig->host.Events()[0].phase, "complete");
}

TEST_F(DeviceAudioConcurrency, TeardownDuringAToneWithCancelsFromOtherThreads) {
  SimBar bar;
  auto rig = std::make_unique<Rig>(bar, 10000);
  ResponseSlot done;
  rig->audio.QueueTestTone(done.Callback());
  ASSERT_TRUE(WaitUntilPlaying(rig->audio));
  std::atomic<bool> stop{false};
  auto agent = rig->audio.GetAgent();
  std::thread canceller([&] {
    while (!stop.load()) agent->Cancel();
  });
  const auto start = Clock::now();
  rig.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  stop.store(true);
  canceller.join();
  ASSERT_TRUE(done.Wait(std::chrono::seconds(1)));
  EXPECT_EQ(done.Count(), 1u);
}

}  // namespace
}  // namespace bexlon::testing
