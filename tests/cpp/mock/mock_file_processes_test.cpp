// One mock file used by several processes: sets of two processes are all
// kept and leave no lock file, and answered with their own values when both
// set one property, a holder killed in its bracket blocks no one, a save
// clears what a killed save left behind and nothing else (never a file of
// its user that a save took away and could not put back), a lock that
// cannot be had here leaves reads working, the lock goes beside the file a
// link names, whatever its name, once a mock document has been read there,
// two users sharing a file through its group both keep using it, and no
// save shows a private file's text to another user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "../../support/OtherUsers.h"
#include "../platform/ExchangeRefusal.h"
#include "../platform/FileReads.h"
#include "MockConnectionSupport.h"
#include "MockFileChildren.h"
#include "MockFileSupport.h"
#include "mock/connection/FileConnectionMonitor.h"
#include "platform/Files.h"

namespace bexlon::testing {
namespace {

using platform::process::ChildProcess;
using protocol::channel::File;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(MockFileAcrossProcesses, EverySetOfTwoProcessesOnOneFileIsKept) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump(2));
  TempDir meeting;  // where the two setters wait for each other

  constexpr int kSets = 24;
  ChildProcess bass;
  ChildProcess treble;
  for (auto [child, key] : {std::pair{&bass, "speakerBassLevel"}, std::pair{&treble, "speakerTrebleLevel"}}) {
    ASSERT_TRUE(StartMockFileChild(*child, "setter",
                                   {path.string(), key, std::to_string(kSets), meeting.path().string()}));
  }
  std::string bassLine;
  std::string trebleLine;
  ASSERT_TRUE(bass.WaitForLine("done", 300s, &bassLine));
  ASSERT_TRUE(treble.WaitForLine("done", 300s, &trebleLine));
  // Kept, refused, kept but lost to the other process's save.
  const std::string all = "done " + std::to_string(kSets) + " 0 0";
  EXPECT_EQ(bassLine, all);
  EXPECT_EQ(trebleLine, all);

  const json saved = ReadJsonFile(path);
  EXPECT_EQ(saved["state"]["speakerBassLevel"], "speakerBassLevel-" + std::to_string(kSets));
  EXPECT_EQ(saved["state"]["speakerTrebleLevel"], "speakerTrebleLevel-" + std::to_string(kSets));
  // Each holder removed the lock file as it let go: a waiter on a removed
  // one took the one made anew instead, or the sets above would be lost.
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"room.json"}));
}

// Two processes set one property of one file to values of their own, each
// set checked as the host checks it (the reply must carry the value sent):
// the other process saves its value just as a set's save lets go of the
// lock, yet every set is answered with what it saved.
TEST(MockFileAcrossProcesses, TwoProcessesSettingOnePropertyAreEachAnsweredWithTheirOwnValue) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump(2));
  TempDir meeting;

  constexpr int kSets = 30;
  ChildProcess even;
  ChildProcess odd;
  for (auto [child, first] : {std::pair{&even, "0"}, std::pair{&odd, "1"}}) {
    ASSERT_TRUE(StartMockFileChild(*child, "threshold",
                                   {path.string(), first, std::to_string(kSets), meeting.path().string()}));
  }
  // Resolved, rejected, resolved but never saved by its process.
  const std::string all = "done " + std::to_string(kSets) + " 0 0";
  for (ChildProcess* child : {&even, &odd}) {
    std::string line;
    ASSERT_TRUE(child->WaitForLine("done", 300s, &line));
    EXPECT_EQ(line, all);
  }
}

// The usual way to update a file (jq ... > tmp-N.json && mv tmp-N.json
// room.json) while the kit reads each new name as it appears: no lock file
// is left behind, for the names gone nor for the file.
TEST(MockFileAcrossProcesses, AnUpdateByRenameLeavesNoLockFileBehind) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump());
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    const fs::path temporary = dir / ("tmp-" + std::to_string(n) + ".json");
    json updated = kKrn160;
    updated["state"]["speakerVolume"] = std::to_string(n);
    WriteText(temporary, updated.dump());
    // Read as a device of its own just as it is renamed.
    const auto probe = FacadeOn(temporary);
    ASSERT_TRUE(probe->Open());
    fs::rename(temporary, path);
    EXPECT_TRUE(probe->Close(false));
    const auto device = FacadeOn(path);
    ASSERT_TRUE(device->Open());
    EXPECT_TRUE(device->SetString({"state", "speakerBassLevel"}, std::to_string(n)));
    EXPECT_TRUE(device->Close(true));
  }
  EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], "10");
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"room.json"}));
}

TEST(MockFileAcrossProcesses, AHolderKilledInItsBracketBlocksNoOneAndLeavesNoLockFileForGood) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump());
  // A holder killed on a file that is then removed.
  const fs::path gone = dir / "gone.json";
  WriteText(gone, kKrn160.dump());
  ChildProcess goneHolder;
  ASSERT_TRUE(StartMockFileChild(goneHolder, "holder", {gone.string()}));
  ASSERT_TRUE(goneHolder.WaitForLine("holding", 60s));
  ::kill(static_cast<pid_t>(goneHolder.pid()), SIGKILL);
  ASSERT_TRUE(goneHolder.Wait(10s));
  fs::remove(gone);
  EXPECT_TRUE(fs::exists(dir / ".gone.json.lock"));

  ChildProcess holder;
  ASSERT_TRUE(StartMockFileChild(holder, "holder", {path.string()}));
  ASSERT_TRUE(holder.WaitForLine("holding", 60s));

  // Killed once the open waits for its lock, or once the open returned.
  const pid_t pid = static_cast<pid_t>(holder.pid());
  const LockWaits waits;
  std::atomic<bool> returned{false};
  Clock::time_point killed{};
  std::thread killer([&] {
    while (waits.Count() == 0 && !returned) std::this_thread::sleep_for(1ms);
    killed = Clock::now();
    ::kill(pid, SIGKILL);
  });
  const auto facade = FacadeOn(path);
  const bool opened = facade->Open();
  const auto openedAt = Clock::now();
  returned = true;
  killer.join();
  ASSERT_TRUE(opened);
  EXPECT_GT(waits.Count(), 0) << "the other process's bracket was waited for";
  EXPECT_LT(openedAt - killed, File::kFileLockWait / 2) << "the kill let the open go on";
  EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, "42"));
  EXPECT_TRUE(facade->Close(true));
  EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], "42");
  EXPECT_TRUE(holder.Wait(10s));
  EXPECT_EQ(holder.exitStatus().signal, SIGKILL);
  // The killed holder's lock file went with the next bracket on its file,
  // the one of the file gone with the save.
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"room.json"}));
}

