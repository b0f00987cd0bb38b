// Finding a device's speaker by its container identifier, and whether its
// endpoints are the system's defaults, over the simulated endpoints and
// over a machine whose endpoints carry no container identifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AudioTestSupport.h"
#include "device/audio/AudioDevices.h"
#include "device/command/Command.h"
#include "platform/Text.h"
#include "platform/audio/SystemAudioEndpoints.h"

namespace bexlon::testing {
namespace {

using platform::audio::Flow;
using platform::audio::sim::AudioSystem;

class AudioDevicesTest : public AudioSimTest {};

// Returns the identifier found for the endpoint's container as plain text, read from the custom
// member of the id union, which is the one the simulated library fills. When nothing matches, the
// exception of the look-up passes through to the caller.
std::string FoundId(const audio::Endpoint& endpoint) {
  const ma_device_id id = audio::FindPlaybackDeviceByContainerId(audio::AudioContextMutex(), endpoint, 1);
  return id.custom.s;
}

// Two bars are present at once and the second is asked for first, so a look-up that simply took
// the first device in the list would fail here.
TEST_F(AudioDevicesTest, FindsThePlaybackEndpointOfTheDevicesContainer) {
  SimBar first(L"SN-1");
  SimBar second(L"SN-2");
  EXPECT_EQ(FoundId(second.Endpoint()), platform::WideToUtf8(AudioSystem::RenderId(second.Container())));
  EXPECT_EQ(FoundId(first.Endpoint()), platform::WideToUtf8(AudioSystem::RenderId(first.Container())));

  // The agent runs the look-up for its own endpoint and reports a miss as false, where the free
  // function throws.
  audio::Agent agent(pt::KRN150, second.Endpoint());
  EXPECT_TRUE(agent.LookupDevicePlaybackAudioEndpoint());
  // The endpoint value still names the container after the unplugging, so the same agent and the
  // same query can be repeated and now miss.
  second.Unplug();
  EXPECT_FALSE(agent.LookupDevicePlaybackAudioEndpoint());
  try {
    // The result is dropped because only the exception matters; a plain try block is used so that
    // its message can be compared as well.
    FoundId(second.Endpoint());
    ADD_FAILURE() << "no exception";
  } catch (const device::command::UnsupportedCommandException& e) {
    EXPECT_STREQ(e.what(), "Media device not found.");
  }
  // Only playback is looked up; an agent without an endpoint matches nothing.
  EXPECT_THROW(audio::FindPlaybackDeviceByContainerId(audio::AudioContextMutex(), first.Endpoint(), 2),
               device::command::UnsupportedCommandException);
  EXPECT_FALSE(audio::Agent(pt::KRN150).LookupDevicePlaybackAudioEndpoint());
  // The lists point into a released context: nothing is left behind.
  EXPECT_EQ(audio::AudioContextMutex().playback, nullptr);
  EXPECT_EQ(audio::AudioContextMutex().playbackCount, 0u);
}

TEST_F(AudioDevicesTest, DefaultDeviceNeedsBothDefaultsInTheContainer) {
  SimBar bar(L"SN-1");
  SimBar other(L"SN-2");
  struct Case {
    const char* name;
    // renderElsewhere is read only when renderHere is false; with both false the render default is
    // set to the nil container.
    bool renderHere, captureHere, renderElsewhere;
    bool expected;
  };
  // A row is true only if both flows point at the bar. In "only capture" the render default is the
  // other bar and the capture default is this one, and that half match must give false.
  const Case cases[] = {
      {"both defaults", true, true, false, true},
      {"only playback", true, false, false, false},
      {"only capture", false, true, true, false},
      {"another device's", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both defaults are set again on each row, so nothing carries over from the row before.
    Endpoints().SetDefault(Flow::Render, c.renderHere        ? bar.Container()
                                         : c.renderElsewhere ? other.Container()
                                                             : Guid{});
    Endpoints().SetDefault(Flow::Capture, c.captureHere ? bar.Container() : Guid{});
    EXPECT_EQ(audio::IsDefaultEndpointOfContainer(audio::AudioContextMutex(), bar.Endpoint()), c.expected);
  }
  // The nil container of an agent without an endpoint matches no endpoint.
  Endpoints().SetDefault(Flow::Render, bar.Container());
  // With both defaults on a real bar, the false result below comes from the nil container of the
  // query and not from missing defaults.
  Endpoints().SetDefault(Flow::Capture, bar.Container());
  EXPECT_FALSE(audio::IsDefaultEndpointOfContainer(audio::AudioContextMutex(), audio::Endpoint{}));
}

TEST_F(AudioDevicesTest, EndpointContainerSearchesRenderThenCapture) {
  SimBar bar;
  struct Case {
    const char* name;
    std::wstring id;
    bool renderMissing;
    bool expected;
    // The exact diagnostic text expected from one search, so an extra or repeated line fails the
    // row too.
    const char* lines;
  };
  // The last row shows that an empty render flow does not end the search: it prints its line once,
  // then the capture flow is searched and the id is found there.
  const Case cases[] = {
      {"render id", AudioSystem::RenderId(bar.Container()), false, true, ""},
      {"capture id, found after the render flow", AudioSystem::CaptureId(bar.Container()), false, true, ""},
      {"unknown id", L"{0.0.0.00000000}.{nothing}", false, false, ""},
      {"no render endpoint at all", AudioSystem::CaptureId(bar.Container()), true, true,
       "No endpoints found.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on every row, also when the flag is false, so the state of the endpoint comes from the
    // row itself.
    Endpoints().SetFaults(bar.Container(), {c.renderMissing, false});
    DiagnosticCapture diagnostics;
    EXPECT_EQ(audio::GetEndpointContainerId(bar.Endpoint(), c.id), c.expected);
    EXPECT_EQ(diagnostics.Text(), c.lines);
  }
  // Another container's endpoint is no match.
  Endpoints().SetFaults(bar.Container(), {});
  // The id belongs to an endpoint that exists, so only the comparison of containers can turn this
  // into a miss.
  EXPECT_FALSE(audio::GetEndpointContainerId({NewContainer(), L""}, AudioSystem::RenderId(bar.Container())));
}

TEST_F(AudioDevicesTest, EnumeratorFailuresPrintErrorAndMatchNothing) {
  SimBar bar;
  {
    DiagnosticCapture diagnostics;
    // Render is searched first and does not hold a capture id, so the search goes on to the
    // capture flow and meets the failure there, which prints a single line.
    Endpoints().FailEnumeration(Flow::Capture, platform::hr::kFail);
    EXPECT_FALSE(audio::GetEndpointContainerId(bar.Endpoint(), AudioSystem::CaptureId(bar.Container())));
    EXPECT_EQ(diagnostics.Text(), "Error!\n");
  }
  // Ends the enumeration failure, so that the one line expected in the next block can only come
  // from the fault set there.
  Endpoints().ResetForTest();
  {
    DiagnosticCapture diagnostics;
    Endpoints().SetFaults(bar.Container(), {false, true});
    audio::Agent agent(pt::KRN120, bar.Endpoint());
    EXPECT_FALSE(agent.LookupDevicePlaybackAudioEndpoint());
    EXPECT_EQ(diagnostics.Text(), "Error!\n");
  }
}

// A refresh of the device lists is tried up to six times. Six failures use up the attempts and the
// look-up misses; five leave one attempt, which finds the bar and prints nothing, although the
// same status was returned five times before.
TEST_F(AudioDevicesTest, DeviceListsThatFailSixTimes) {
  SimBar bar;
  struct Case {
    int result;
    // How many list calls in a row return the result before one succeeds. No row asks for more
    // than six, so none leaves failures behind for the next.
    int failures;
    bool found;
    const char* lines;
  };
  const Case cases[] = {
      {-2, 6, false, "no success refreshing miniaudio devices. status: -2\n"},
      {-1, 6, false, ""},  // the generic error is not reported
      {-2, 5, true, ""},   // the sixth attempt succeeds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    DiagnosticCapture diagnostics;
    Endpoints().FailLibraryLists(c.result, c.failures);
    audio::Agent agent(pt::KRN150, bar.Endpoint());
    EXPECT_EQ(agent.LookupDevicePlaybackAudioEndpoint(), c.found);
    EXPECT_EQ(diagnostics.Text(), c.lines);
  }
  // With both defaults on the bar the answer would be true if the lists could be read, so the
  // false below is due to the six failures alone.
  Endpoints().SetDefault(Flow::Render, bar.Container());
  Endpoints().SetDefault(Flow::Capture, bar.Container());
  Endpoints().FailLibraryLists(-2, 6);
  DiagnosticCapture diagnostics;
  EXPECT_FALSE(audio::IsDefaultEndpointOfContainer(audio::AudioContextMutex(), bar.Endpoint()));
}

// The bar exists in the simulation, but each call is given the system backend as its last
// argument, so the search runs over endpoints that do not include it.
TEST_F(AudioDevicesTest, WithoutContainerIdentifiersNothingIsFound) {
  SimBar bar;
  platform::audio::SystemAudioEndpoints system;
  DiagnosticCapture diagnostics;
  EXPECT_THROW(audio::FindPlaybackDeviceByContainerId(audio::AudioContextMutex(), bar.Endpoint(), 1, system),
               device::command::UnsupportedCommandException);
  EXPECT_FALSE(audio::IsDefaultEndpointOfContainer(audio::AudioContextMutex(), bar.Endpoint(), system));
  EXPECT_FALSE(audio::GetEndpointContainerId(bar.Endpoint(), AudioSystem::RenderId(bar.Container()), system));
}

// The system's backends name their devices in texts of their own; the
// endpoint family says which endpoint each stands for.
class NamingBackend final : public platform::audio::AudioEndpointBackend {
 public:
  // The arguments of one EndpointIdOf call, kept so that the test can check which system and flow
  // were asked for, and that some ids are never asked about.
  struct Asked {
    platform::audio::SystemApi api;
    Flow flow;
    std::string id;
  };
  platform::audio::LibraryBackend Library() const override { return platform::audio::LibraryBackend::System; }
  platform::HResult EnumerateActiveEndpoints(
      Flow, std::vector<std::shared_ptr<platform::audio::Endpoint>>& out) override {
    // Reports success with an empty list, whatever the caller's vector held before.
    out.clear();
    return platform::hr::kOk;
  }
  int ListLibraryDevices(std::vector<platform::audio::LibraryDevice>&,
                         std::vector<platform::audio::LibraryDevice>&) override {
    // A nonzero result means the lists could not be read; both vectors are left as they were.
    return -1;
  }
  std::unique_ptr<platform::audio::EndpointWatch> WatchEndpoint(const std::wstring&,
                                                                std::function<void()>) override {
    return nullptr;
  }
  std::wstring EndpointIdOf(platform::audio::SystemApi api, Flow flow, const std::string& id) override {
    asked.push_back({api, flow, id});
    // The prefix makes a mapped id differ from the raw one, so a test can tell whether the text
    // went through this method.
    return L"endpoint of " + platform::Utf8ToWide(id);
  }
  std::vector<Asked> asked;
};

TEST(AudioDeviceIds, SystemBackendsDeviceIdsAreMappedByTheEndpointFamily) {
  using platform::audio::SystemApi;
  NamingBackend backend;
  ma_context context;
  // The context is never initialised through the library. It is zeroed and only its backend field
  // is set, so there is nothing to release at the end.
  std::memset(&context, 0, sizeof context);
  ma_device_id id;

  context.backend = ma_backend_custom;
  // The id is a union, so it is cleared as a whole before each new member is written; otherwise
  // bytes of the previous name could remain behind the new one.
  std::memset(&id, 0, sizeof id);
  std::strcpy(id.custom.s, "{0.0.0.00000000}.{x}");
  // An id of the custom backend already is the endpoint's text and comes back unchanged, without a
  // call to EndpointIdOf.
  EXPECT_EQ(audio::DeviceIdText(context, id, Flow::Render, backend), L"{0.0.0.00000000}.{x}");

  context.backend = ma_backend_alsa;
  std::memset(&id, 0, sizeof id);
  std::strcpy(id.alsa, ":1,0");
  EXPECT_EQ(audio::DeviceIdText(context, id, Flow::Render, backend), L"endpoint of :1,0");

  context.backend = ma_backend_pulseaudio;
  std::memset(&id, 0, sizeof id);
  std::strcpy(id.pulse, "alsa_input.usb-Bexlon_KRN120_1-00.mono-fallback");
  EXPECT_EQ(audio::DeviceIdText(context, id, Flow::Capture, backend),
            L"endpoint of alsa_input.usb-Bexlon_KRN120_1-00.mono-fallback");

  // The id still holds the PulseAudio name from the step before, yet a backend with no mapping
  // must neither read it nor pass it on.
  context.backend = ma_backend_jack;
  EXPECT_EQ(audio::DeviceIdText(context, id, Flow::Render, backend), L"");

  // Four conversions have run, but only the ALSA and PulseAudio ones reach the backend; a third
  // entry would mean that the custom or JACK id was passed on as well.
  ASSERT_EQ(backend.asked.size(), 2u);
  EXPECT_EQ(backend.asked[0].api, SystemApi::Alsa);
  EXPECT_EQ(backend.asked[0].flow, Flow::Render);
  EXPECT_EQ(backend.asked[1].api, SystemApi::PulseAudio);
  EXPECT_EQ(backend.asked[1].flow, Flow::Capture);

  // ALSA's "default" stands for the PCM device it opens now: on a machine
  // without a sound card, for nothing.
  context.backend = ma_backend_alsa;
  std::memset(&id, 0, sizeof id);
  std::strcpy(id.alsa, "default");
  backend.asked.clear();
  // What "default" opens depends on the machine, so it is asked for here and the expectations
  // below follow the answer.
  const std::string opened = audio::AlsaDefaultDevice(Flow::Render);
  const std::wstring text = audio::DeviceIdText(context, id, Flow::Render, backend);
  if (opened.empty()) {
    EXPECT_EQ(text, L"");
    EXPECT_TRUE(backend.asked.empty());
  } else {
    SCOPED_TRACE(opened);
    ASSERT_EQ(backend.asked.size(), 1u);
    // The backend must be given the resolved device name, not the word "default".
    EXPECT_EQ(backend.asked[0].id, opened);
  }
}

// Lists library devices and has no endpoint at all.
class ListOnlyBackend final : public platform::audio::AudioEndpointBackend {
 public:
  explicit ListOnlyBackend(std::wstring id) : id_(std::move(id)) {}
  platform::audio::LibraryBackend Library() const override {
    return platform::audio::LibraryBackend::Simulated;
  }
  platform::HResult EnumerateActiveEndpoints(
      Flow, std::vector<std::shared_ptr<platform::audio::Endpoint>>& out) override {
    out.clear();
    return platform::hr::kOk;
  }
  int ListLibraryDevices(std::vector<platform::audio::LibraryDevice>& playback,
                         std::vector<platform::audio::LibraryDevice>& capture) override {
    // The same id appears in both lists, so a check of the defaults has one candidate in each
    // flow.
    playback = {{id_, "speaker", true}};
    capture = {{id_, "microphone", true}};
    // Zero is success, so the lists are taken at the first attempt and no status line mixes with
    // the expected text.
    return 0;
  }
  std::unique_ptr<platform::audio::EndpointWatch> WatchEndpoint(const std::wstring&,
                                                                std::function<void()>) override {
    return nullptr;
  }

 private:
  const std::wstring id_;
};

// A library device that stands for no endpoint (the system backends' own
// devices: "default", "pulse", the machine's built-in card) is passed over
// without asking the endpoints, so a machine without USB sound cards does
// not print "No endpoints found." for each of them; a device that names an
// endpoint is still looked up with its lines.
TEST(AudioDeviceIds, DevicesThatStandForNoEndpointAreNotLookedUp) {
  struct Case {
    const wchar_t* id;
    const char* lines;
  };
  // In the second row the one playback device is looked up in the render flow and then in the
  // capture flow. Both are empty, which gives two lines.
  const Case cases[] = {
      {L"", ""},
      {L"{0.0.0.00000000}.{gone}", "No endpoints found.\nNo endpoints found.\n"},
  };
  const audio::Endpoint endpoint{NewContainer(), L"device-id"};
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.id));
    ListOnlyBackend backend(c.id);
    DiagnosticCapture diagnostics;
    EXPECT_THROW(audio::FindPlaybackDeviceByContainerId(audio::AudioContextMutex(), endpoint, 1, backend),
                 device::command::UnsupportedCommandException);
    EXPECT_EQ(diagnostics.Text(), c.lines);
    DiagnosticCapture defaults;
    EXPECT_FALSE(audio::IsDefaultEndpointOfContainer(audio::AudioContextMutex(), endpoint, backend));
    // Twice the lines of the playback look-up: the playback and the capture device are each
    // searched in both flows, so the second row gives four. A miss on the playback side therefore
    // does not skip the capture side.
    EXPECT_EQ(defaults.Text(), std::string(c.lines) + c.lines);
  }
}

}  // namespace
}  // namespace bexlon::testing
