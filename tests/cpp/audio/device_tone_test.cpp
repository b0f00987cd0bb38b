// The device's test-tone road: refusals, the queued playback with its last
// event and response, cancel, a missing endpoint with the media-node
// clean-up, and teardown during a tone.
#include <gtest/gtest.h>

#include <thread>

#include "AudioTestSupport.h"
#include "device/audio/DeviceAudio.h"
#include "platform/audio/SystemAudioEndpoints.h"

namespace bexlon::testing {
namespace {

using platform::media::sim::NodeSpec;

// Runs test tones through a DeviceAudio over simulated endpoints and checks both things a caller
// sees: the one response, caught by a ResponseSlot, and the events that reach the FakeHost. Most
// tests build a Rig around a SimBar, create the agent, give it a tone and only then queue the
// request, because the tone is set on the agent that CreateAgent made. The clip length is the main
// control: short clips run to their end, long ones leave time to refuse or cancel. Clean-up faults
// and nodes must be in place before the tone is queued.
class DeviceToneTest : public AudioSimTest {
 protected:
  // The host is declared first because DeviceAudio is built from it; members are destroyed in
  // reverse, so the audio side goes away while its host still exists.
  struct Rig {
    explicit Rig(std::int32_t productType) : host(productType), audio(host) {}
    FakeHost host;
    audio::DeviceAudio audio;
  };
  static std::unique_ptr<Rig> BarRig(const SimBar& bar, std::uint32_t clipMs,
                                     std::int32_t type = pt::KRN150) {
    // Held by pointer so that the host keeps the address given to DeviceAudio when the rig is
    // handed to the test.
    auto rig = std::make_unique<Rig>(type);
    rig->audio.CreateAgent(bar.Endpoint(), false);
    rig->audio.GetAgent()->SetTone(ShortTone(clipMs));
    return rig;
  }
  // Polls the agent every 2 ms and gives up after 10 seconds, so a tone that never starts fails
  // the test instead of hanging it. The agent must exist already, and the clip must be long enough
  // for a poll to catch it playing; the callers use 2000 and 5000 ms.
  static bool WaitUntilPlaying(audio::DeviceAudio& audio) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!audio.GetAgent()->IsPlaying()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

TEST_F(DeviceToneTest, ATonePlaysToItsEndThenTheDeviceIsFreeAgain) {
  SimBar bar;
  auto rig = BarRig(bar, 500);
  ResponseSlot slot;
  // Read before the request, so the measured time covers the whole 500 ms clip and an answer given
  // too early is noticed.
  const auto start = Clock::now();
  rig->audio.QueueTestTone(slot.Callback());
  EXPECT_TRUE(rig->audio.IsAudioJobRunning());
  const auto response = slot.Wait();
  ASSERT_TRUE(response);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(response->statusName, "Success");
  EXPECT_EQ(response->statusCode, 200);
  // The job is no longer counted as running by the time its response has arrived, so a caller may
  // ask for the next tone from there.
  EXPECT_FALSE(rig->audio.IsAudioJobRunning());
  ASSERT_EQ(rig->host.Events().size(), 1u);
  EXPECT_EQ(Describe(rig->host.Events()[0]), "0/0/complete/Reached end of playback.");

  // A device reached without USB plays on the default device.
  rig->audio.CreateAgent(std::nullopt, true);
  // The agent was created anew, so the tone is set again on the one GetAgent returns now.
  rig->audio.GetAgent()->SetTone(ShortTone(250));
  ResponseSlot second;
  rig->audio.QueueTestTone(second.Callback());
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.Wait()->statusCode, 200);
  // Makes sure the second event is there before it is read by index.
  ASSERT_TRUE(rig->host.WaitForCount(2));
  EXPECT_EQ(rig->host.Events()[1].phase, "complete");
}

TEST_F(DeviceToneTest, RefusalsPublishOneFailureAndQueueNothing) {
  SimBar bar;
  // The clip has to outlast both refusals below; two seconds leave room for that.
  auto rig = BarRig(bar, 2000);
  ResponseSlot playing;
  rig->audio.QueueTestTone(playing.Callback());
  ASSERT_TRUE(WaitUntilPlaying(rig->audio));

  struct Case {
    const char* name;
    std::function<void(device::command::ResponseCallback)> request;
  };
  const Case cases[] = {
      {"second tone", [&](auto done) { rig->audio.QueueTestTone(std::move(done)); }},
      {"calibration", [&](auto done) { rig->audio.FastCalibrate(std::move(done)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Events are counted relative to this point, since each refusal adds one and the tone itself
    // reports only at its end: 0 before the first case, 1 before the second.
    const std::size_t before = rig->host.Events().size();
    ResponseSlot refused;
    c.request(refused.Callback());
    // Counted without waiting, so the answer must have come before the request returned.
    ASSERT_EQ(refused.Count(), 1u) << "answered on the caller's thread";
    EXPECT_EQ(refused.Wait()->statusName, "ErrorAudioPlaybackInProgress");
    EXPECT_EQ(refused.Wait()->statusCode, 431);
    EXPECT_EQ(refused.Wait()->message, "An audio playback event is already underway.");
    ASSERT_EQ(rig->host.Events().size(), before + 1);
    EXPECT_EQ(Describe(rig->host.Events().back()),
              "1/0/failure/An audio playback event is already underway.");
  }
  EXPECT_TRUE(rig->audio.GetAgent()->IsPlaying()) << "the running tone goes on";
  rig->audio.CancelTestTone();
  ASSERT_TRUE(playing.Wait());
  // The refused calibration left no request with the host, not even after the tone had ended.
  EXPECT_TRUE(rig->host.Requests().empty());

  // A camera refuses both at once.
  Rig camera(pt::VYC70);
  // No agent was created for the camera. The cancel between the requests and the checks must cope
  // with that and add no event of its own: exactly two are expected.
  ResponseSlot tone;
  ResponseSlot calibration;
  camera.audio.QueueTestTone(tone.Callback());
  camera.audio.FastCalibrate(calibration.Callback());
  camera.audio.CancelTestTone();
  EXPECT_EQ(tone.Wait()->statusCode, 418);
  EXPECT_EQ(tone.Wait()->message, "This device does not support audio playback.");
  EXPECT_EQ(calibration.Wait()->statusCode, 418);
  EXPECT_EQ(calibration.Wait()->message, "This device does not support audio calibration.");
  ASSERT_EQ(camera.host.Events().size(), 2u);
  EXPECT_EQ(Describe(camera.host.Events()[0]), "1/0/failure/This device does not support audio playback.");
  EXPECT_EQ(Describe(camera.host.Events()[1]), "1/0/failure/This device does not support audio calibration.");
  EXPECT_FALSE(camera.audio.IsAudioJobRunning());
}

TEST_F(DeviceToneTest, CancelEndsTheToneAndTheJobAnswersSuccess) {
  enum class When { BeforeTheRequest, RightAfterTheRequest, WhilePlaying };
  struct Case {
    const char* name;
    When when;
    std::uint32_t clipMs;
    const char* event;
  };
  const Case cases[] = {
      // The previous playback's signal: the tone asked for next plays on.
      {"before the request", When::BeforeTheRequest, 250, "0/0/complete/Reached end of playback."},
      // The tone is queued, not yet started by the audio-job thread.
      {"right after the request", When::RightAfterTheRequest, 5000,
       "0/0/canceled/Playback was canceled by an external actor."},
      {"while it plays", When::WhilePlaying, 5000,
       "0/0/canceled/Playback was canceled by an external actor."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimBar bar;
    auto rig = BarRig(bar, c.clipMs);
    // With nothing playing, this cancel must leave no signal behind that would end the tone queued
    // next.
    if (c.when == When::BeforeTheRequest) rig->audio.CancelTestTone();
    ResponseSlot slot;
    rig->audio.QueueTestTone(slot.Callback());
    if (c.when == When::WhilePlaying) {
      ASSERT_TRUE(WaitUntilPlaying(rig->audio));
    }
    if (c.when != When::BeforeTheRequest) {
      rig->audio.CancelTestTone();
      rig->audio.CancelTestTone();  // a second cancel does nothing
    }
    // Three seconds is less than the 5000 ms clip, so an answer in time proves that the cancel
    // ended the tone and not the clip's own end.
    const auto response = slot.Wait(std::chrono::seconds(3));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusName, "Success");
    // One event in all, even after two cancels.
    ASSERT_EQ(rig->host.Events().size(), 1u);
    EXPECT_EQ(Describe(rig->host.Events()[0]), c.event);
  }
}

TEST_F(DeviceToneTest, AMissingEndpointAnswersErrorMediaDeviceWithTheCleanUpsSuffix) {
  struct Case {
    const char* name;
    std::vector<NodeSpec> nodes;
    bool admin;
    const char* suffix;
  };
  NodeSpec node;
  node.instanceId = "USB\\VID_5C93&PID_0101\\MI_00";
  node.friendlyName = "KRN150";
  // The variants copy the node and change one field each, so the row's outcome depends on that
  // field alone.
  NodeSpec restart = node;
  restart.needsRestart = true;
  NodeSpec failing = node;
  failing.removeError = platform::err::kGenFailure;
  const Case cases[] = {
      {"removed", {node}, true, "media devnode removed - please try playing again."},
      {"not found", {}, true, "media devnode not found."},
      {"restart", {restart}, true, "reboot required."},
      {"access denied", {node}, false, "access denied - admin mode required."},
      {"other failure", {failing}, true, "remove failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows leave different nodes behind, for example the one waiting for a restart, so each starts
    // from an empty tree.
    Nodes().ResetForTest();
    Nodes().SetAdmin(c.admin);
    SimBar bar;
    // Taken by copy because the container is known only once this row's bar exists, and the table
    // is const.
    for (NodeSpec n : c.nodes) {
      n.container = bar.Container();
      Nodes().AddNode(n);
    }
    // Takes the speaker away from this bar, which sends the tone into the clean-up.
    Endpoints().SetFaults(bar.Container(), {true, false});
    auto rig = BarRig(bar, 250);
    ResponseSlot slot;
    rig->audio.QueueTestTone(slot.Callback());
    const auto response = slot.Wait();
    ASSERT_TRUE(response);
    // The playback error followed by the clean-up's suffix; the restart row gives "Media device
    // not found. - (KRN media devnode removal message: reboot required.)".
    const std::string message =
        std::string("Media device not found. - (KRN media devnode removal message: ") + c.suffix + ")";
    EXPECT_EQ(response->statusName, "ErrorMediaDevice");
    EXPECT_EQ(response->statusCode, 499);
    EXPECT_EQ(response->message, message);
    EXPECT_EQ(response->details, "Command: play");
    ASSERT_EQ(rig->host.Events().size(), 1u);
    EXPECT_EQ(Describe(rig->host.Events()[0]), "1/0/failure/" + message);
  }
}

TEST_F(DeviceToneTest, AfterTheNodesRemovalTheNextToneFindsTheSpeaker) {
  SimBar bar;
  NodeSpec node;
  node.instanceId = "USB\\VID_5C93&PID_0101\\MI_00";
  node.friendlyName = "KRN150";
  node.container = bar.Container();
  Nodes().AddNode(node);
  Endpoints().SetFaults(bar.Container(), {true, false});
  auto rig = BarRig(bar, 250);
  ResponseSlot first;
  rig->audio.QueueTestTone(first.Callback());
  ASSERT_TRUE(first.Wait());
  // The tone that triggers the clean-up still fails although the node was removed; it is not
  // retried.
  EXPECT_EQ(first.Wait()->statusCode, 499);
  ResponseSlot second;
  // Same agent and same tone: only the removed node differs, so the speaker must be looked up
  // again for each playback.
  rig->audio.QueueTestTone(second.Callback());
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.Wait()->statusCode, 200);
  ASSERT_TRUE(rig->host.WaitForCount(2));
  EXPECT_EQ(rig->host.Events()[1].phase, "complete");
}

TEST_F(DeviceToneTest, FailedPlaybacksAreNotReportedAsSuccess) {
  SimBar bar;
  struct Case {
    const char* name;
    bool withAgent;
    std::int32_t code;
    const char* event;
  };
  const Case cases[] = {
      {"undecodable tone", true, 499, "1/0/failure/Failed to initialize playback decoder memory."},
      {"no agent (a generic camera)", false, 418, "1/0/failure/This device does not support audio playback."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rows use the same product type, so the presence of an agent decides between 499 and
    // 418.
    Rig rig(pt::GenericUvc);
    if (c.withAgent) {
      rig.audio.CreateAgent(bar.Endpoint(), false);
      // Eight zero bytes are no audio clip. The endpoint is present, so the failure comes from the
      // decoder and not from a missing device.
      rig.audio.GetAgent()->SetTone(
          std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(8)));
    }
    ResponseSlot slot;
    rig.audio.QueueTestTone(slot.Callback());
    ASSERT_TRUE(slot.Wait());
    EXPECT_EQ(slot.Wait()->statusCode, c.code);
    ASSERT_EQ(rig.host.Events().size(), 1u);
    EXPECT_EQ(Describe(rig.host.Events()[0]), c.event);
    rig.audio.CancelTestTone();  // nothing to cancel: no failure
  }
}

TEST_F(DeviceToneTest, DefaultDeviceAnswerFollowsTheAgentsContainer) {
  SimBar bar;
  // Both directions are set before any agent exists, so the answers below change only with the
  // agent.
  Endpoints().SetDefault(platform::audio::Flow::Render, bar.Container());
  Endpoints().SetDefault(platform::audio::Flow::Capture, bar.Container());
  Rig rig(pt::KRN160);
  EXPECT_FALSE(rig.audio.IsDefaultAudioDevice()) << "no agent yet";
  rig.audio.CreateAgent(bar.Endpoint(), false);
  EXPECT_TRUE(rig.audio.IsDefaultAudioDevice());
  // Without an endpoint there is no container to compare, so the answer is false although the
  // defaults still belong to the bar.
  rig.audio.CreateAgent(std::nullopt, false);
  EXPECT_FALSE(rig.audio.IsDefaultAudioDevice());
}

TEST_F(DeviceToneTest, AnAgentWithoutAnEndpointPlaysOnTheDefaultOutputsBackend) {
  SimBar bar;
  // Declared before the DeviceAudio that receives its address, so it outlives it.
  platform::audio::SystemAudioEndpoints system;
  FakeHost host(pt::KRN120);
  audio::DeviceAudio deviceAudio(host, Endpoints(), &system);
  deviceAudio.CreateAgent(bar.Endpoint(), false);
  // Compared by address: an agent with an endpoint uses the first backend, one without uses the
  // separate default-output backend.
  EXPECT_EQ(&deviceAudio.GetAgent()->Backend(), &Endpoints());
  deviceAudio.CreateAgent(std::nullopt, false);
  EXPECT_EQ(&deviceAudio.GetAgent()->Backend(), &system);
}

}  // namespace
}  // namespace bexlon::testing