// A restart that cannot have the file's locks within its bound is refused
// and says why, whoever holds them: another exchange of this process (the
// process-wide lock), or another process's bracket (the lock among
// processes). The file stays at its name, and no restart is reported begun.
TEST(MockFileAcrossProcesses, ARestartOfAFileAnExchangeHoldsIsRefused) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump());
  const std::string refusal = "Mock file " + path.string() + " cannot restart: another exchange holds it";
  const auto restart = [&path] {
    File::Timing timing{5000ms,
                        [](std::chrono::milliseconds) { ADD_FAILURE() << "the restart's gap began"; }};
    timing.lockWait = 200ms;
    int begun = 0;
    const File::RestartWatch watch([&begun] { ++begun; });
    const std::string answer = FacadeOn(path, timing)->Reboot();
    EXPECT_EQ(begun, 0);
    return answer;
  };
  {
    SCOPED_TRACE("this process");
    const auto holder = FacadeOn(path);
    ASSERT_TRUE(holder->Open());
    EXPECT_EQ(restart(), refusal);
    EXPECT_TRUE(holder->Close(false));
    holder->ExchangeEnded();
  }
  {
    SCOPED_TRACE("another process");
    ChildProcess holder;
    ASSERT_TRUE(StartMockFileChild(holder, "holder", {path.string()}));
    ASSERT_TRUE(holder.WaitForLine("holding", 60s));
    EXPECT_EQ(restart(), refusal);
    holder.Stop();
  }
  EXPECT_EQ(ReadText(path), kKrn160.dump());
  EXPECT_FALSE(fs::exists(File::RebootingPath(path)));
}

// A mock-file monitor's walk of `dir` (at its making): the files it
// remembers.
std::set<std::string> MonitorFinds(const fs::path& dir) {
  const network::physical::FileConnectionMonitor monitor({}, {dir.wstring()}, 0, {5ms, 20ms, 0ms, 5ms});
  std::set<std::string> found;
  for (const auto& file : monitor.RememberedFiles()) found.insert(fs::path(file.first).filename().string());
  return found;
}

// A restart's copy is put back by the next monitor once its process is gone,
// even killed, and never while the restart lives in another process, nor
// over a file made at its name, nor under a name it cannot tell. A restart
// of this process meanwhile is refused, and says why: another restart holds
// the file, then its copy is kept aside.
TEST(MockFileAcrossProcesses, ARestartsCopyIsPutBackOnceItsProcessIsGoneAndNotBefore) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  const fs::path aside = File::RebootingPath(path);
  const std::string original = kKrn160.dump();
  WriteText(path, original);
  ChildProcess restarting;
  ASSERT_TRUE(StartMockFileChild(restarting, "restarting", {path.string(), "wait"}));
  ASSERT_TRUE(restarting.WaitForLine("restarting", 60s));

  fs::path file;
  std::string error;
  EXPECT_EQ(File::PutBackLeftRestart(aside, file, error), protocol::channel::LeftRestart::kLive) << error;
  EXPECT_EQ(file, path);
  const std::string refused = "Mock file " + path.string() + " cannot restart: ";
  EXPECT_EQ(FacadeOn(path)->Reboot(), refused + "another restart holds it");
  EXPECT_EQ(MonitorFinds(dir.path()), std::set<std::string>{});
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{".room.json.rebooting"});

  ::kill(static_cast<pid_t>(restarting.pid()), SIGKILL);
  ASSERT_TRUE(restarting.Wait(10s));
  EXPECT_EQ(FacadeOn(path)->Reboot(), refused + "an earlier restart's file is kept at " + aside.string());
  EXPECT_EQ(MonitorFinds(dir.path()), std::set<std::string>{"room.json"});
  EXPECT_EQ(ReadText(path), original);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"room.json"});

  // A copy beside a file made at its name, one under a shortened name, and
  // a hidden file of the user's that is named as a copy of no mock file,
  // stay where they are.
  WriteText(aside, "earlier");
  const fs::path shortened = File::RebootingPath(dir / (std::string(250, 'n') + ".json"));
  WriteText(shortened, original);
  WriteText(dir / ".notes.txt.rebooting", "milk, eggs");
  EXPECT_EQ(MonitorFinds(dir.path()), std::set<std::string>{"room.json"});
  EXPECT_EQ(ReadText(path), original);
  EXPECT_EQ(ReadText(aside), "earlier");
  EXPECT_EQ(ReadText(shortened), original);
  EXPECT_EQ(ReadText(dir / ".notes.txt.rebooting"), "milk, eggs");
  EXPECT_FALSE(fs::exists(dir / "notes.txt"));
}

// A monitor puts back only the copy whose lock it took: one that went back,
// and whose file a save replaced and a new restart set aside, all between
// the monitor's opening of the copy and its lock, is that live restart's
// and stays aside.
TEST(MockFileAcrossProcesses, AMonitorPutsBackOnlyTheCopyItLocked) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  const fs::path aside = File::RebootingPath(path);
  WriteText(aside, kKrn160.dump());  // left by a process killed in its gap
  json saved = kKrn160;
  saved["state"]["speakerVolume"] = "42";
  platform::InodeLock live;
  const BeforeLock meanwhile([&] {
    fs::rename(aside, path);  // another monitor's put-back
    WriteText(dir / "saved", saved.dump());
    fs::rename(dir / "saved", path);
    std::error_code ec;
    ASSERT_EQ(platform::TakeInodeLock(path, Clock::now(), live, ec), platform::AdvisoryLockResult::kHeld);
    fs::rename(path, aside);
  });
  fs::path file;
  std::string error;
  EXPECT_EQ(File::PutBackLeftRestart(aside, file, error), protocol::channel::LeftRestart::kGone) << error;
  EXPECT_TRUE(meanwhile.Ran());
  EXPECT_EQ(ReadText(aside), saved.dump());
  EXPECT_FALSE(fs::exists(path));
}

