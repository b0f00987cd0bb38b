// The invoker's channel lookup and the configuration agent: channel choice,
// attempts and sequence numbers, the context rule, and every failure
// delivered as a response.
#include "device/configuration/Agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>

#include "FakeFacade.h"
#include "TestCommands.h"
#include "Utilities/KitError.h"
#include "Utilities/TaskQueue.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/configuration/Sleeper.h"
#include "network/transport/ChannelType.h"

namespace bexlon::testing {
namespace {

using configuration::Agent;
using network::transport::ChannelType;

constexpr std::int32_t kHid = static_cast<std::int32_t>(ChannelType::Hid);

// ---------------------------------------------------------------- Invoker

class LabelledInvoker : public protocol::Invoker {
 public:
  explicit LabelledInvoker(std::vector<std::string> labels)
      : Invoker(device::ProductType::KRN160, command::CommandRegistry{}) {
    SetProtocols(std::move(labels));
  }
};

// The returned facade is told apart by its protocol text. The labelled lookup compares that text,
// while the label under which the facade is added only decides when it is looked at.
std::shared_ptr<protocol::channel::Facade> FacadeSpeaking(const std::string& protocol) {
  return std::make_shared<ScriptedFacade>(protocol, kHid);
}

// Walks one invoker through growing bindings, so each expectation depends on the AddChannel calls
// before it. Results are compared as pointers, which proves that the very facade that was added
// comes back and not an equal one.
TEST(Invoker, LabelledLookupByProtocolTextInLabelOrder) {
  LabelledInvoker invoker({"hid-qlp", "hid"});
  const auto config = FacadeSpeaking("config");
  const auto qlp = FacadeSpeaking("quorlink");
  invoker.AddChannel("hid", config);
  // Only "hid" is bound at this point. No facade speaks "quorlink", so the second argument, the
  // fallback protocol, decides and the config facade is returned.
  EXPECT_EQ(invoker.GetChannel("quorlink", "config"), config);
  invoker.AddChannel("hid-qlp", qlp);
  EXPECT_EQ(invoker.GetChannel("quorlink", "config"), qlp);
  // The first label now holds a facade for another protocol, so the lookup has to pass over it and
  // go on to "hid". An empty fallback means that only the first argument can match.
  EXPECT_EQ(invoker.GetChannel("config", ""), config);
  // A label bound again holds the later facade: an agent rebound after a
  // reconnection works on the new connection's facades.
  const auto rebound = FacadeSpeaking("config");
  invoker.AddChannel("hid", rebound);
  EXPECT_EQ(invoker.GetChannel("config", ""), rebound);

  // Both bindings have to be missed. The facade under "mock" speaks the right protocol but its
  // label is not in the list, and the one under "hid" has a listed label but a text that merely
  // begins with "config". A prefix comparison would wrongly accept the second one.
  LabelledInvoker unlisted({"hid-qlp", "hid"});
  unlisted.AddChannel("mock", config);
  unlisted.AddChannel("hid", FacadeSpeaking("configuration"));  // not "config"
  try {
    unlisted.GetChannel("quorlink", "config");
    FAIL();
  } catch (const utilities::KitError& e) {
    EXPECT_EQ(e.statusName(), "ErrorTransport");
  }
}

TEST(Invoker, MissingChannelIsTraced) {
  using utilities::logging::g_traceAgent;
  // The trace agent is one global object shared by all tests in the process. It is switched on
  // before the lookup that throws, dumped while it still holds the entries, and set back to 0
  // before the text is checked.
  g_traceAgent.Initialize(100, false);
  LabelledInvoker invoker({"hid"});
  invoker.AddChannel("hid", FacadeSpeaking("config"));
  EXPECT_THROW(invoker.GetChannel("quorlink", ""), utilities::KitError);
  std::ostringstream trace;
  g_traceAgent.Dump(trace, 100);
  g_traceAgent.Initialize(0, false);
  // The size counts the bound facades and not the matching ones: the config facade makes it 1
  // although the lookup failed. The product appears as the number of the type the invoker was
  // built with.
  EXPECT_NE(trace.str().find("Throwing channel not found: product 2, protocol quorlink, "
                             "channels_.size() = 1"),
            std::string::npos)
      << trace.str();
}

TEST(Invoker, UnlabelledLookupByKeyAndReplacement) {
  // With an empty label list the lookup goes by the key given to AddChannel. The fallback is then
  // a second key, tried when the first is not bound, and adding under a bound key replaces the
  // facade.
  LabelledInvoker invoker({});
  const auto first = FacadeSpeaking("fw-version");
  const auto second = FacadeSpeaking("fw-version");
  invoker.AddChannel("fw-version", first);
  EXPECT_EQ(invoker.GetChannel("fw-version", ""), first);
  EXPECT_EQ(invoker.GetChannel("nothing", "fw-version"), first);
  EXPECT_THROW(invoker.GetChannel("config", ""), utilities::KitError);
  invoker.AddChannel("fw-version", second);
  EXPECT_EQ(invoker.GetChannel("fw-version", ""), second);

  LabelledInvoker labelled({"a", "b"});
  auto labels = labelled.GetProtocols();
  labels.push_back("c");
  EXPECT_EQ(labelled.GetProtocols(), (std::vector<std::string>{"a", "b"}));
}

// The base class accepts each overload and drops the callback without a response or an exception.
// Delivering a response is left to the derived class, which the agent tests check through Run.
TEST(Invoker, BaseInvokeFormsNeverCallBack) {
  LabelledInvoker invoker({});
  bool called = false;
  const command::ResponseCallback callback = [&](std::shared_ptr<command::Response>) { called = true; };
  invoker.Invoke("x", callback);
  invoker.Invoke("x", std::vector<int>{1}, callback);
  invoker.Invoke("x", nullptr, {}, callback, nullptr);
  invoker.Invoke("x", std::vector<std::any>{}, callback, nullptr);
  EXPECT_FALSE(called);
}

// ------------------------------------------------------------------ Agent

command::CommandRegistry AgentRegistry() {
  // The real registry first, so that its commands win over the test ones.
  command::CommandRegistry registry = command::BuildCommandRegistry();
  const command::CommandRegistry test = TestRegistry();
  // Merging keeps an entry that is already in the target, so for a name in both registries, such
  // as "microphone_mute", the real factory stays.
  command::MergeCommandMap(registry, test);
  // The agent's context rule and its room-dimensions pause are tested with
  // stand-ins that the fixture's device supports.
  for (const char* name : {"presentation_mode", "presentation_mode_enabled_state", "room_dimensions",
                           "room_dimensions_internal"}) {
    registry[name] = test.at(name);
  }
  // Broken entries: a factory that builds nothing, and an empty one.
  registry["zz_null"] = [](std::vector<std::any>,
                           const command::ResponseCallback&) -> std::shared_ptr<command::Command> {
    return nullptr;
  };
  registry["zz_empty"] = nullptr;
  return registry;
}

// Gives each test a fresh agent with firmware and one config facade that answers 1. Sequence
// numbers, written frames and recorded pauses therefore start anew per test, but they accumulate
// over all Run calls within one test.
struct AgentFixture : ::testing::Test {
  void SetUp() override {
    // Pauses are recorded instead of slept, so waits of several seconds cost nothing. The agent
    // carries out its attempts on a thread of its own, which is why the list is guarded by the
    // mutex here and in HasPause.
    configuration::SetSleeper([this](std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mutex);
      pauses.push_back(d.count());
    });
    agent.SetFirmware(Krn160(1, 3, 0));
    agent.AddChannel("hid", config);
    config->SetResponder(AnswerWith({1}));
  }
  // The sleeper is global and its lambda holds a pointer to this fixture. It has to be removed
  // before the members go: the agent is declared first and so destroyed last, after the mutex and
  // the list that the lambda uses.
  void TearDown() override { configuration::SetSleeper(nullptr); }

