// The package install on a ZEP system hub: a real configuration agent whose
// "zupkg", "zupkg_stat" and "power_reset" commands answer from a script, and
// a UDP facade (transport type 5) under the quorlink labels.
#include <gtest/gtest.h>

#include <deque>

#include "FirmwareTestSupport.h"
#include "device/command/Command.h"
#include "device/configuration/Agent.h"
#include "network/transport/UdpChannel.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

namespace pt = device::ProductType;
namespace command = device::command;
using firmware::FirmwareLoadResult;

// One command as the hub received it, with its integer arguments, kept so that tests can check
// order and values.
struct Call {
  std::string name;
  std::vector<int> values;
};

// The answers the hub gives, shared with the commands the agent builds.
struct Hub {
  std::mutex mutex;
  // Must hold at least one entry before a status read arrives, as Answer takes the front without
  // testing for an empty queue.
  std::deque<std::shared_ptr<command::Response>> statuses;  // the last one repeats
  std::shared_ptr<command::Response> zupkg = command::MakeResponse("Success");
  std::shared_ptr<command::Response> powerReset = command::MakeResponse("Success");
  std::vector<Call> calls;

  // Records the call first, then picks the answer by name; a name other than "zupkg" and
  // "power_reset" counts as a status read. The lock covers both the record and the queue.
  std::shared_ptr<command::Response> Answer(const std::string& name, const std::vector<int>& values) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back({name, values});
    if (name == "zupkg") return zupkg;
    if (name == "power_reset") return powerReset;
    auto next = statuses.front();
    // Leaves the last status in place, so a single entry can serve an endless poll.
    if (statuses.size() > 1) statuses.pop_front();
    return next;
  }
};

// Builds a successful reply with an install status. The first byte tells how the state is going:
// in these tests 0x00 is busy, 0x01 just entered, 0x02 completed and 0x16 an error. Progress is a
// share of 255, so 128 is reported as 50 percent.
std::shared_ptr<command::Response> Status(std::uint8_t gstat, std::uint8_t fwProg, std::uint8_t comp,
                                          std::uint8_t state, std::uint8_t stProg) {
  auto r = command::MakeResponse("Success");
  r->payloadKind = command::PayloadKind::PackageInstallStatus;
  r->zupkgStatus = {gstat, fwProg, comp, state, stProg};
  return r;
}

// A reply that succeeds as a command but carries a plain number in place of the status record.
std::shared_ptr<command::Response> ShortStatus() {
  auto r = command::MakeResponse("Success");
  r->payloadKind = command::PayloadKind::Number;
  r->numberValue = -1;
  return r;
}

// Sets message and details to known text, as the install's failure message joins them after the
// status, for example "ErrorTransport" + "no answer" + "|d".
std::shared_ptr<command::Response> Failed(const std::string& status, const std::string& message) {
  auto r = command::MakeResponse(status);
  r->message = message;
  r->details = "|d";
  return r;
}

// Stands for all three commands. Execute calls back at once on the caller's thread with the hub's
// answer, so ProcessResponse has nothing to do.
class HubCommand : public command::Command {
 public:
  HubCommand(std::vector<std::any> args, command::ResponseCallback callback, std::string name,
             std::shared_ptr<Hub> hub)
      : Command(args, std::move(callback)), hub_(std::move(hub)) {
    name_ = std::move(name);
    // The sixth argument must hold a vector of int, or the cast throws. The arguments were copied
    // to the base class, not moved, so they can still be read here.
    values_ = std::any_cast<std::vector<int>>(args.at(5));
  }
  void Execute() override { callback_(hub_->Answer(name_, values_)); }
  void ProcessResponse(std::shared_ptr<command::Response>) override {}

 private:
  std::shared_ptr<Hub> hub_;
  std::vector<int> values_;
};