// A process that ends by exit() during a restart puts the file back first
// and leaves nothing beside it, wherever the end falls: in the gap, or in
// the restart's first steps, while it holds the lock file beside the file
// (here because another holds the file's restart lock).
TEST(MockFileAcrossProcesses, AProcessThatExitsDuringARestartPutsTheFileBack) {
  for (const char* end : {"exit", "steps"}) {
    SCOPED_TRACE(end);
    TempDir dir;
    const fs::path path = dir / "room.json";
    const std::string original = kKrn160.dump();
    WriteText(path, original);
    platform::InodeLock restartLock;
    std::error_code ec;
    if (std::string(end) == "steps") {
      ASSERT_EQ(platform::TakeInodeLock(path, Clock::now(), restartLock, ec),
                platform::AdvisoryLockResult::kHeld);
    }
    ChildProcess restarting;
    ASSERT_TRUE(StartMockFileChild(restarting, "restarting", {path.string(), end}));
    ASSERT_TRUE(restarting.WaitForLine("restarting", 60s));
    ASSERT_TRUE(restarting.Wait(30s));
    EXPECT_EQ(restarting.exitStatus().code, 0);
    EXPECT_EQ(ReadText(path), original);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"room.json"});
  }
}

// A process that ends by exit() during a save lets the save end first: the
// value is kept, and nothing is left beside the file. A bracket that one of
// its threads begins after that takes no lock of the file.
TEST(MockFileAcrossProcesses, AProcessThatExitsDuringASaveKeepsItAndLeavesNothingBeside) {
  for (const char* how : {"one", "many"}) {
    SCOPED_TRACE(how);
    TempDir dir;
    const fs::path path = dir / "room.json";
    WriteText(path, kKrn160.dump());
    ChildProcess saving;
    ASSERT_TRUE(StartMockFileChild(saving, "saving", {path.string(), how}));
    ASSERT_TRUE(saving.WaitForLine("saving", 60s));
    ASSERT_TRUE(saving.Wait(60s));
    EXPECT_EQ(saving.exitStatus().code, 0);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"room.json"});
    const json saved = ReadJsonFile(path);
    if (std::string(how) == "one") {
      EXPECT_EQ(saved["state"]["speakerVolume"], "42");
    } else {
      EXPECT_TRUE(saved["state"]["speakerVolume"].is_string()) << saved.dump();
    }
  }
}

// A process's end puts back only its own restarts: the exit of a child
// forked during one leaves it in its gap, and the exit of a child forked
// after one puts back the child's own restart. A restart that a thread
// begins once the end has put back the files does not go aside.
TEST(MockFileAcrossProcesses, AnExitPutsBackOnlyItsOwnRestartsAndLetsNoneBeginLater) {
  struct Case {
    const char* end;
    const char* failed;  // what the status 3 tells
  };
  const Case cases[] = {
      {"fork", "the forked child's exit put its parent's file back"},
      {"forked", "the forked child's exit left its own restart's file aside"},
      {"late", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end);
    TempDir dir;
    const fs::path path = dir / "room.json";
    const std::string original = kKrn160.dump();
    WriteText(path, original);
    ChildProcess restarting;
    ASSERT_TRUE(StartMockFileChild(restarting, "restarting", {path.string(), c.end}));
    ASSERT_TRUE(restarting.WaitForLine("restarting", 60s));
    ASSERT_TRUE(restarting.Wait(30s));
    EXPECT_EQ(restarting.exitStatus().code, 0) << c.failed;
    EXPECT_EQ(ReadText(path), original);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"room.json"});
  }
}

// A child forked (without exec) while a thread of its parent begins or ends
// a restart ends by exit() at once: what its end looks at is never copied
// into it held by a thread it does not have.
TEST(MockFileAcrossProcesses, ChildrenForkedWhileAThreadRestartsEndByExit) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump());
  ChildProcess forking;
  ASSERT_TRUE(StartMockFileChild(forking, "restarting", {path.string(), "forks"}));
  std::string line;
  ASSERT_TRUE(forking.WaitForLine("ended", 300s, &line));
  EXPECT_EQ(line, "ended 150") << "a child that had not ended within 10 s of its own was killed";
  EXPECT_TRUE(forking.Wait(30s));
}

// A child forked (without exec) while another thread holds the lock of what
// the end of the process looks at, until the fork has begun: the fork waits
// for it, so the child's end finds it free and the child ends by exit() at
// once.
TEST(MockFileAcrossProcesses, AChildForkedWhileTheEndsLockIsHeldEndsByExit) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump());
  ChildProcess forking;
  ASSERT_TRUE(StartMockFileChild(forking, "fork-held", {path.string()}));
  std::string line;
  ASSERT_TRUE(forking.WaitForLine("child", 60s, &line));
  EXPECT_EQ(line, "child ended") << "the child had not ended within 10 s of its own";
  EXPECT_TRUE(forking.Wait(30s));
}

// The end of a process by exit() waits only for what is under way, and
// only as long as it is: the end of each case below takes milliseconds, and
// none of its waits runs out its bound (2 s for a restart's first steps,
// 10 s for the brackets), on a busy machine too (a second). A thread that
// saves on and on, always in a bracket, is stopped at its next one, also
// where Node.js's "exit" began the end and let brackets begin until exit().
TEST(MockFileAcrossProcesses, TheEndWaitsOnlyForWhatIsUnderWay) {
  struct Case {
    const char* what;
    const char* failed;  // what a slow end tells
  };
  const Case cases[] = {
      {"saved", "a save made on a thread that has ended still counts"},
      {"saving", "the end waited on after the save under way ended"},
      {"saving on", "the end let new saves begin after exit() stopped admitting them"},
      {"waiting", "an open waiting for another process's bracket held the end, or still counts"},
      {"restarted", "the end waited for first steps that had ended"},
      {"restarting", "a restart held up in its first steps went on waiting once it was ended"},
      {"forked", "a forked child's end waited for its parent's bracket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "room.json";
    WriteText(path, kKrn160.dump());
    // The second file of the case that saves on.
    WriteText(dir / "hall.json", kKrn160.dump());
    ChildProcess holder;
    platform::InodeLock restartLock;
    std::error_code ec;
    if (std::string(c.what) == "waiting") {
      ASSERT_TRUE(StartMockFileChild(holder, "holder", {path.string()}));
      ASSERT_TRUE(holder.WaitForLine("holding", 60s));
    }
    if (std::string(c.what) == "restarting") {
      ASSERT_EQ(platform::TakeInodeLock(path, Clock::now(), restartLock, ec),
                platform::AdvisoryLockResult::kHeld);
    }
    ChildProcess ending;
    ASSERT_TRUE(StartMockFileChild(ending, "end-times", {path.string(), c.what}));
    std::string line;
    ASSERT_TRUE(ending.WaitForLine("ended", 60s, &line));
    ASSERT_TRUE(ending.Wait(30s));
    EXPECT_EQ(ending.exitStatus().code, 0);
    long took = -1;
    int begun = 0;
    int ranOut = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "ended %ld %d %d", &took, &begun, &ranOut), 3) << line;
    EXPECT_EQ(begun, 1);
    EXPECT_EQ(ranOut, 0) << c.failed;
    EXPECT_LT(took, 1000) << c.failed;
    restartLock.Release();
    if (holder.Running()) holder.Stop();
    if (std::string(c.what) == "saving") {
      EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], "42");
    }
    // The holder's lock file is its own (it was killed in its bracket).
    std::set<std::string> names = Names(dir.path());
    names.erase(".room.json.lock");
    EXPECT_EQ(names, (std::set<std::string>{"room.json", "hall.json"}));
  }
}