  // Runs one Invoke and returns the one response it delivered.
  std::shared_ptr<command::Response> Run(const std::string& name, std::vector<int> values = {}) {
    std::vector<std::shared_ptr<command::Response>> delivered;
    agent.Invoke(name, values,
                 [&](std::shared_ptr<command::Response> r) { delivered.push_back(std::move(r)); });
    EXPECT_EQ(delivered.size(), 1u) << name;
    return delivered.empty() ? nullptr : delivered.back();
  }

  // Lists the sequence number of every frame written so far, oldest first, including those of
  // earlier Run calls. The false argument selects the config frame layout; frames of the quorlink
  // channel are decoded with true.
  std::vector<std::uint8_t> ConfigSequences() const {
    std::vector<std::uint8_t> sequences;
    for (const auto& frame : config->Writes()) sequences.push_back(SequenceOf(frame, false));
    return sequences;
  }

  // Looks for an exact duration among all pauses since the test began. The list is not cleared
  // between commands, so a check that a pause is absent has to come before the command that causes
  // it.
  bool HasPause(std::int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(pauses.begin(), pauses.end(), ms) != pauses.end();
  }

  Agent agent{device::ProductType::KRN160, AgentRegistry()};
  std::shared_ptr<ScriptedFacade> config = std::make_shared<ScriptedFacade>("config", kHid);
  std::mutex mutex;
  std::vector<std::int64_t> pauses;
};

TEST_F(AgentFixture, ReadAndWriteEndToEnd) {
  // The command is only built here and never run, so it writes nothing. That is why the frame of
  // the first Run is still found at index 0 below.
  const auto built =
      command::CreateCommand(agent.GetRegistry(), "microphone_mute",
                             ConfigArgs(Krn160(1, 3, 0), config, 0, {}), command::DiscardResponse);
  EXPECT_EQ(dynamic_cast<TestMicrophoneMute*>(built.get()), nullptr)
      << "the registered A-M command serves the name";
  const auto read = Run("microphone_mute");
  EXPECT_EQ(std::make_tuple(read->statusName, read->statusCode, read->message, read->numberValue,
                            read->stringValue, read->payloadKind),
            std::make_tuple(std::string("Success"), std::int16_t{200}, std::string("success"), 1,
                            std::string("true"), command::PayloadKind::Number));
  const auto readFrame = config->Writes().at(0);
  // The second byte is the sequence number, and a new agent starts at 127 on the config channel.
  EXPECT_EQ(protocol::Bytes(readFrame.begin(), readFrame.begin() + 4), (protocol::Bytes{1, 127, 1, 0x08}));
  // Bytes 7 and 8 name the property and byte 9 tells a read from a write: '?' here, and '='
  // followed by the value in the write frame below.
  EXPECT_EQ(protocol::Bytes(readFrame.begin() + 7, readFrame.begin() + 10),
            (protocol::Bytes{0x08, 0x27, '?'}));
  EXPECT_FALSE(HasPause(100));

  const auto write = Run("microphone_mute", {0});
  EXPECT_EQ(std::make_tuple(write->statusCode, write->message, write->numberValue, write->stringValue),
            std::make_tuple(std::int16_t{200}, std::string("success"), 0, std::string("false")));
  const auto writeFrame = config->Writes().at(1);
  // The number after 127 is 0, because config sequence numbers wrap within seven bits.
  EXPECT_EQ(writeFrame.at(1), 0);  // the next sequence number
  EXPECT_EQ(protocol::Bytes(writeFrame.begin() + 7, writeFrame.begin() + 11),
            (protocol::Bytes{0x08, 0x27, '=', 0x00}));
  EXPECT_TRUE(HasPause(100)) << "a write settles 100 ms";
  EXPECT_EQ(config->LockDepth(), 0);
}

TEST_F(AgentFixture, DescriptorsFromTheAgentsRegistry) {
  // This agent gets no registry argument and uses its default one. The fixture's agent would not
  // do, since its test commands and broken entries would spoil the size comparison at the end.
  const Agent real(device::ProductType::KRN160);
  // The probe arguments of the device core: version 255, sequence 1, source 0.
  const auto probe = [&](std::shared_ptr<device::firmware::Firmware> firmware) {
    // A std::any gives its value back only under the exact type it was stored with. The facade is
    // therefore converted to a pointer to the base class first, and the small numbers are spelled
    // out as std::uint8_t instead of int.
    return std::vector<std::any>{firmware,          std::shared_ptr<protocol::channel::Facade>(config),
                                 std::uint8_t{255}, std::uint8_t{1},
                                 std::uint8_t{0},   std::vector<int>{}};
  };
  // Every product and build type: commands that refuse the device when they
  // are built are left out instead of ending the gathering.
  for (int product = 0; product <= 8; ++product) {
    for (int build = 0; build <= 2; ++build) {
      EXPECT_NO_THROW(
          command::BuildCommandDescriptors(real, probe(std::make_shared<device::firmware::Firmware>(
                                                     device::firmware::Firmware{product, 2, 0, 0, build}))))
          << product << " " << build;
    }
  }
  const auto args = probe(Krn160(1, 3, 0));
  const auto descriptors = command::BuildCommandDescriptors(real, args);
  ASSERT_FALSE(descriptors.empty());
  const auto named = [&](const std::string& name) {
    // Counts instead of searching, so that a name listed twice would fail as well as a missing
    // one.
    return std::count_if(descriptors.begin(), descriptors.end(),
                         [&](const command::CommandDescriptor& d) { return d.name == name; });
  };
  EXPECT_EQ(named("microphone_mute"), 1);
  EXPECT_EQ(named("fan_speed_rpm"), 0) << "not a KRN160 property";
  EXPECT_EQ(descriptors.size(),
            command::BuildCommandDescriptors(command::BuildCommandRegistry(), args).size());
}

// Each attempt takes a new sequence number, so the numbers of the frames also count the attempts:
// 127, then 0 after the wrap, up to 4, which makes six.
TEST_F(AgentFixture, ZeroReportsFailAfterSixAttemptsWithAdvancingSequenceNumbers) {
  config->SetResponder(AnswerZeros());
  const auto r = Run("microphone_mute");
  EXPECT_EQ(r->statusName, "ErrorVoidReply");
  EXPECT_EQ(r->statusCode, 424);
  EXPECT_EQ(r->details, "The device returned a zero-filled buffer.");
  EXPECT_EQ(ConfigSequences(), (std::vector<std::uint8_t>{127, 0, 1, 2, 3, 4}));
  // Six attempts with 30 reads means five reads per attempt. A zero-filled reply is read again
  // within the attempt before the attempt counts as failed.
  EXPECT_EQ(config->Reads(), 30);

  config->SetResponder(AnswerWith({0}));
  EXPECT_EQ(Run("microphone_mute")->statusCode, 200);
  // The counter belongs to the agent and not to one Invoke. After the six failed attempts used 127
  // and 0 to 4, the next command continues with 5.
  EXPECT_EQ(ConfigSequences().back(), 5);
}

TEST_F(AgentFixture, TwoFailuresThenSuccessIsSuccess) {
  int reads = 0;
  // The first two reads get a reply whose second byte is overwritten, and later ones get the
  // proper answer. If such a reply were read again within its attempt, the third read would
  // already succeed under number 127. The three numbers checked below prove that each bad reply
  // ended one attempt.
  config->SetResponder([&reads](const protocol::Packet* request) {
    auto bytes = ReplyTo(*request, {1});
    if (reads++ < 2) (*bytes)[1] = 0x80;  // NAK: not retried within an attempt
    return bytes;
  });
  const auto r = Run("microphone_mute");
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->message, "success");
  EXPECT_EQ(ConfigSequences(), (std::vector<std::uint8_t>{127, 0, 1}));
}

