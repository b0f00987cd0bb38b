// A mock file's bracket held by a live process, and a file's restart lock
// held by another, are waited for no longer than the bound, and the end of
// a process gives up its waits at its deadline: in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "MockConnectionSupport.h"
#include "MockFileChildren.h"
#include "MockFileSupport.h"

namespace bexlon::testing {
namespace {

using platform::process::ChildProcess;
using protocol::channel::File;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(MockFileAcrossProcesses, ABracketHeldByAnotherProcessIsWaitedForNoLongerThanTheBound) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, R"({"type": "krn160", "state": {"speakerVolume": "10"}})");
  ChildProcess holder;
  ASSERT_TRUE(StartMockFileChild(holder, "holder", {path.string()}));
  ASSERT_TRUE(holder.WaitForLine("holding", 60s));

  const auto facade = FacadeOn(path);
  auto started = Clock::now();
  EXPECT_FALSE(facade->Open());
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, File::kFileLockWait);
  EXPECT_LT(waited, File::kFileLockWait + 5s);

  // The failed Open kept nothing: once the holder is gone the file opens at
  // once, in this process too.
  holder.Stop();
  started = Clock::now();
  EXPECT_TRUE(FacadeOn(path)->Open());
  EXPECT_LT(Clock::now() - started, File::kFileLockWait / 2);  // not at the bound
}

// A restart of a file whose restart lock another holder keeps for longer
// than the bound (another program's flock on the file, a child forked
// during an earlier restart that kept it) does not go aside without it:
// the file stays at its name, and a trace line says why.
TEST(MockFileAcrossProcesses, ARestartWhoseFileAnotherLocksPastTheBoundDoesNotGoAside) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, R"({"type": "krn160", "state": {"speakerVolume": "10"}})");
  platform::InodeLock other;
  std::error_code ec;
  ASSERT_EQ(platform::TakeInodeLock(path, Clock::now(), other, ec), platform::AdvisoryLockResult::kHeld);
  TraceCapture traces;
  bool gap = false;
  FacadeOn(path, {5000ms, [&gap](std::chrono::milliseconds) { gap = true; }})->Reboot();
  EXPECT_FALSE(gap);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"room.json"});
  EXPECT_TRUE(traces.Contains("another restart holds it")) << traces.Text();
}

// The end of a process gives up its waits at its deadline, whatever it
// waits for: the end of a program by exit() waits 10 s for a bracket that
// another thread holds for good, and the end that Node.js begins (here with
// a deadline of 300 ms) waits for three restarts held in their first steps
// (2 s at most for each) until its deadline only. Timed from the end's
// beginning to its last step, with room for a busy machine.
TEST(MockFileAcrossProcesses, TheEndGivesUpItsWaitsAtItsDeadline) {
  struct Case {
    const char* what;
    std::chrono::milliseconds deadline;
    const char* failed;  // what a late end tells
  };
  const Case cases[] = {
      {"held", File::kFileLockWait, "the end of exit() waited for a bracket past its bound"},
      {"steps", 300ms, "the end waited for the restarts' first steps past its deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = dir / "room.json";
    WriteText(path, R"({"type": "krn160", "state": {"speakerVolume": "10"}})");
    ChildProcess ending;
    ASSERT_TRUE(StartMockFileChild(ending, "end-times", {path.string(), c.what}));
    std::string line;
    ASSERT_TRUE(ending.WaitForLine("ended", 120s, &line));
    ASSERT_TRUE(ending.Wait(30s));
    EXPECT_EQ(ending.exitStatus().code, 0);
    long took = -1;
    int begun = 0;
    int ranOut = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "ended %ld %d %d", &took, &begun, &ranOut), 3) << line;
    EXPECT_EQ(begun, 1);
    EXPECT_GT(ranOut, 0) << "the end's waits ended before its deadline";
    EXPECT_GE(took, c.deadline.count());
    EXPECT_LT(took, (c.deadline + 5s).count()) << c.failed;
  }
}

}  // namespace
}  // namespace bexlon::testing