// The end of a process that lets brackets begin until its deadline (as
// Node.js's "exit" begins it: the device calls in flight or queued before
// it still run): a save begun once the end began waits for another
// process's lock and is kept once that lock is let go of. With the lock
// held for good, an open waiting since before the end (its own bound 10 s)
// and one begun once it began both end at the end's deadline (300 ms; a
// second on a busy machine), and one begun after it is refused at once.
TEST(MockFileAcrossProcesses, AnEndThatAdmitsBracketsUntilItsDeadlineSavesWhatItCanAndKeepsItsDeadline) {
  for (const std::string what : {"let go", "held"}) {
    SCOPED_TRACE(what);
    TempDir dir;
    const fs::path path = dir / "room.json";
    WriteText(path, kKrn160.dump());
    ChildProcess holder;
    ASSERT_TRUE(StartMockFileChild(holder, "holder", {path.string()}));
    ASSERT_TRUE(holder.WaitForLine("holding", 60s));
    ChildProcess ending;
    ASSERT_TRUE(StartMockFileChild(ending, "end-admits", {path.string(), what}));
    if (what == "let go") {
      ASSERT_TRUE(ending.WaitForLine("waiting", 60s));
      holder.Stop();
      ASSERT_TRUE(ending.Wait(30s));
      EXPECT_EQ(ending.exitStatus().code, 0) << "the save begun once the end began was not kept";
      EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], "43");
    } else {
      std::string line;
      ASSERT_TRUE(ending.WaitForLine("ended", 60s, &line));
      ASSERT_TRUE(ending.Wait(30s));
      holder.Stop();
      int opened = -1;
      long before = -1;
      long after = -1;
      long late = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "ended %d %ld %ld %ld", &opened, &before, &after, &late), 4)
          << line;
      EXPECT_EQ(opened, 0);
      EXPECT_GE(before, 250) << "a wait under way gave up as the end began";
      EXPECT_LT(before, 1300) << "a wait under way went on past the end's deadline";
      EXPECT_GE(after, 250) << "a bracket begun once the end began did not wait";
      EXPECT_LT(after, 1300) << "a wait went on past the end's deadline";
      EXPECT_LT(late, 1000) << "an open after the end's deadline waited";
    }
  }
}

// With tracing on, a thread saves a mock file again and again while the
// main thread ends the process by exit(): the brackets the end refuses
// trace why on an agent that is still there, and nothing that thread uses
// is freed (a sanitizer's report would end the process with a failure).
TEST(MockFileAcrossProcesses, AProcessThatExitsWhileAThreadSavesWithTracingOnTouchesNothingFreed) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const fs::path path = dir / "room.json";
    WriteText(path, kKrn160.dump());
    ChildProcess saving;
    ASSERT_TRUE(StartMockFileChild(saving, "tracing-saves", {path.string()}));
    ASSERT_TRUE(saving.Wait(60s));
    EXPECT_TRUE(saving.exitStatus().exited);
    EXPECT_EQ(saving.exitStatus().code, 0);
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{"room.json"});
  }
}

// A child forked (without exec) during a restart's gap keeps no lock of the
// file: once the restart is over, the next restart of the file goes aside
// at once, while the child still lives.
TEST(MockFileAcrossProcesses, AChildForkedDuringARestartKeepsNoLockOfItsFile) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump());
  int gate[2] = {-1, -1};
  ASSERT_EQ(::pipe(gate), 0);
  pid_t child = -1;
  FacadeOn(path, {5000ms,
                  [&gate, &child](std::chrono::milliseconds) {
                    child = ::fork();
                    if (child != 0) return;
                    // Lives until the test closes its end of the pipe.
                    ::close(gate[1]);
                    char end = 0;
                    (void)::read(gate[0], &end, 1);
                    ::_exit(0);
                  }})
      ->Reboot();
  bool gap = false;
  FacadeOn(path, {5000ms, [&gap](std::chrono::milliseconds) { gap = true; }})->Reboot();
  ::close(gate[1]);
  ::close(gate[0]);
  ASSERT_GT(child, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(gap) << "the next restart went aside";
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"room.json"});
}

// A child forked (without exec) while its parent restarts a file, or holds
// a bracket on it, keeps none of its parent's locks once it has run its fork
// handlers (it says so): once the parent is killed, a monitor puts the
// restart's copy back, and another process's bracket opens, while the child
// still lives.
TEST(MockFileAcrossProcesses, AChildOfAKilledProcessKeepsNoneOfItsLocks) {
  for (const std::string role : {"restarting", "holder"}) {
    SCOPED_TRACE(role);
    TempDir dir;
    const fs::path path = dir / "room.json";
    const std::string original = kKrn160.dump();
    WriteText(path, original);
    ChildProcess parent;
    ASSERT_TRUE(StartMockFileChild(parent, role, {path.string(), "child"}));
    std::string line;
    ASSERT_TRUE(parent.WaitForLine(role == "holder" ? "holding " : "child ", 60s, &line));
    const pid_t child = static_cast<pid_t>(std::atoi(line.substr(line.find(' ') + 1).c_str()));
    ASSERT_GT(child, 0);
    ::kill(static_cast<pid_t>(parent.pid()), SIGKILL);
    ASSERT_TRUE(parent.Wait(10s));
    if (role == "restarting") {
      EXPECT_EQ(MonitorFinds(dir.path()), std::set<std::string>{"room.json"});
      EXPECT_EQ(ReadText(path), original);
    } else {
      const auto facade = FacadeOn(path);
      EXPECT_TRUE(facade->Open());
      facade->Close(false);
    }
    EXPECT_EQ(::kill(child, 0), 0) << "the child has lived throughout";
    ::kill(child, SIGKILL);
  }
}