// The quorlink counter runs from 2 to 255 and never uses 0 or 1. That is 254 numbers, so command
// 254 (index 253) carries 255 and command 255 (index 254) starts again at 2.
TEST_F(AgentFixture, QuorlinkIsPreferredAndItsSequenceWrapsToTwo) {
  auto qlp = std::make_shared<ScriptedFacade>("quorlink", kHid);
  qlp->SetResponder(AnswerWith({1}));
  agent.AddChannel("hid-qlp", qlp);
  for (int i = 0; i < 255; ++i) ASSERT_EQ(Run("microphone_mute")->statusCode, 200) << i;
  const auto writes = qlp->Writes();
  ASSERT_EQ(writes.size(), 255u);
  EXPECT_TRUE(config->Writes().empty());
  EXPECT_EQ(writes.front().at(1), 0) << "QLP version byte";
  EXPECT_EQ(SequenceOf(writes[0], true), 2);
  EXPECT_EQ(SequenceOf(writes[1], true), 3);
  EXPECT_EQ(SequenceOf(writes[253], true), 255);
  EXPECT_EQ(SequenceOf(writes[254], true), 2);
}

// The preferred protocol wins under any label; the fallback only when no
// label has it, whatever the label order.
TEST_F(AgentFixture, QuorlinkUnderALaterLabelStillBeatsConfigUnderAnEarlierOne) {
  auto qlp = std::make_shared<ScriptedFacade>("quorlink", kHid);
  qlp->SetResponder(AnswerWith({1}));
  // The lookup has to try the preferred protocol under every label before it considers the
  // fallback. Checking both protocols label by label would stop at "hid" and send the command
  // through the config facade.
  agent.AddChannel("mock-qlp", qlp);  // "hid" (holding "config") comes first
  ASSERT_EQ(Run("microphone_mute")->statusCode, 200);
  EXPECT_EQ(qlp->Writes().size(), 1u);
  EXPECT_TRUE(config->Writes().empty());
}