class PackageInstall : public ::testing::Test {
 protected:
  // Wires both agents to the same facade, and the configuration agent's commands to the current
  // hub. Tests that need another product, transport or hub call it again after SetUp.
  void Build(std::int32_t product, std::int32_t transportType) {
    log_.reset();  // before the agent it listens to
    command::CommandRegistry registry;
    for (const char* name : {"zupkg", "zupkg_stat", "power_reset"}) {
      // The factory copies the hub pointer when it is made. A test that replaces hub_ must do so
      // before Build, or the commands go on answering from the former hub.
      registry[name] = [name, hub = hub_](std::vector<std::any> args,
                                          const command::ResponseCallback& callback) {
        return std::make_shared<HubCommand>(std::move(args), callback, name, hub);
      };
    }
    facade_ = std::make_shared<RecordingFacade>("quorlink", transportType);
    configuration_ = std::make_unique<device::configuration::Agent>(product, std::move(registry));
    configuration_->SetFirmware(std::make_shared<device::firmware::Firmware>());
    configuration_->AddChannel("udp-qlp", facade_);
    agent_ = std::make_unique<firmware::LoadAgent>(product, L"HUB-1");
    agent_->SetSleeper(pauses_.Sleeper());
    agent_->AddChannel("udp-qlp", facade_);
    log_ = std::make_unique<EventLog>(*agent_);
  }
  void SetUp() override { Build(pt::ZEPSystemHub, network::transport::UDPSocketChannel::kChannelType); }

  FirmwareLoadResult Install(bool restart) {
    return agent_->InstallPackage(*configuration_, 0xBEEF, restart);
  }

  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  std::shared_ptr<RecordingFacade> facade_;
  std::unique_ptr<device::configuration::Agent> configuration_;
  std::unique_ptr<firmware::LoadAgent> agent_;
  // Declared after agent_, so it is destroyed first and does not outlive the agent it listens to.
  std::unique_ptr<EventLog> log_;
  Pauses pauses_;
};

// A full install: the start command, three status reads up to state 11, then the power cycle that
// the restart flag asks for.
TEST_F(PackageInstall, FollowsTheStatesToDoneAndPowerCycles) {
  hub_->statuses = {Status(0x01, 128, 0, 5, 0), Status(0x01, 128, 0, 5, 0), Status(0x02, 255, 0, 11, 0)};
  agent_->ArmCancel();
  const FirmwareLoadResult result = Install(true);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.message, "");
  // The success leaves the agent cancelable after ArmCancel. The failures in RefusalsAndTheirTexts
  // do not.
  EXPECT_TRUE(agent_->IsCancelable());

  const auto events = log_->Events();
  ASSERT_EQ(events.size(), 4u);  // the repeated status publishes nothing
  EXPECT_EQ(events[0].phase, "Enabling");
  EXPECT_EQ(events[1].phase, "Enabling.Transfer");
  EXPECT_EQ(events[1].progress, 50);
  EXPECT_EQ(events[1].message, "The current state has just been entered.");
  EXPECT_EQ(events[2].phase, "Enabling.Done");
  EXPECT_EQ(events[2].progress, 100);
  EXPECT_EQ(events[2].message, "The current state has completed successfully.");
  EXPECT_EQ(events[3].phase, "Resetting");
  EXPECT_TRUE(events[3].resetting);

  // One "zupkg", three status reads and one "power_reset". The second value of "zupkg" is the
  // number given to InstallPackage.
  ASSERT_EQ(hub_->calls.size(), 5u);
  EXPECT_EQ(hub_->calls[0].name, "zupkg");
  EXPECT_EQ(hub_->calls[0].values, (std::vector<int>{3, 0xBEEF}));
  EXPECT_EQ(hub_->calls[1].values, (std::vector<int>{0}));
  EXPECT_EQ(hub_->calls[4].name, "power_reset");
  EXPECT_EQ(hub_->calls[4].values, (std::vector<int>{0}));
  // Three reads have two pauses between them; the remaining second falls outside the polling.
  EXPECT_EQ(pauses_.Taken(),
            (std::vector<std::chrono::milliseconds>{
                std::chrono::milliseconds(1000), std::chrono::milliseconds(1000), std::chrono::seconds(1)}));
}