// A mock file that is a symbolic link restarts by setting the link aside;
// its restart lock is the lock of the file the link names. A save that
// replaces that file during the gap leaves the link's copy unlocked, so a
// monitor's walk puts the link back early (the restart's own put-back then
// finds nothing to put back): the device is back early, and nothing is
// lost.
TEST(MockFileAcrossProcesses, ALinkedFileWhoseTargetIsReplacedInARestartComesBackEarlyAndLosesNothing) {
  TempDir dir;
  TempDir data;  // not watched
  const fs::path target = data / "real.json";
  const fs::path path = dir / "room.json";
  WriteText(target, kKrn160.dump());
  fs::create_symlink(target, path);
  json saved = kKrn160;
  saved["state"]["speakerVolume"] = "42";
  std::set<std::string> foundInGap;
  FacadeOn(path, {5000ms,
                  [&](std::chrono::milliseconds) {
                    // Another process's save of the file the link names.
                    const auto other = FacadeOn(target);
                    ASSERT_TRUE(other->Open());
                    EXPECT_TRUE(other->SetString({"state", "speakerVolume"}, "42"));
                    EXPECT_TRUE(other->Close(true));
                    foundInGap = MonitorFinds(dir.path());
                  }})
      ->Reboot();
  EXPECT_EQ(foundInGap, std::set<std::string>{"room.json"});
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(ReadJsonFile(path), saved);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"room.json"});
  EXPECT_EQ(Names(data.path()), std::set<std::string>{"real.json"});
}

// A name of 255 bytes (not UTF-8 in its middle), too long for the name of
// its restart copy to hold it.
const std::string kLongName = std::string(120, 'l') + "\xFF" + std::string(129, 'l') + ".json";

// The record of the file's name beside the restart copy of the file at
// `path`, whose name is shortened.
fs::path RecordOf(const fs::path& path) {
  fs::path record = File::RebootingPath(path);
  record += ".name";
  return record;
}

// The copy of a file whose restart copy's name is shortened is put back by
// the next monitor once its process is gone, even killed, under the name
// that the record beside it tells, and nothing is left beside the file. A
// record that names any other file is refused: the copy and the record stay,
// and a trace line says why.
TEST(MockFileAcrossProcesses, ALongNamedFilesRestartCopyIsPutBackUnderTheNameItsRecordTells) {
  TempDir dir;
  const fs::path path = dir / kLongName;
  const fs::path aside = File::RebootingPath(path);
  const fs::path record = RecordOf(path);
  ASSERT_NE(aside.filename().string(), "." + kLongName + ".rebooting");
  const std::string original = kKrn160.dump();
  WriteText(path, original);
  ChildProcess restarting;
  ASSERT_TRUE(StartMockFileChild(restarting, "restarting", {path.string(), "wait"}));
  ASSERT_TRUE(restarting.WaitForLine("restarting", 60s));
  const std::set<std::string> copyAndRecord{aside.filename().string(), record.filename().string()};
  EXPECT_EQ(MonitorFinds(dir.path()), std::set<std::string>{});
  EXPECT_EQ(Names(dir.path()), copyAndRecord);
  EXPECT_EQ(ReadText(record), kLongName);

  ::kill(static_cast<pid_t>(restarting.pid()), SIGKILL);
  ASSERT_TRUE(restarting.Wait(10s));
  EXPECT_EQ(MonitorFinds(dir.path()), std::set<std::string>{kLongName});
  EXPECT_EQ(ReadText(path), original);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{kLongName});

  const std::string forged[] = {"room.json", std::string(250, 'o') + ".json", "../" + kLongName,
                                kLongName.substr(0, kLongName.size() - 5), ""};
  for (const std::string& named : forged) {
    SCOPED_TRACE(named);
    TraceCapture traces;
    fs::rename(path, aside);
    WriteText(record, named);
    EXPECT_EQ(MonitorFinds(dir.path()), std::set<std::string>{});
    EXPECT_EQ(Names(dir.path()), copyAndRecord);
    EXPECT_TRUE(traces.Contains("is left as it is")) << traces.Text();
    fs::remove(record);
    fs::rename(aside, path);
  }
}

// A long-named file of user 1000 shared through its group (0660, group 100,
// in a directory of that group) whose restart, begun by root, a kill cut
// short: the monitor of another member of the group reads the record of
// the file's name (it has the file's owner, group and permissions) and puts
// the file back.
TEST(MockFileAcrossProcesses, AGroupMembersMonitorPutsBackALongNamedFileLeftByRootsRestart) {
  ASSERT_TRUE(CanActAsOtherUsers()) << kOtherUsersNeeded;
  constexpr gid_t kShared = 100;
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 0, kShared), 0);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_all);
  const fs::path path = dir / kLongName;
  const std::string original = kKrn160.dump();
  WriteText(path, original);
  ASSERT_EQ(::chown(path.c_str(), 1000, kShared), 0);
  fs::permissions(
      path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  ChildProcess restarting;
  ASSERT_TRUE(StartMockFileChild(restarting, "restarting", {path.string(), "wait"}));
  ASSERT_TRUE(restarting.WaitForLine("restarting", 60s));
  ::kill(static_cast<pid_t>(restarting.pid()), SIGKILL);
  ASSERT_TRUE(restarting.Wait(10s));

  ChildProcess monitor;
  ASSERT_TRUE(StartMockFileChild(monitor, "user-monitor",
                                 {"1001", "1001", std::to_string(kShared), dir.path().string()}));
  std::string line;
  ASSERT_TRUE(monitor.WaitForLine("found", 60s, &line));
  EXPECT_EQ(line, "found 1");
  EXPECT_TRUE(monitor.Wait(10s));
  EXPECT_EQ(ReadText(path), original);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{kLongName});
}