// A refused context sends nothing and leaves the sequence number unused.
TEST_F(AgentFixture, ContextRefusalDoesNotUseUpASequenceNumber) {
  // No state has been cached yet, so both writes are refused before a frame exists. The read that
  // follows still gets 127, the first number, which shows that neither refusal advanced the
  // counter.
  ASSERT_EQ(Run("presentation_mode", {1})->statusName, "ErrorInvalidCmdContext");
  ASSERT_EQ(Run("presentation_mode", {1})->statusName, "ErrorInvalidCmdContext");
  ASSERT_EQ(Run("microphone_mute")->statusCode, 200);
  EXPECT_EQ(ConfigSequences(), (std::vector<std::uint8_t>{127}));
}

// An attempt for which no job thread can be started (the agent's queue is
// parked and its thread has ended) fails at once, sends nothing and leaves
// its sequence number unused.
TEST_F(AgentFixture, AnAttemptWithoutAJobThreadFailsAtOnceAndUsesNoSequenceNumber) {
  agent.SetAttemptTimeoutForTesting(std::chrono::seconds(1));
  agent.ParkWorker(true);
  // Waits up to about five seconds for the parked thread to end, using a real sleep and not the
  // recorded one. While the old thread lives, a command needs no new thread and the forced start
  // failure would not be met.
  for (int i = 0; i < 5000 && agent.HasWorker(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_FALSE(agent.HasWorker());
  // The queue's report of the failed start is not wanted here.
  const auto sink = utilities::logging::SetDiagnosticSink([](std::string_view) {});
  utilities::TaskQueue::FailWorkerStartsForTesting(true);
  const auto refused = Run("microphone_mute");
  utilities::TaskQueue::FailWorkerStartsForTesting(false);
  utilities::logging::SetDiagnosticSink(sink);
  ASSERT_TRUE(refused);
  EXPECT_EQ(
      std::make_tuple(refused->statusName, refused->message),
      std::make_tuple(std::string("ErrorTransport"),
                      std::string("The configuration agent could not start a thread for the command.")));
  EXPECT_TRUE(config->Writes().empty());
  // With thread starts working again the same agent recovers without being reset. Its frame
  // carries 127, so the refused attempt consumed nothing.
  ASSERT_EQ(Run("microphone_mute")->statusCode, 200);
  EXPECT_EQ(ConfigSequences(), (std::vector<std::uint8_t>{127}));
}

// Runs each combination of required, forbidden and cached value through reads and writes. The
// value test gives the same result for both; freeAccess only decides which of the two it applies
// to.
TEST(ContextRule, RequiredAndForbiddenValueTests) {
  // This constant marks a required or forbidden value as not set, and a cached value as not yet
  // known. When both values are set, an unknown state is let through, as it is not the forbidden
  // one.
  constexpr int kNone = configuration::kNoContextValue;
  const struct {
    int required, forbidden, cached;
    bool refusesWrite;
  } cases[] = {
      // Both set: refused only when the value is not the required one and
      // is the forbidden one.
      {1, 2, 2, true},
      {1, 2, 5, false},
      {1, 2, 1, false},
      {1, 2, kNone, false},
      // Only the required value.
      {1, kNone, 5, true},
      {1, kNone, 1, false},
      // Only the forbidden value.
      {kNone, 2, 2, true},
      {kNone, 2, 5, false},
      // Neither.
      {kNone, kNone, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.required << "/" << c.forbidden << "/" << c.cached);
    // With freeAccess 0 the rule guards writes and leaves reads alone. Setting it to 1 below swaps
    // the two.
    configuration::ContextRule rule{"state", 0, 0, c.required, c.forbidden, c.cached};
    EXPECT_EQ(rule.Refuses(true), c.refusesWrite);
    EXPECT_FALSE(rule.Refuses(false)) << "reads are free";
    rule.freeAccess = 1;
    EXPECT_EQ(rule.Refuses(false), c.refusesWrite);
    EXPECT_FALSE(rule.Refuses(true)) << "writes are free";
    // Disabling is checked with reads because freeAccess is still 1. In the rows that refuse, the
    // same call returned true just before, so only the disabled flag can account for the change.
    rule.disabled = 1;
    EXPECT_FALSE(rule.Refuses(false)) << "a disabled rule refuses nothing";
  }
}

// The agent remembers the last known value of presentation_mode_enabled_state and compares it with
// the rule on each write of presentation_mode. The steps build on each other, because every Run of
// the state property changes what the next write meets.
TEST_F(AgentFixture, PresentationModeWriteNeedsTheEnabledState) {
  const std::string refused = "Invalid command context: presentation_mode_enabled_state = ";
  auto r = Run("presentation_mode", {1});
  EXPECT_EQ(r->statusName, "ErrorInvalidCmdContext");
  EXPECT_EQ(r->statusCode, 426);
  // The message ends in the cached value. Before the state has been read or written this is
  // 2147483647, and after a read that returned 0 the message ends in "0".
  EXPECT_EQ(r->message, refused + "2147483647");
  EXPECT_EQ(r->details, "Command: presentation_mode");
  EXPECT_TRUE(config->Writes().empty()) << "nothing is sent";

  EXPECT_EQ(Run("presentation_mode")->statusCode, 200) << "reads are never refused";

  config->SetResponder(AnswerWith({1}));
  // A successful read of the state property is what fills the cache. Without this line the next
  // write would still be refused, whatever the device would answer.
  EXPECT_EQ(Run("presentation_mode_enabled_state")->numberValue, 1);
  EXPECT_EQ(Run("presentation_mode", {1})->statusCode, 200);

  config->SetResponder(AnswerWith({0}));
  EXPECT_EQ(Run("presentation_mode_enabled_state")->numberValue, 0);
  r = Run("presentation_mode", {1});
  EXPECT_EQ(r->message, refused + "0");

  // A write of the context property itself stores the written value.
  EXPECT_EQ(Run("presentation_mode_enabled_state", {1})->statusCode, 200);
  // The responder still answers 0, so this write passes only because the cached 1 came from the
  // request and not from the reply.
  EXPECT_EQ(Run("presentation_mode", {1})->statusCode, 200);

  EXPECT_TRUE(agent.IsContextRestricted("presentation_mode"));
  EXPECT_FALSE(agent.IsContextRestricted("presentation_mode_enabled_state"));
  EXPECT_TRUE(agent.IsContextProperty("presentation_mode_enabled_state"));
  EXPECT_FALSE(agent.IsContextProperty("presentation_mode"));
  command::CommandDescriptor descriptor;
  descriptor.name = "presentation_mode_enabled_state";
  EXPECT_TRUE(agent.IsContextProperty(descriptor));
  // A name that no rule depends on is rejected with false. For the context property the value goes
  // straight into the cache without a frame, and the next write is refused accordingly.
  EXPECT_FALSE(agent.SetContextValue("microphone_mute", 1));
  EXPECT_TRUE(agent.SetContextValue("presentation_mode_enabled_state", 0));
  EXPECT_EQ(Run("presentation_mode", {1})->statusName, "ErrorInvalidCmdContext");
}

TEST_F(AgentFixture, BadInputBecomesAFailedResponse) {
  // A null message means that the text is not compared for that row; the status name and the
  // details still are.
  struct Case {
    const char* name;
    std::vector<int> values;
    const char* status;
    const char* message;
  };
  // The bound is tested on the whole integer before it is narrowed to a byte. The low byte of 511
  // is 255, which echo_reduction_level accepts as a named value, so narrowing first would let 511
  // through.
  const Case cases[] = {
      {"no_such_property",
       {},
       "ErrorUnsupportedCommand",
       "no_such_property is not a command name that has been registered with the Bexlon Device "
       "SDK."},
      {"microphone_mute", {2}, "ErrorUnknownArgument", "BoundedValueException: !(0<=2<=1)"},
      // The low byte of 257 is the named value 1: refused, not cut to 1.
      {"microphone_mute", {257}, "ErrorUnknownArgument", "BoundedValueException: !(0<=257<=1)"},
      {"echo_reduction_level", {511}, "ErrorUnknownArgument", "BoundedValueException: !(0<=511<=2)"},
      {"test_mac_address",
       {1, 2, 3},
       "ErrorUnsupportedCommand",
       "UnsupportedCommandException: this function requires a vector of six integers."},
      {"test_two_arguments", {}, "ErrorUnknownArgument", nullptr},
      {"device_status",
       {1},
       "ErrorUnsupportedCommand",
       "UnsupportedCommandException: this command is read only."},
      {"zz_null", {}, "ErrorUnsupportedCommand", nullptr},
      {"zz_empty", {}, "ErrorUnknownArgument", nullptr},
  };
  for (const Case& c : cases) {
    const auto r = Run(c.name, c.values);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->statusName, c.status) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(r->message, c.message) << c.name;
    }
    EXPECT_EQ(r->details, std::string("Command: ") + c.name);
  }
  EXPECT_TRUE(config->Writes().empty()) << "no refused command reaches the device";
  // 255 lies outside the range 0 to 2 quoted for this property, yet it is accepted, because named
  // values count beside the range.
  EXPECT_EQ(Run("echo_reduction_level", {255})->statusCode, 200) << "255 is named \"Off\"";
  EXPECT_EQ(ConfigSequences(), (std::vector<std::uint8_t>{127})) << "refusals do not use sequence numbers";
}