TEST_F(PackageInstall, StatusRecordsAndTheirEvents) {
  // An unknown state changes progress and message, not the phase; a short
  // reply reads as state 0 with status 0; an error status ends the install.
  hub_->statuses = {Status(0x01, 51, 0, 3, 0), Status(0x00, 102, 0, 12, 0), ShortStatus(),
                    Status(0x16, 102, 0, 6, 0)};
  const FirmwareLoadResult result = Install(false);
  const std::string text =
      "ZUPKG command failed: The expected hash of a file did not match the calculated hash of the file.";
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, text);
  const auto events = log_->Events();
  ASSERT_EQ(events.size(), 6u);
  // State 3 names the phase, and 51 of 255 gives 20 percent.
  EXPECT_EQ(events[1].phase, "Enabling.LoadHeaderInfo");
  EXPECT_EQ(events[1].progress, 20);
  // State 12 has no phase name, so the earlier one stays while progress moves on to 102 of 255, or
  // 40 percent.
  EXPECT_EQ(events[2].phase, "Enabling.LoadHeaderInfo");
  EXPECT_EQ(events[2].progress, 40);
  EXPECT_EQ(events[2].message, "Parsing engine is busy processing the current state.");
  EXPECT_EQ(events[3].phase, "Enabling.Idle");
  EXPECT_EQ(events[3].progress, 0);
  // The state is published before its error status is acted on, so Validate appears ahead of
  // Failure.
  EXPECT_EQ(events[4].phase, "Enabling.Validate");
  EXPECT_EQ(events[5].phase, "Failure");
  EXPECT_EQ(events[5].message, text);
}

TEST_F(PackageInstall, TenFailedReadsEndTheInstall) {
  // The configuration agent tries a failing command six times before it
  // answers; `reads` failed reads are 6 x `reads` failed attempts.
  const auto failReads = [this](int reads) {
    for (int i = 0; i < 6 * reads; ++i) hub_->statuses.push_back(Failed("ErrorTransport", "no answer"));
  };
  // The failures come as 1 + 6 + 3 with a good read after each of the first two groups. No group
  // reaches ten, so the install ends only if good reads leave the count as it is.
  failReads(1);
  hub_->statuses.push_back(Status(0x00, 10, 0, 4, 0));
  failReads(6);
  hub_->statuses.push_back(Status(0x00, 20, 0, 4, 0));
  failReads(3);
  const FirmwareLoadResult result = Install(false);
  EXPECT_EQ(result.message, "ZUPKG command failed: 421ErrorTransportno answer|d");
  std::vector<std::string> waiting;
  for (const auto& e : log_->Events()) {
    // The prefix is 18 characters long, so what remains is the number of failed reads before this
    // one, from 0 to 9.
    if (e.phase.rfind("Enabling.Waiting: ", 0) == 0) waiting.push_back(e.phase.substr(18));
  }
  EXPECT_EQ(waiting, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
}

TEST_F(PackageInstall, AHubThatNeverFinishesIsFollowedForABoundedNumberOfReads) {
  // State 5 never completes, and as the only entry it repeats for each read. With a second between
  // reads, the limit of 3600 bounds the wait to about an hour.
  hub_->statuses = {Status(0x00, 128, 0, 5, 0)};
  const FirmwareLoadResult result = Install(false);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message,
            "ZUPKG command failed: The package install did not finish within 3600 status reads.");
  std::size_t reads = 0;
  for (const auto& call : hub_->calls) reads += call.name == "zupkg_stat" ? 1 : 0;
  EXPECT_EQ(reads, static_cast<std::size_t>(firmware::kMaxZupkgPolls));
  EXPECT_EQ(log_->Events().back().phase, "Failure");
}