// A record of a file's name that no copy stands beside is removed by the
// next monitor's walk, unless a restart of the file is between its steps
// (it holds the file's lock); one that does not read as a record only once
// it is a minute old.
TEST(MockFileAcrossProcesses, AMonitorRemovesTheRecordsThatNoCopyNeeds) {
  struct Case {
    const char* name;
    bool told;    // the record holds the file's name
    bool file;    // the file stands at its name
    bool locked;  // a restart of the file holds its lock
    bool old;     // the record was written two minutes ago
    bool kept;
  };
  const Case cases[] = {
      {"the file there", true, true, false, false, false},
      {"no file", true, false, false, false, false},
      {"a restart between its steps", true, true, true, false, true},
      {"not a record, new", false, true, false, false, true},
      {"not a record, old", false, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / kLongName;
    const fs::path record = RecordOf(path);
    if (c.file) WriteText(path, kKrn160.dump());
    WriteText(record, c.told ? kLongName : "");
    if (c.old) fs::last_write_time(record, fs::file_time_type::clock::now() - 2min);
    platform::InodeLock lock;
    std::error_code ec;
    if (c.locked) {
      ASSERT_EQ(platform::TakeInodeLock(path, Clock::now(), lock, ec), platform::AdvisoryLockResult::kHeld);
    }
    (void)MonitorFinds(dir.path());
    EXPECT_EQ(fs::exists(record), c.kept);
  }
}

// The inode number of the file at `path`.
std::uint64_t FileNumber(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return static_cast<std::uint64_t>(status.st_ino);
}

// ".<number>.<size>.<written>" of the file at `path`: how a save names the
// version of the file it read.
std::string VersionInName(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  const auto written = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                       static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
  return "." + std::to_string(status.st_ino) + "." + std::to_string(status.st_size) + "." +
         std::to_string(written);
}

TEST(MockFileAcrossProcesses, ASaveRemovesWhatAKilledSaveLeftAndNothingElse) {
  TempDir dir;
  TraceCapture traces;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump());
  const std::string guid = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  const auto named = [&guid](char first, const std::string& numbers) {
    return ".room.json." + std::string(1, first) + guid.substr(1) + numbers + ".tmp";
  };
  const std::string leftover = named('0', "");
  WriteText(dir / leftover, "{\"half\":");
  // A text about to be exchanged with the file, still under its own number.
  WriteText(dir / "text", "{\"half\":");
  const std::string text = named('1', "." + std::to_string(FileNumber(dir / "text")) + ".1.2.3");
  fs::rename(dir / "text", dir / text);
  // The file a save read, as it read it, which the exchange took away.
  WriteText(dir / "read", kKrn160.dump());
  const std::string read = named('2', ".1" + VersionInName(dir / "read"));
  fs::rename(dir / "read", dir / read);
  // What an exchange took away that is no longer as the save read it (its
  // user wrote it anew in place, or made it read-only), or any other file:
  // kept.
  WriteText(dir / "rewritten", kKrn160.dump());
  const std::string rewritten = named('3', ".1" + VersionInName(dir / "rewritten"));
  WriteText(dir / "rewritten", "mine");
  fs::rename(dir / "rewritten", dir / rewritten);
  WriteText(dir / "readOnly", kKrn160.dump());
  const std::string readOnly = named('4', ".1" + VersionInName(dir / "readOnly"));
  fs::permissions(dir / "readOnly", fs::perms::owner_read);
  fs::rename(dir / "readOnly", dir / readOnly);
  const std::string another = named('5', ".1.2.3.4");
  const std::set<std::string> users = {rewritten, readOnly, another};
  std::set<std::string> kept = {
      ".room.json.0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0.tmp",  // not how the kit names them
      ".room.json." + guid.substr(1) + ".tmp",                // a digit short
      ".room.json." + guid + ".tmp.bak",
      ".room.json.{" + guid + "}.tmp",
      "room.json." + guid + ".tmp",    // not hidden
      ".other.json." + guid + ".tmp",  // another file's
      ".room.json.rebooting",
      named('6', ".12a.1.2.3"),  // no number
      named('7', ".1.2.3"),      // a number short
      another,
  };
  for (const std::string& name : kept) WriteText(dir / name, "x");
  fs::create_directory(dir / (".room.json." + guid.substr(0, 35) + "e.tmp"));  // the form, but a directory
  std::set<std::string> after = kept;
  after.insert(".room.json." + guid.substr(0, 35) + "e.tmp");
  after.insert("room.json");
  after.insert(users.begin(), users.end());

  // A bracket that saves nothing removes nothing.
  const auto facade = FacadeOn(path);
  ASSERT_TRUE(facade->Open());
  EXPECT_TRUE(facade->Close(false));
  EXPECT_TRUE(fs::exists(dir / leftover));
  EXPECT_TRUE(fs::exists(dir / text));
  EXPECT_TRUE(fs::exists(dir / read));

  ASSERT_TRUE(facade->Open());
  EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, "42"));
  EXPECT_TRUE(facade->Close(true));
  EXPECT_EQ(Names(dir.path()), after);
  // Each file kept that a save may have taken away is named in a trace.
  for (const std::string& name : users) EXPECT_TRUE(traces.Contains(name)) << name;
  EXPECT_EQ(ReadText(dir / rewritten), "mine");
}

// A save that took its user's file away and could not put it back (the
// put-back refused, or the process killed right after the exchange) leaves
// that file under its hidden name: later saves never remove it, nor bring
// it back in place of a file removed. A save killed right after its
// exchange of a file nobody touched leaves the file it replaced, which the
// next save removes.
TEST(MockFileAcrossProcesses, ASaveKeepsAUsersFileThatAFailedSaveLeftAndRemovesTheFileItReplaced) {
  json usersDocument = kKrn160;
  usersDocument["serialNumber"] = "MK000TEST000009";
  const std::string users = usersDocument.dump();
  const std::string original = kKrn160.dump();
  const auto killedInSave = [&users](const char* how) {
    return [&users, how](const fs::path& path) {
      ChildProcess saver;
      ASSERT_TRUE(StartMockFileChild(saver, "killed-in-save", {path.string(), how, users}));
      ASSERT_TRUE(saver.Wait(60s));
      EXPECT_EQ(saver.exitStatus().signal, SIGKILL);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& path)> failedSave;
    bool usersFile;  // what the exchange took away is the user's; else the file read
  };
  const Case cases[] = {
      {"the put-back refused",
       [&users](const fs::path& path) {
         const auto facade = FacadeOn(path);
         ASSERT_TRUE(facade->Open());
         EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, "77"));
         std::optional<ExchangeRefusal> refused;
         const BeforeExchange user([&] {
           fs::remove(path);
           WriteText(path, users);
         });
         const AfterExchange ioError([&] { refused.emplace(EIO); });
         EXPECT_FALSE(facade->Close(true));
         EXPECT_TRUE(ioError.Ran());
         EXPECT_EQ(refused->Refused(), 1);
       },
       true},
      {"killed after the exchange, the file written anew", killedInSave("anew"), true},
      {"killed after the exchange, the file written over in place", killedInSave("in-place"), true},
      {"killed after the exchange", killedInSave("none"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TraceCapture traces;
    const fs::path path = dir / "room.json";
    WriteText(path, original);
    c.failedSave(path);
    // The save's text stands at the path, what it took away beside it (and
    // the lock file of a process killed holding it).
    EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], "77");
    const auto leftovers = [&dir] {
      std::set<std::string> names;
      for (const std::string& name : Names(dir.path())) {
        if (fs::path(name).extension() == ".tmp") names.insert(name);
      }
      return names;
    };
    ASSERT_EQ(leftovers().size(), 1u);
    const std::string left = *leftovers().begin();
    EXPECT_EQ(ReadText(dir / left), c.usersFile ? users : original);

    const auto facade = FacadeOn(path);
    ASSERT_TRUE(facade->Open());
    EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, "78"));
    EXPECT_TRUE(facade->Close(true));
    const std::set<std::string> kept = c.usersFile ? std::set<std::string>{left} : std::set<std::string>{};
    EXPECT_EQ(leftovers(), kept);
    EXPECT_EQ(traces.Contains(left), c.usersFile) << traces.Text();

    // The file removed during the next exchange stays removed; the save
    // fails.
    ASSERT_TRUE(facade->Open());
    EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, "79"));
    fs::remove(path);
    EXPECT_FALSE(facade->Close(true));
    EXPECT_EQ(Names(dir.path()), kept);
    if (c.usersFile) {
      EXPECT_EQ(ReadText(dir / left), users);
    }
  }
}

