// The transfer agent's command runs (six runs at most, retry delays, refused
// names and arguments, a missing facade, a command that hangs) and its result
// record (SetResult, CompleteOperation, copies that do not change).
#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "Utilities/BoundedTypes/value.h"
#include "Utilities/KitError.h"
#include "device/file/TransferCore.h"

namespace bexlon::testing {
namespace {

// ScriptedRegistry and Invoke must be given the same name, or the call would not reach the
// scripted command.
constexpr char kScripted[] = "open_file_for_read";

// Puts the run number in the message, so that the delivered outcome tells which run it came from.
// The delay is set even when retry is false, which lets a test show that a delay alone causes no
// pause.
std::shared_ptr<cmd::Response> Failed(int run, bool retry = false, std::uint64_t delay = 0) {
  auto r = Answer("ErrorOpenFile", 5, "run " + std::to_string(run));
  r->retry = retry;
  r->retryDelayMs = delay;
  return r;
}

TEST(TransferAgentTest, ACommandRunsUntilItSucceedsOrHasFailedSixTimes) {
  const struct {
    const char* name;
    int failures;
    std::string delivered;
    int built;
  } cases[] = {
      {"first run succeeds", 0, "Success 200 ''", 1},
      {"success at the sixth run", 5, "Success 200 ''", 6},
      {"six failures", 6, "ErrorOpenFile 5 'run 6'", 6},
      {"more failures than runs", 9, "ErrorOpenFile 5 'run 6'", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    // Once these answers are used up, the scripted command succeeds: with 5 failures the sixth run
    // gives Success. With 9, runs 7 to 9 never happen and their answers stay unused.
    for (int i = 1; i <= c.failures; ++i) script->answers.push_back(Failed(i));
    ModelRig rig(1460, ScriptedRegistry(kScripted, script));
    Collector results;
    rig.agent->Invoke(kScripted, results.Callback());
    // One result however many runs there were: the failures in between do not reach the callback.
    ASSERT_EQ(results.Count(), 1u);
    EXPECT_EQ(Outcome(*results.All()[0]), c.delivered);
    EXPECT_EQ(script->built, c.built) << "each run is a new command";
    EXPECT_TRUE(rig.sleeper.Pauses().empty()) << "no retry was asked for";
  }
}

TEST(TransferAgentTest, RunsCarryTheFileArgumentsAndWaitTheDelayAFailureAsksFor) {
  auto script = std::make_shared<Script>();
  // Three failures and then the success make four runs. The 999 belongs to a failure that does not
  // ask for a retry, so it must be missing from the pauses.
  script->answers = {Failed(1, true, 200), Failed(2, false, 999), Failed(3, true, 15)};
  ModelRig rig(1460, ScriptedRegistry(kScripted, script));
  // The file id and the second value given here come back as args[2] and args[3] of every command
  // built below.
  rig.agent->BeginTransfer(0x0100, 0, {});
  Collector results;
  rig.agent->Invoke(kScripted, {1, 2, 3}, 7, results.Callback(), {});
  EXPECT_EQ(Outcome(*results.All().at(0)), "Success 200 ''");
  EXPECT_EQ(rig.sleeper.Pauses(), (std::vector<long>{200, 15})) << "only runs that ask for a retry delay it";
  ASSERT_EQ(script->args.size(), 4u);
  for (const auto& args : script->args) {
    // Stops before the indexing if the list is short. Each any_cast below also checks the stored
    // type: it throws if, say, the 7 was stored as an int instead of a std::uint64_t.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(std::any_cast<std::uint16_t>(args[2]), 0x0100);
    EXPECT_EQ(std::any_cast<std::uint8_t>(args[3]), 0);
    EXPECT_EQ(std::any_cast<Bytes>(args[4]), (Bytes{1, 2, 3})) << "data copied into every command";
    EXPECT_EQ(std::any_cast<std::uint64_t>(args[5]), 7u);
    EXPECT_EQ(std::any_cast<std::shared_ptr<protocol::channel::Facade>>(args[1]), rig.file);
  }
}

TEST(TransferAgentTest, NamesAndArgumentsThatCannotBuildACommandAreAnsweredWithoutARun) {
  const struct {
    const char* name;
    cmd::CommandFactory factory;
    std::string outcome;
  } cases[] = {
      {"no_such_command", nullptr,
       "ErrorUnsupportedCommand 418 'no_such_command is not a command name that has been registered with the "
       "Bexlon Device SDK.'"},
      {"refused",
       [](std::vector<std::any>, const cmd::ResponseCallback&) -> std::shared_ptr<cmd::Command> {
         throw cmd::UnsupportedCommandException("not here");
       },
       "ErrorUnsupportedCommand 418 'not here'"},
      {"out_of_bounds",
       [](std::vector<std::any>, const cmd::ResponseCallback&) -> std::shared_ptr<cmd::Command> {
         // The arguments are the lower bound, the upper bound and the refused value; the message
         // prints the value between the bounds, as 0<=9<=5.
         utilities::ThrowBoundedValueException(0, 5, 9, nullptr);
       },
       "ErrorUnknownArgument 417 'BoundedValueException: !(0<=9<=5)'"},
      {"bad_arguments",
       [](std::vector<std::any>, const cmd::ResponseCallback&) -> std::shared_ptr<cmd::Command> {
         throw utilities::KitError("ErrorUnknownArgument", "argument 4 is not its data");
       },
       "ErrorUnknownArgument 417 'argument 4 is not its data'"},
      {"null_command",
       [](std::vector<std::any>, const cmd::ResponseCallback&) -> std::shared_ptr<cmd::Command> {
         return nullptr;
       },
       "ErrorUnsupportedCommand 418 'The command could not be built.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = cmd::BuildCommandRegistry();
    // The first case has no factory, so its name stays unregistered and the lookup itself must
    // fail.
    if (c.factory) registry[c.name] = c.factory;
    ModelRig rig(1460, std::move(registry));
    Collector results;
    rig.agent->Invoke(c.name, results.Callback());
    ASSERT_EQ(results.Count(), 1u);
    EXPECT_EQ(Outcome(*results.All()[0]), c.outcome);
    EXPECT_EQ(results.All()[0]->details, std::string("Command: ") + c.name);
    // The answer is made without any frame reaching the file facade.
    EXPECT_EQ(rig.file->Writes(), 0u);
  }
}

TEST(TransferAgentTest, AnAgentWithoutAFileTransferFacadeAnswersWithATransportFailure) {
  // Built directly instead of through ModelRig, because the rig would give the agent its file
  // facade.
  TransferAgent agent(device::ProductType::KRN160);
  agent.SetFirmware(FirmwareOf(device::ProductType::KRN160));
  Collector results;
  agent.Invoke("open_file_for_read", results.Callback());
  ASSERT_EQ(results.Count(), 1u);
  EXPECT_EQ(results.All()[0]->statusName, "ErrorTransport");
  EXPECT_EQ(results.All()[0]->details, "Command: open_file_for_read");
  EXPECT_FALSE(agent.OpenFileForWrite());
  EXPECT_FALSE(agent.HasQuorlinkChannel());
}

TEST(TransferAgentTest, ACommandThatNeverAnswersEndsInTimeAndOneThatDoesNotCallBackIsAFailedRun) {
  auto script = std::make_shared<Script>();
  script->hang = true;
  ModelRig rig(1460, ScriptedRegistry(kScripted, script));
  // Real time: without this short bound the test would wait out the agent's regular one.
  rig.agent->SetAttemptTimeoutForTesting(std::chrono::milliseconds(50));
  Collector results;
  rig.agent->Invoke(kScripted, results.Callback());
  ASSERT_EQ(results.Count(), 1u);
  EXPECT_EQ(Outcome(*results.All()[0]), "ErrorTransport 421 'The command did not complete in time.'");
  EXPECT_EQ(script->built, 1) << "a run that did not end is not repeated";
  // Lets the held command go, after the checks that needed it to hang.
  script->Release();

  auto silent = std::make_shared<Script>();
  // The command ends but never calls its response callback. Unlike the hang above, the run is
  // over, so it counts as a failure and is repeated up to the sixth run.
  silent->callBack = false;
  ModelRig quiet(1460, ScriptedRegistry(kScripted, silent));
  Collector answers;
  quiet.agent->Invoke(kScripted, answers.Callback());
  ASSERT_EQ(answers.Count(), 1u);
  EXPECT_EQ(answers.All()[0]->statusName, "ErrorTransport");
  EXPECT_EQ(answers.All()[0]->details, "The command ended without a response.");
  EXPECT_EQ(silent->built, 6);
}

TEST(TransferAgentTest, ARunsBoundCoversThePausesOfItsCommand) {
  // What a command waits by its own pace, before any time for the device: a
  // payload read 15 ms after each 56-byte frame; a payload write, per 64 KiB
  // block, 300 ms (KRN150) and five status polls of 15 ms plus a 500 ms retry.
  using std::chrono::milliseconds;
  // Rounds up to whole frames: 0x10000 bytes are 1171 frames of 56 bytes, which at 15 ms each
  // pause for 17565 ms.
  const auto readPauses = [](std::uint64_t bytes) { return milliseconds((bytes + 55) / 56 * 15); };
  // Rounds up to whole blocks: one block pauses for 300 + 5 * 515 = 2875 ms, and 16 MiB are 256
  // blocks, or 736000 ms.
  const auto writePauses = [](std::uint64_t bytes) {
    return milliseconds((bytes + 0xFFFF) / 0x10000 * (300 + 5 * (15 + 500)));
  };
  const struct {
    const char* name;
    std::uint64_t bytes;
    milliseconds paused;
  } cases[] = {
      {"read_payload", 0x10000, readPauses(0x10000)},       {"read_payload", 0x100000, readPauses(0x100000)},
      {"read_payload", 16u << 20, readPauses(16u << 20)},   {"write_payload", 0x10000, writePauses(0x10000)},
      {"write_payload", 16u << 20, writePauses(16u << 20)},
  };
  for (const auto& c : cases) {
    // Strictly greater, because a bound equal to the pauses would leave the device no time to
    // answer, and a long transfer would end as a timeout.
    EXPECT_GT(device::file::detail::RunBound(c.name, c.bytes, milliseconds(0)), c.paused)
        << c.name << " of " << c.bytes << " bytes";
  }
}

TEST(TransferAgentTest, ResultRecordFollowsSetResultAndCompleteOperation) {
  ModelRig rig;
  TransferAgent& agent = *rig.agent;
  agent.CompleteOperation(0);  // no callback: nothing happens, no record is made

  Collector results;
  agent.SetResultCallback(results.Callback());
  agent.CompleteOperation(0);
  ASSERT_EQ(results.Count(), 1u);
  EXPECT_EQ(Outcome(*results.All()[0]), "Success 200 ''") << "a fresh record";

  agent.BeginTransfer(1, 0, {});
  // A name without a table entry gets status 499, and an empty message is replaced by the name.
  agent.SetResult("NotATableName", 0, "", "first details");
  agent.CompleteOperation(7);
  const auto first = results.All().at(1);
  EXPECT_EQ(Outcome(*first), "NotATableName 499 'NotATableName'");
  EXPECT_EQ(first->numberValue, 7);

  // Code 0 takes the status from the table, here 200. The empty message becomes the name, whereas
  // the fresh record above had an empty one.
  agent.SetResult("Success", 0, "", "");
  agent.CompleteOperation(0);
  const auto second = results.All().at(2);
  EXPECT_EQ(Outcome(*second), "Success 200 'Success'");
  EXPECT_EQ(second->details, "first details") << "empty details keep the earlier ones";
  // Completing with 0 leaves the 7 of the earlier completion in place.
  EXPECT_EQ(second->numberValue, 7);

  // A code other than 0 and a message that is not empty are taken as given, without the table.
  agent.SetResult("ErrorRead", 11, "Still waiting.", "");
  agent.CompleteOperation(0);
  EXPECT_EQ(Outcome(*results.All().at(3)), "ErrorRead 11 'Still waiting.'");

  // What a caller holds does not change when the agent goes on.
  EXPECT_EQ(Outcome(*first), "NotATableName 499 'NotATableName'");
  EXPECT_EQ(Outcome(*second), "Success 200 'Success'");

  // Only the new transfer clears the details and the number; the SetResult calls above carried
  // them along.
  agent.BeginTransfer(2, 0, {});
  agent.CompleteOperation(0);
  const auto fresh = results.All().at(4);
  EXPECT_EQ(Outcome(*fresh), "Success 200 ''") << "a new transfer starts a fresh record";
  EXPECT_TRUE(fresh->details.empty());
  EXPECT_EQ(fresh->numberValue, 0);
}

}  // namespace
}  // namespace bexlon::testing
