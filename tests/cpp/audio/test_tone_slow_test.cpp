// The whole 12-second tone on a simulated bar's speaker, through the audio
// library's null output: how close the end comes to the tone's length.
#include <gtest/gtest.h>

#include <iostream>

#include "AudioTestSupport.h"
#include "device/audio/DeviceAudio.h"

namespace bexlon::testing {
namespace {

class TestToneSlow : public AudioSimTest {};

TEST_F(TestToneSlow, TheWholeTonePlaysForTwelveSeconds) {
  SimBar bar;
  FakeHost host(pt::KRN150);
  audio::DeviceAudio audio(host);
  audio.CreateAgent(bar.Endpoint(), true);
  ResponseSlot done;
  const auto start = Clock::now();
  audio.QueueTestTone(done.Callback());
  const auto response = done.Wait(std::chrono::seconds(20));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode, 200);
  ASSERT_EQ(host.Events().size(), 1u);
  EXPECT_EQ(Describe(host.Events()[0]), "0/0/complete/Reached end of playback.");
  // The tone's own twelve seconds; the ceiling leaves a busy machine room
  // and still tells one play from two.
  EXPECT_GE(elapsed.count(), 12000);
  EXPECT_LT(elapsed.count(), 16000);
  const std::uint64_t frames = audio.GetAgent()->FramesDelivered();
  EXPECT_GE(frames, 529200u * 99 / 100);
  EXPECT_LE(frames, 529200u);
  std::cout << "12 s tone: job " << elapsed.count() << " ms, " << frames << " of 529200 frames delivered\n";
  RecordProperty("job_ms", static_cast<int>(elapsed.count()));
  RecordProperty("frames", static_cast<int>(frames));
}

}  // namespace
}  // namespace bexlon::testing