TEST(MockFileAcrossProcesses, WithoutTheLockReadsWorkAndSavesWorkAsTheyWould) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;
    bool saves;
  };
  const Case cases[] = {
      // The lock file cannot be made: nor can the save's temporary file.
      {"directory not writable",
       [](const fs::path& dir) { fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec); },
       false},
      // Another user's lock file that this one may not open.
      {"lock file not readable",
       [](const fs::path& dir) {
         WriteText(dir / ".room.json.lock", "");
         fs::permissions(dir / ".room.json.lock", fs::perms::none);
       },
       true},
  };
  // What a killed save left is not removed without the lock: another
  // process may be saving.
  const std::string leftover = ".room.json.0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0.tmp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TraceCapture traces;
    const fs::path path = dir / "room.json";
    WriteText(path, kKrn160.dump());
    WriteText(dir / leftover, "x");
    c.make(dir.path());
    const auto facade = FacadeOn(path);
    {
      WithoutAccessOverride unprivileged;  // root too meets the permissions
      ASSERT_TRUE(facade->Open());
      EXPECT_EQ(facade->GetString({"state", "speakerVolume"}), "10");
      EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, "42"));
      EXPECT_EQ(facade->Close(true), c.saves);
    }
    EXPECT_TRUE(traces.Contains("used without the lock among processes")) << traces.Text();
    EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], c.saves ? "42" : "10");
    EXPECT_TRUE(fs::exists(dir / leftover));
    EXPECT_EQ(fs::exists(dir / ".room.json.lock"), c.saves);
  }
}

// The lock files below `dir`, by their path from it.
std::set<std::string> LockFiles(const fs::path& dir) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() == ".lock") found.insert(fs::relative(entry.path(), dir).string());
  }
  return found;
}

// Where a bracket's lock goes: beside the mock file, or beside the file a
// symbolic link names, whatever its name, so that a facade on the link and
// one on that file share it. A file whose name is no mock file's gets it
// once a mock document has been read there: one that holds none (a link to
// a notes.txt) gets no lock file, nor waits for another holder's. Every
// lock file goes with its bracket.
TEST(MockFileAcrossProcesses, TheLockGoesBesideTheFileALinkNamesAndOnlyForAMockDocument) {
  struct Case {
    const char* name;
    const char* link;  // what room.json names; empty: room.json is the file
    const char* file;  // the file at the end, from the directory
    const char* lock;  // the lock file while a bracket is open
  };
  const Case cases[] = {
      {"a mock file", "", "room.json", ".room.json.lock"},
      {"a link to a mock file elsewhere", "data/real.json", "data/real.json", "data/.real.json.lock"},
      {"a link to a link", "data/link.json", "data/real.json", "data/.real.json.lock"},
      {"a link to a mock document of another name", "data/room.mock", "data/room.mock",
       "data/.room.mock.lock"},
      {"a link to a notes.txt holding a mock document", "data/notes.txt", "data/notes.txt",
       "data/.notes.txt.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directory(dir / "data");
    const fs::path path = dir / "room.json";
    const std::string link = c.link;
    WriteText(dir / c.file, kKrn160.dump());
    if (link == "data/link.json") fs::create_symlink("real.json", dir / link);
    if (!link.empty()) fs::create_symlink(link, path);

    const auto facade = FacadeOn(path);
    ASSERT_TRUE(facade->Open());
    EXPECT_EQ(LockFiles(dir.path()), std::set<std::string>{c.lock});
    // The same lock as a bracket on the file itself.
    platform::AdvisoryLock other;
    std::string error;
    EXPECT_EQ(network::transport::FileChannel(dir / c.file).LockAcrossProcesses(Clock::now(), other, error),
              platform::AdvisoryLockResult::kBusy);
    EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, "42"));
    EXPECT_TRUE(facade->Close(true));
    EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], "42");
    EXPECT_TRUE(fs::is_symlink(path) != link.empty());
    EXPECT_EQ(LockFiles(dir.path()), std::set<std::string>{});
  }

  // A link to a notes.txt that holds no mock document, whose lock another
  // holds: the open fails at once, as its text tells, and makes nothing.
  TempDir dir;
  TraceCapture traces;
  WriteText(dir / "notes.txt", "milk, eggs");
  fs::create_symlink("notes.txt", dir / "room.json");
  platform::AdvisoryLock other;
  std::string error;
  ASSERT_EQ(
      network::transport::FileChannel(dir / "notes.txt").LockAcrossProcesses(Clock::now(), other, error),
      platform::AdvisoryLockResult::kHeld);
  const auto started = Clock::now();
  EXPECT_FALSE(FacadeOn(dir / "room.json")->Open());
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(traces.Contains("another exchange holds it")) << traces.Text();
  other.Release();
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"notes.txt", "room.json"}));
}

// A file whose name is no mock file's (one a link names) is read once before
// its lock among processes is taken, and again once it holds the lock: the
// exchange takes the text that is there then (another process may have
// saved just before it let go of the lock), not the one read before.
TEST(MockFileAcrossProcesses, AFileOfAnotherNameIsReadAgainOnceTheLockIsHeld) {
  TempDir dir;
  fs::create_directory(dir / "data");
  const fs::path target = dir / "data" / "room.mock";
  WriteText(target, kKrn160.dump());
  fs::create_symlink("data/room.mock", dir / "room.json");
  json saved = kKrn160;
  saved["state"]["speakerVolume"] = "77";
  const auto facade = FacadeOn(dir / "room.json");
  {
    FileReads reads(target);
    reads.BeforeReading(2, [&] { WriteText(target, saved.dump()); });
    ASSERT_TRUE(facade->Open());
  }
  EXPECT_EQ(facade->GetString({"state", "speakerVolume"}), "77");
  EXPECT_TRUE(facade->Close(false));
}

