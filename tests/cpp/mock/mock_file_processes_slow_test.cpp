// A mock file's bracket held by a live process, and a file's restart lock
// held by another: waited for no longer than the bound, in real time.
#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
}  // namespace bexlon::testing