TEST_F(PackageInstall, ACancelOrALostDeviceEndsThePollAtItsNextRead) {
  const struct {
    const char* name;
    std::function<void(firmware::LoadAgent&)> stop;
    std::string message;
  } cases[] = {
      {"cancel", [](firmware::LoadAgent& agent) { agent.RequestCancel(); }, firmware::kCanceledText},
      {"disconnected", [](firmware::LoadAgent& agent) { agent.SetDeviceDisconnected(true); },
       firmware::kDisconnectedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comes before Build, whose command factories keep the hub they find at that moment.
    hub_ = std::make_shared<Hub>();
    hub_->statuses = {Status(0x00, 128, 0, 5, 0)};
    Build(pt::ZEPSystemHub, network::transport::UDPSocketChannel::kChannelType);
    // The third pause between reads brings the stop.
    auto pauses = std::make_shared<int>(0);
    // A plain pointer is enough, as the agent holds the sleeper and is not rebuilt before the
    // install returns.
    firmware::LoadAgent* agent = agent_.get();
    agent_->SetSleeper([pauses, agent, stop = c.stop](std::chrono::milliseconds) {
      if (++*pauses == 3) stop(*agent);
    });
    const FirmwareLoadResult result = Install(false);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "ZUPKG command failed: " + c.message);
    // The stop arrives in the pause after the third read and is noticed before a fourth is sent.
    ASSERT_EQ(hub_->calls.size(), 4u) << "zupkg, then three status reads";
    EXPECT_EQ(hub_->calls.back().name, "zupkg_stat");
    // The poll obeys the request, yet this flag stays false, so the result's message is what tells
    // a caller about the cancel.
    EXPECT_FALSE(agent_->IsCancelRequested()) << "the install itself stays uncancelable";
  }
}

// Each case fails one step later than the one before, which the list of phases shows. A null
// answer keeps the hub's default "Success".
TEST_F(PackageInstall, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    std::int32_t product;
    std::int32_t transport;
    std::shared_ptr<command::Response> zupkg;
    std::shared_ptr<command::Response> powerReset;
    std::string message;
    std::vector<std::string> phases;
  } cases[] = {
      {"not over UDP", pt::ZEPSystemHub, 0, nullptr, nullptr, firmware::kUnsupportedChannelText, {"Failure"}},
      {"not a hub",
       pt::KRN160,
       network::transport::UDPSocketChannel::kChannelType,
       nullptr,
       nullptr,
       "ZUPKG command failed: ",
       {"Enabling", "Failure"}},
      {"zupkg refused",
       pt::ZEPSystemHub,
       network::transport::UDPSocketChannel::kChannelType,
       Failed("ErrorUnsupportedCommand", "refused"),
       nullptr,
       "ZUPKG command failed: 418ErrorUnsupportedCommandrefused|d",
       {"Enabling", "Failure"}},
      {"power cycle refused",
       pt::ZEPSystemHub,
       network::transport::UDPSocketChannel::kChannelType,
       nullptr,
       Failed("ErrorTransport", "x"),
       "Reset failed.",
       {"Enabling", "Enabling.Done", "Resetting", "Failure"}},
  };
  for (const auto& c : cases) {
    hub_ = std::make_shared<Hub>();
    // Already done at the first read, so the cases that get as far as polling move straight on to
    // the restart.
    hub_->statuses = {Status(0x02, 255, 0, 11, 0)};
    if (c.zupkg) hub_->zupkg = c.zupkg;
    if (c.powerReset) hub_->powerReset = c.powerReset;
    Build(c.product, c.transport);
    agent_->ArmCancel();
    const FirmwareLoadResult result = Install(true);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    // In the last case the package itself reached Done, but a refused power cycle still makes the
    // whole install a failure.
    EXPECT_EQ(log_->Phases(), c.phases) << c.name;
    EXPECT_EQ(log_->Events().back().message, c.message) << c.name;
    EXPECT_FALSE(agent_->IsCancelable()) << c.name;  // an install cannot be cancelled
  }
}

}  // namespace
}  // namespace bexlon::testing
