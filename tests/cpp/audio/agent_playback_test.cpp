// The agent plays a short clip through the audio library's null output on a
// simulated bar's endpoint and on the default device: one event per
// playback, after the clip's length, when cancelled, when the device leaves
// mid-tone, or when nothing can be played.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "AudioTestSupport.h"
#include "device/audio/AudioDevices.h"
#include "device/command/Command.h"
#include "platform/audio/SystemAudioEndpoints.h"
#include "platform/audio/linux/LinuxAudioEndpoints.h"

namespace bexlon::testing {
namespace {

using platform::media::sim::NodeSpec;

class AgentPlaybackTest : public AudioSimTest {
 protected:
  static std::shared_ptr<audio::Agent> BarAgent(const SimBar& bar, std::uint32_t clipMs) {
    auto agent = std::make_shared<audio::Agent>(pt::KRN150, bar.Endpoint());
    agent->SetTone(ShortTone(clipMs));
    return agent;
  }
  static bool WaitUntilPlaying(const audio::Agent& agent) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!agent.IsPlaying()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(AgentPlaybackTest, PlaysTheClipToItsEndOnTheBarAndOnTheDefaultDevice) {
  SimBar bar;
  struct Case {
    const char* name;
    bool defaultDevice;
  };
  for (const Case& c : {Case{"bar endpoint", false}, Case{"default device", true}}) {
    SCOPED_TRACE(c.name);
    auto agent = c.defaultDevice ? std::make_shared<audio::Agent>(pt::ZEPAudioBar) : BarAgent(bar, 500);
    agent->SetTone(ShortTone(500));
    AgentEvents events(*agent);
    const auto start = Clock::now();
    const audio::PlaybackEvent outcome = agent->Play();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(Describe(outcome), "0/0/complete/Reached end of playback.");
    ASSERT_EQ(events.Events().size(), 1u);
    EXPECT_EQ(Describe(events.Events()[0]), Describe(outcome));
    EXPECT_EQ(Describe(agent->LastEvent()), Describe(outcome));
    EXPECT_GE(elapsed.count(), 500);
    EXPECT_LT(elapsed.count(), 3000);
    // The null output took the clip's frames at its rate (the stream runs a
    // period ahead of the clock).
    EXPECT_GE(agent->FramesDelivered(), 22050u * 8 / 10);
    EXPECT_LE(agent->FramesDelivered(), 22050u);
    EXPECT_FALSE(agent->IsPlaying());
  }
  EXPECT_EQ(Endpoints().LiveWatches(), 0u);
}

TEST_F(AgentPlaybackTest, CancelEndsThePlaybackAtOnceAndASecondCancelDoesNothing) {
  SimBar bar;
  auto agent = BarAgent(bar, 5000);
  AgentEvents events(*agent);
  auto play = std::async(std::launch::async, [&] { return agent->Play(); });
  ASSERT_TRUE(WaitUntilPlaying(*agent));
  const auto start = Clock::now();
  EXPECT_TRUE(agent->Cancel());
  EXPECT_FALSE(agent->Cancel());
  ASSERT_EQ(play.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(Describe(play.get()), "0/0/canceled/Playback was canceled by an external actor.");
  ASSERT_TRUE(events.WaitForCount(1));
  EXPECT_EQ(events.Events().size(), 1u);

  // A cancel between playbacks does not reach the next one.
  EXPECT_FALSE(agent->Cancel());
  agent->SetTone(ShortTone(250));
  EXPECT_EQ(agent->Play().phase, "complete");
}

TEST_F(AgentPlaybackTest, ACancelWhileTheStreamOpensIsNotLost) {
  SimBar bar;
  auto agent = BarAgent(bar, 5000);
  agent->Cancel();  // the signal before any playback is spent
  std::future<audio::PlaybackEvent> play;
  {
    // The playback waits for the device look-up; its cancel signal exists
    // by then, and the first cancel that takes is its own.
    std::lock_guard<std::mutex> lookup(audio::AudioContextMutex().mutex);
    play = std::async(std::launch::async, [&] { return agent->Play(); });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!agent->Cancel()) {
      ASSERT_LT(Clock::now(), deadline);
      std::this_thread::yield();
    }
  }
  const auto start = Clock::now();
  ASSERT_EQ(play.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(play.get().phase, "canceled");

  // A closed agent ends every later playback at once.
  agent->Close();
  EXPECT_EQ(agent->Play().phase, "canceled");
}

TEST_F(AgentPlaybackTest, ABarUnpluggedMidToneEndsWithOneFailure) {
  auto bar = std::make_unique<SimBar>();
  auto agent = BarAgent(*bar, 5000);
  AgentEvents events(*agent);
  auto play = std::async(std::launch::async, [&] { return agent->Play(); });
  ASSERT_TRUE(WaitUntilPlaying(*agent));
  bar.reset();
  ASSERT_EQ(play.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(Describe(play.get()), "1/0/failure/The playback device stopped before the end of playback.");
  ASSERT_TRUE(events.WaitForCount(1));
  EXPECT_EQ(events.Events().size(), 1u);
  EXPECT_EQ(Endpoints().LiveWatches(), 0u);
}

TEST_F(AgentPlaybackTest, AMissingEndpointPublishesNothing) {
  SimBar bar;
  Endpoints().SetFaults(bar.Container(), {true, false});
  auto agent = BarAgent(bar, 250);
  AgentEvents events(*agent);
  try {
    agent->Play();
    ADD_FAILURE() << "no exception";
  } catch (const device::command::UnsupportedCommandException& e) {
    EXPECT_STREQ(e.what(), "Media device not found.");
  }
  EXPECT_TRUE(events.Events().empty());
}

TEST_F(AgentPlaybackTest, AToneTheLibraryCannotDecodeFails) {
  SimBar bar;
  auto agent = BarAgent(bar, 250);
  auto junk = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(64, 0x5A));
  agent->SetTone(junk);
  AgentEvents events(*agent);
  EXPECT_EQ(Describe(agent->Play()), "1/0/failure/Failed to initialize playback decoder memory.");
  EXPECT_EQ(events.Events().size(), 1u);
}

TEST_F(AgentPlaybackTest, ReleasingTheAgentDuringPlaybackIsSafe) {
  SimBar bar;
  auto agent = BarAgent(bar, 750);
  std::weak_ptr<audio::Agent> watch = agent;
  auto events = std::make_shared<EventList>();
  agent->Subscribe([events](void*, const utilities::event::EventArgs<audio::PlaybackEvent>& args) {
    events->Add(args.Payload());
  });
  std::thread player([agent] { agent->Play(); });
  ASSERT_TRUE(WaitUntilPlaying(*agent));
  agent.reset();  // the playback holds the agent to its end
  EXPECT_FALSE(watch.expired());
  player.join();
  EXPECT_TRUE(watch.expired());
  ASSERT_EQ(events->Events().size(), 1u);
  EXPECT_EQ(events->Events()[0].phase, "complete");
}

TEST_F(AgentPlaybackTest, CleanUpRunsOnlyWhenThePlaybackEndpointIsMissing) {
  SimBar bar;
  NodeSpec node;
  node.instanceId = "USB\\VID_5C93&PID_0101\\MI_00";
  node.friendlyName = "KRN120";
  node.container = bar.Container();
  Nodes().AddNode(node);
  audio::Agent agent(pt::KRN120, bar.Endpoint());
  {
    TraceCapture trace;
    agent.CleanMediaDescriptorsIfNecessary(pt::KRN120);
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{
                                 "Info|CleanMediaDescriptorsIfNecessary ==>",
                                 "Info|   LookupDevicePlaybackAudioEndpoint succeeded.",
                                 "Info|<== CleanMediaDescriptorsIfNecessary",
                             }));
    EXPECT_TRUE(Nodes().RemovalAttempts().empty());
  }
  // A broken endpoint: the node is removed, the tree re-enumerated, and the
  // reinstalled device has its speaker back.
  Endpoints().SetFaults(bar.Container(), {true, false});
  TraceCapture trace;
  agent.CleanMediaDescriptorsIfNecessary(pt::KRN120);
  const auto lines = trace.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "Info|CleanMediaDescriptorsIfNecessary ==>");
  EXPECT_EQ(lines[1], "Info|   CleanMediaDescriptors ==>");
  EXPECT_EQ(lines[lines.size() - 2], "Info|   <== CleanMediaDescriptors: media devnode removed ok.");
  EXPECT_EQ(lines.back(), "Info|<== CleanMediaDescriptorsIfNecessary");
  EXPECT_EQ(Nodes().Reenumerations(), 1u);
  EXPECT_TRUE(agent.LookupDevicePlaybackAudioEndpoint());
}

// On the machine's own audio the tone never falls back to the library's
// null output: a machine without an output ends it as a failure rather
// than a silent "complete"; one with an output plays it there.
TEST_F(AgentPlaybackTest, TheMachinesDefaultOutputPlaysOrFailsButNeverPlaysOnNothing) {
  for (const ma_backend backend : audio::SystemOutputBackends()) {
    EXPECT_NE(backend, ma_backend_null);
    EXPECT_NE(backend, ma_backend_custom);
  }
  // The machine's audio as a simulating process sees it, and as the real
  // backend does (its USB sound cards).
  platform::audio::SystemAudioEndpoints system;
  platform::audio::LinuxAudioEndpoints machine;
  for (platform::audio::AudioEndpointBackend* backend :
       std::vector<platform::audio::AudioEndpointBackend*>{&system, &machine}) {
    auto agent = std::make_shared<audio::Agent>(pt::ZEPAudioBar, *backend);
    agent->SetTone(ShortTone(300));
    AgentEvents events(*agent);
    const auto output = audio::FindSystemDefaultOutput();
    const audio::PlaybackEvent outcome = agent->Play();
    if (output) {
      SCOPED_TRACE(output->backend + " " + output->name);
      EXPECT_EQ(Describe(outcome), "0/0/complete/Reached end of playback.");
    } else {
      EXPECT_EQ(Describe(outcome), "1/0/failure/Failed to initialize playback device.");
    }
    EXPECT_EQ(events.Events().size(), 1u);
  }
}

}  // namespace
}  // namespace bexlon::testing
