// Tones of two devices at once keep to their own streams and events;
// overlapping requests on one device never both run; cancels from other
// threads and teardown during a tone stay safe; a job still queued when the
// device's audio side goes ends as a running one cut short then would, with
// one last event and one answer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "AudioTestSupport.h"
#include "Utilities/TaskQueue.h"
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
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // half the tone
  stop.store(true);
  canceller.join();
  ASSERT_TRUE(done.Wait(std::chrono::seconds(5)));
  EXPECT_EQ(done.Count(), 1u);
}

TEST_F(DeviceAudioConcurrency, AJobQueuedBehindTheRunningOneEndsWithOneLastEventAndOneAnswer) {
  using Request = std::function<void(audio::DeviceAudio&, device::command::ResponseCallback)>;
  const Request tone = [](audio::DeviceAudio& a, auto done) { a.QueueTestTone(std::move(done)); };
  const Request calibration = [](audio::DeviceAudio& a, auto done) { a.FastCalibrate(std::move(done)); };
  const std::string closed = "The device closed before the calibration finished.";
  const std::string lost = "The device was disconnected during playback.";
  struct Case {
    const char* name;
    std::int32_t type;
    Request request;
    bool lostFirst;  // the device is lost while the job waits
    std::string event;
    std::vector<std::string> statusEvents;
    const char* status;
    std::string message;
  };
  const Case cases[] = {
      {"test tone",
       pt::KRN150,
       tone,
       false,
       "0/0/canceled/Playback was canceled by an external actor.",
       {},
       "Success",
       ""},
      {"test tone of a lost device",
       pt::KRN150,
       tone,
       true,
       "1/0/failure/" + lost,
       {},
       "ErrorNoActiveConnection",
       lost},
      {"time-followed calibration",
       pt::KRN150,
       calibration,
       false,
       "1/0/failure/" + closed,
       {"FastTrainInProgress=0", "LocationCalibrationFinished=0"},
       "ErrorTransport",
       closed},
      {"status-followed calibration",
       pt::KRN160,
       calibration,
       false,
       "1/0/failure/" + closed,
       {},
       "ErrorTransport",
       closed},
      {"calibration of a lost device",
       pt::KRN160,
       calibration,
       true,
       "1/0/failure/" + closed,
       {},
       "ErrorTransport",
       closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(c.type);
    auto deviceAudio = std::make_unique<audio::DeviceAudio>(host);
    deviceAudio->SetClock(std::make_shared<FakeClock>());
    // The first calibration's answer, on the audio-job thread, asks for the
    // second job (the queue is free again) and lets go of the device's
    // audio side while the first job still holds that thread: the second
    // never runs.
    ResponseSlot first;
    ResponseSlot second;
    std::size_t eventsBefore = 0;
    std::size_t statusBefore = 0;
    auto firstDone = first.Callback();
    deviceAudio->FastCalibrate([&, firstDone](std::shared_ptr<Response> response) {
      eventsBefore = host.Events().size();
      statusBefore = host.StatusEvents().size();
      c.request(*deviceAudio, second.Callback());
      if (c.lostFirst) deviceAudio->OnDeviceLost();
      deviceAudio.reset();
      firstDone(std::move(response));
    });
    ASSERT_TRUE(first.Wait());
    EXPECT_EQ(first.Wait()->statusName, "Success");
    const auto answer = second.Wait(std::chrono::seconds(3));
    ASSERT_TRUE(answer) << "the queued job was never answered";
    EXPECT_EQ(answer->statusName, c.status);
    EXPECT_EQ(answer->message, c.message);
    EXPECT_EQ(first.Count(), 1u);
    EXPECT_EQ(second.Count(), 1u);
    // One last event, and only that.
    std::vector<std::string> events;
    for (const auto& e : host.Events()) events.push_back(Describe(e));
    EXPECT_EQ(
        std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(eventsBefore), events.end()),
        std::vector<std::string>{c.event});
    const auto status = host.StatusEvents();
    EXPECT_EQ(
        std::vector<std::string>(status.begin() + static_cast<std::ptrdiff_t>(statusBefore), status.end()),
        c.statusEvents);
  }
}

TEST_F(DeviceAudioConcurrency, AQueuedJobEndsOnTheThreadThatDestroysTheDevicesAudioSide) {
  FakeHost host(pt::KRN150);
  auto deviceAudio = std::make_unique<audio::DeviceAudio>(host);
  deviceAudio->SetClock(std::make_shared<FakeClock>());
  // The first calibration's answer asks for a tone, then holds the
  // audio-job thread from the moment this thread begins the destruction
  // until the queue's stop has waited its whole bound for that thread: the
  // queue has stopped before that thread could take the tone.
  ResponseSlot first;
  ResponseSlot tone;
  std::thread::id toneAnsweredOn;
  std::promise<void> asked;
  auto askedFuture = asked.get_future();
  std::atomic<bool> destroying{false};
  auto firstDone = first.Callback();
  auto toneDone = tone.Callback();
  deviceAudio->FastCalibrate([&, firstDone](std::shared_ptr<Response> response) {
    deviceAudio->QueueTestTone([&, toneDone](std::shared_ptr<Response> answer) {
      toneAnsweredOn = std::this_thread::get_id();
      toneDone(std::move(answer));
    });
    asked.set_value();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!destroying.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(utilities::TaskQueue::kStopWait + std::chrono::milliseconds(100));
    firstDone(std::move(response));
  });
  ASSERT_EQ(askedFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::size_t eventsBefore = host.Events().size();
  destroying = true;
  deviceAudio.reset();
  // Both answered by the time the destruction returns, the tone on this
  // thread.
  ASSERT_EQ(first.Count(), 1u);
  EXPECT_EQ(first.Wait()->statusName, "Success");
  ASSERT_EQ(tone.Count(), 1u);
  EXPECT_EQ(toneAnsweredOn, std::this_thread::get_id());
  EXPECT_EQ(tone.Wait()->statusName, "Success");
  const auto events = host.Events();
  ASSERT_EQ(events.size(), eventsBefore + 1);
  EXPECT_EQ(Describe(events.back()), "0/0/canceled/Playback was canceled by an external actor.");
}

}  // namespace
}  // namespace bexlon::testing