TEST_F(AgentFixture, ARefusedNameIsQuotedWholeButBounded) {
  using namespace std::string_literals;
  struct Case {
    std::string name, quoted;
  };
  // The s suffix keeps the zero byte and the text after it; a plain literal would end there.
  // Control characters are quoted as visible escapes. Of the long name's 1048576 characters 512
  // are kept, which leaves 1048064 to report.
  const std::vector<Case> cases = {
      {"speaker\0volume"s, "speaker\\x00volume"},
      {"line\nbreak", "line\\nbreak"},
      {std::string(1024 * 1024, 'n'), std::string(512, 'n') + "... (1048064 more bytes)"},
  };
  for (const Case& c : cases) {
    const auto r = Run(c.name, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusName, "ErrorUnsupportedCommand");
    EXPECT_EQ(r->message,
              c.quoted + " is not a command name that has been registered with the Bexlon Device SDK.");
    EXPECT_EQ(r->details, "Command: " + c.quoted);
  }
}

TEST_F(AgentFixture, FailingExchangesAreResponsesAndTheAgentGoesOn) {
  // The thrown value is an int, so a handler for std::exception alone would miss it. It still has
  // to become a transport error, count as one failed attempt and release the channel lock.
  config->SetResponder([](const protocol::Packet*) -> protocol::SharedBytes { throw 42; });
  auto r = Run("microphone_mute");
  EXPECT_EQ(r->statusName, "ErrorTransport");
  EXPECT_EQ(config->Writes().size(), 6u) << "each failed attempt is re-issued";
  EXPECT_EQ(config->LockDepth(), 0);

  r = Run("execute_throws");
  EXPECT_EQ(r->statusName, "ErrorTransport");
  r = Run("execute_silent");
  EXPECT_EQ(r->statusName, "ErrorTransport");

  config->SetResponder(AnswerWith({1}));
  EXPECT_EQ(Run("microphone_mute")->statusCode, 200);
}

