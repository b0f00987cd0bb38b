// An audio job still queued when the device's audio side is destroyed ends
// as a running one cut short then would: one last event for its followers
// and one answer.
#include <gtest/gtest.h>

#include <functional>

#include "AudioTestSupport.h"
#include "device/audio/DeviceAudio.h"

namespace bexlon::testing {
namespace {

TEST(DeviceAudioTeardown, AJobQueuedBehindTheRunningOneEndsWithOneLastEventAndOneAnswer) {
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

}  // namespace
}  // namespace bexlon::testing