// A 0660 file of user 1000 and group 100, in a directory of that group,
// used by two members of the group (1000 and 1001, each with a primary group
// of its own) and by root: every save keeps the group and the permissions,
// and the owner where the saver may give it (root), so each member can open
// and save it after any save.
TEST(MockFileAcrossProcesses, TwoUsersSharingAFileThroughItsGroupBothKeepUsingIt) {
  ASSERT_TRUE(CanActAsOtherUsers()) << kOtherUsersNeeded;
  constexpr gid_t kShared = 100;
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 0, kShared), 0);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_all);
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump());
  ASSERT_EQ(::chown(path.c_str(), 1000, kShared), 0);
  fs::permissions(
      path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  struct Save {
    uid_t user;   // 0: root, in this process
    uid_t owner;  // the file's afterwards
  };
  const Save saves[] = {{1000, 1000}, {1001, 1001}, {1000, 1000}, {0, 1000}, {1001, 1001}, {1000, 1000}};
  int value = 0;
  for (const Save& save : saves) {
    SCOPED_TRACE("user " + std::to_string(save.user) + ", save " + std::to_string(value + 1));
    const std::string text = std::to_string(++value);
    if (save.user == 0) {
      const auto facade = FacadeOn(path);
      ASSERT_TRUE(facade->Open());
      EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, text));
      EXPECT_TRUE(facade->Close(true));
    } else {
      ChildProcess child;
      const std::string user = std::to_string(save.user);
      ASSERT_TRUE(StartMockFileChild(
          child, "user-set", {user, user, std::to_string(kShared), path.string(), "speakerVolume", text}));
      std::string line;
      EXPECT_TRUE(child.WaitForLine("saved", 60s, &line));
      EXPECT_EQ(line, "saved 1");
      EXPECT_TRUE(child.Wait(10s));
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, save.owner);
    EXPECT_EQ(after.st_gid, kShared);
    EXPECT_EQ(after.st_mode & 07777, 0660u);
    EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], text);
  }
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"room.json"}));
}

// A 0600 file of user 1000 in a 0755 directory, holding a secret: while its
// owner saves it, another user who opens every entry of the directory never
// opens a save's text (the owner saves until that user has come upon a few),
// and the text of a save killed as it writes stays readable by its owner
// alone until the next save removes it.
TEST(MockFileAcrossProcesses, SavesOfAPrivateFileShowItsTextToNoOtherUser) {
  ASSERT_TRUE(CanActAsOtherUsers()) << kOtherUsersNeeded;
  constexpr uid_t kOwner = 1000;
  constexpr uid_t kOther = 65534;
  TempDir dir;
  TempDir meeting;
  ASSERT_EQ(::chown(dir.path().c_str(), kOwner, kOwner), 0);
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(meeting.path(), fs::perms::all);
  const std::string secret = "access-key-7c1e5f0a";
  json document = kKrn160;
  document["accessKey"] = secret;
  document["padding"] = std::string(1 << 20, 'x');  // a save takes a while to write
  const fs::path path = dir / "room.json";
  WriteText(path, document.dump(2));
  ASSERT_EQ(::chown(path.c_str(), kOwner, kOwner), 0);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

  // The reader looks at the texts of several saves: one may be caught as it
  // takes the file's place, when it already has the file's permissions, or
  // under the name of the old text it has taken away.
  constexpr int kLooks = 10;
  ChildProcess reader;
  ChildProcess owner;
  ASSERT_TRUE(StartMockFileChild(reader, "reader",
                                 {std::to_string(kOther), dir.path().string(), secret,
                                  meeting.path().string(), std::to_string(kLooks)}));
  // 20 saves, and more until the reader has looked at that many (two
  // minutes at most): a busy machine may not run the reader during the 20.
  ASSERT_TRUE(StartMockFileChild(owner, "user-sets",
                                 {std::to_string(kOwner), path.string(), "speakerVolume", "20", "0",
                                  meeting.path().string(), "until-looked"}));
  std::string line;
  ASSERT_TRUE(owner.WaitForLine("saved", 300s, &line));
  int saved = -1;
  int saves = -1;
  ASSERT_EQ(std::sscanf(line.c_str(), "saved %d of %d", &saved, &saves), 2) << line;
  EXPECT_EQ(saved, saves) << line;
  EXPECT_GE(saves, 20) << line;
  WriteText(dir / "stop", "");
  ASSERT_TRUE(reader.WaitForLine("read", 60s, &line));
  long secrets = -1;
  long opened = -1;
  long looked = -1;
  ASSERT_EQ(
      std::sscanf(line.c_str(), "read %ld secrets from %ld files opened, %ld", &secrets, &opened, &looked), 3)
      << line;
  EXPECT_EQ(secrets, 0) << line;
  EXPECT_EQ(opened, 0) << line;
  EXPECT_GE(looked, kLooks) << line << ": the reader did not look at " << kLooks << " saves' texts in "
                            << saves << " saves over two minutes";
  fs::remove(dir / "stop");

  // A save killed as it writes its text (a file size limit) leaves the text
  // for its owner alone.
  TempDir again;
  fs::permissions(again.path(), fs::perms::all);
  ChildProcess killed;
  ASSERT_TRUE(StartMockFileChild(killed, "user-sets",
                                 {std::to_string(kOwner), path.string(), "speakerVolume", "1",
                                  std::to_string(fs::file_size(path) / 2), again.path().string()}));
  WriteText(again / "reader", "");  // no reader this time
  ASSERT_TRUE(killed.Wait(60s));
  EXPECT_EQ(killed.exitStatus().signal, SIGXFSZ);
  std::set<std::string> left;  // beside the lock file the killed save held
  for (const std::string& name : Names(dir.path())) {
    if (fs::path(name).extension() == ".tmp") left.insert(name);
  }
  ASSERT_EQ(left.size(), 1u);
  struct stat text {};
  ASSERT_EQ(::stat((dir / *left.begin()).c_str(), &text), 0);
  EXPECT_EQ(text.st_uid, kOwner);
  EXPECT_EQ(text.st_mode & 07777, 0600u) << std::oct << (text.st_mode & 07777);
  ChildProcess next;
  ASSERT_TRUE(StartMockFileChild(
      next, "user-sets",
      {std::to_string(kOwner), path.string(), "speakerVolume", "1", "0", again.path().string()}));
  ASSERT_TRUE(next.WaitForLine("saved", 60s, &line));
  EXPECT_EQ(line, "saved 1 of 1");
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"room.json"}));
  EXPECT_EQ(ReadJsonFile(path)["accessKey"], secret);
}

}  // namespace
}  // namespace bexlon::testing