TEST_F(AgentFixture, NoChannelIsAFailedResponse) {
  // The fixture's agent already has a config facade, so a separate one is needed. Its only facade
  // speaks neither "quorlink" nor "config", and the lookup's exception must reach the caller as
  // one response instead of leaving Invoke.
  Agent bare{device::ProductType::KRN160, AgentRegistry()};
  bare.SetFirmware(Krn160());
  bare.AddChannel("hid", FacadeSpeaking("fw-load"));
  int calls = 0;
  std::shared_ptr<command::Response> response;
  bare.Invoke("microphone_mute", [&](std::shared_ptr<command::Response> r) {
    ++calls;
    response = std::move(r);
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(response->statusName, "ErrorTransport");
  EXPECT_EQ(response->details, "Command: microphone_mute");
}

TEST_F(AgentFixture, RoomDimensionsVoidReplyWaitsAndIsNotReissued) {
  config->SetResponder(AnswerZeros());
  const auto r = Run("room_dimensions", {5});
  EXPECT_EQ(r->statusCode, 424);
  EXPECT_EQ(r->message, "ErrorVoidReply") << "a failure keeps a failure's text";
  // A single frame shows that the void reply ended the command after its first attempt, unlike the
  // six attempts of other commands. A pause of 4500 ms takes the place of the repeats.
  EXPECT_EQ(config->Writes().size(), 1u);
  EXPECT_TRUE(HasPause(4500));

  EXPECT_EQ(Run("room_dimensions_internal", {5})->statusCode, 424);
  // The list of writes still holds the frame from room_dimensions: 1 + 6 attempts = 7.
  EXPECT_EQ(config->Writes().size(), 7u) << "the internal name is re-issued like any failure";
}

}  // namespace
}  // namespace bexlon::testing
