// One mock file used by several processes: sets of two processes are all
// kept, and answered with their own values when both set one property, a
// holder killed in its bracket blocks no one, a save clears what a
// killed save left behind and nothing else, and a lock that cannot be had
// here leaves reads working.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "MockConnectionSupport.h"
#include "MockFileChildren.h"
#include "MockFileSupport.h"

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
  // The lock file stays beside the file; it is no ".json" file, so no
  // monitor takes it for a device.
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"room.json", ".room.json.lock"}));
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

TEST(MockFileAcrossProcesses, AHolderKilledInItsBracketBlocksNoOne) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump());
  ChildProcess holder;
  ASSERT_TRUE(StartMockFileChild(holder, "holder", {path.string()}));
  ASSERT_TRUE(holder.WaitForLine("holding", 60s));

  const pid_t pid = static_cast<pid_t>(holder.pid());
  std::thread killer([pid] {
    std::this_thread::sleep_for(300ms);
    ::kill(pid, SIGKILL);
  });
  const auto facade = FacadeOn(path);
  const auto started = Clock::now();
  const bool opened = facade->Open();
  const auto waited = Clock::now() - started;
  killer.join();
  ASSERT_TRUE(opened);
  EXPECT_GE(waited, 250ms) << "the other process's bracket was waited for";
  EXPECT_LT(waited, File::kFileLockWait / 2);
  EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, "42"));
  EXPECT_TRUE(facade->Close(true));
  EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], "42");
  EXPECT_TRUE(holder.Wait(10s));
  EXPECT_EQ(holder.exitStatus().signal, SIGKILL);
}

TEST(MockFileAcrossProcesses, ASaveRemovesWhatAKilledSaveLeftAndNothingElse) {
  TempDir dir;
  const fs::path path = dir / "room.json";
  WriteText(path, kKrn160.dump());
  const std::string guid = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  const std::string leftover = ".room.json." + guid + ".tmp";
  const std::set<std::string> kept = {
      ".room.json.0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0.tmp",  // not how the kit names them
      ".room.json." + guid.substr(1) + ".tmp",                // a digit short
      ".room.json." + guid + ".tmp.bak",
      ".room.json.{" + guid + "}.tmp",
      "room.json." + guid + ".tmp",    // not hidden
      ".other.json." + guid + ".tmp",  // another file's
      ".room.json.rebooting",
  };
  WriteText(dir / leftover, "{\"half\":");
  for (const std::string& name : kept) WriteText(dir / name, "x");
  fs::create_directory(dir / (".room.json." + guid.substr(0, 35) + "e.tmp"));  // the form, but a directory
  std::set<std::string> after = kept;
  after.insert(".room.json." + guid.substr(0, 35) + "e.tmp");
  after.insert("room.json");
  after.insert(".room.json.lock");

  // A bracket that saves nothing removes nothing.
  const auto facade = FacadeOn(path);
  ASSERT_TRUE(facade->Open());
  EXPECT_TRUE(facade->Close(false));
  EXPECT_TRUE(fs::exists(dir / leftover));

  ASSERT_TRUE(facade->Open());
  EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, "42"));
  EXPECT_TRUE(facade->Close(true));
  EXPECT_EQ(Names(dir.path()), after);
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

}  // namespace
}  // namespace bexlon::testing
