// Finding and stopping our own server process: only this user's processes
// running our server executable are found and killed, with the waits and
// lines of the kill; against a scripted process table and real processes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "BenchCapture.h"
#include "TempDir.h"
#include "mockbench/ScriptError.h"
#include "mockbench/ServerProcess.h"
#include "platform/process/ChildProcess.h"
#include "platform/process/Process.h"

namespace {

namespace mb = bexlon::mockbench;
namespace process = bexlon::platform::process;
using bexlon::test::BenchCapture;
using bexlon::test::TempDir;
using namespace std::chrono_literals;

// The tests run the find, kill and start checks for the mock server against a scripted process
// table, and then once against real child processes. The fixture ties two fakes together: each
// pause that the capture records ages the table, so a terminated process disappears after a set
// number of pauses. Expected pauses and printed lines therefore follow from each entry's
// countdown, and the table's list of accepted signals shows what was killed.
constexpr char kOurs[] = "/opt/bench/kelmock";
constexpr std::uint32_t kOurPid = 20;

// A process table whose processes die a given number of pauses after they
// were terminated (-1: never).
class ScriptedTable : public process::ProcessTable {
 public:
  struct Entry {
    std::string name;
    std::uint32_t user;
    std::string executable;
    // Terminate copies this into left; 1 means gone at the first pause after the signal.
    int diesAfterPauses = 1;
    bool signallable = true;
    int left = -1;  // pauses until gone, once terminated
    bool gone = false;
  };

  ScriptedTable() {
    const std::uint32_t me = process::CurrentUserId();
    // The id differs from ours whichever user runs the tests, so only the owner check can rule
    // this entry out.
    entries[10] = {"kelmock", me + 1, kOurs};             // another user's copy
    entries[11] = {"kelmock", me, "/tmp/other/kelmock"};  // same name, another program
    entries[12] = {"bash", me, "/bin/bash"};
  }

  void AddOurs(int diesAfterPauses, bool signallable = true) {
    entries[kOurPid] = {"kelmock", process::CurrentUserId(), kOurs, diesAfterPauses, signallable};
  }
  // Only a positive countdown moves, so entries not terminated, or set never to die, stay at -1. A
  // start of 4 goes 3, 2, 1, 0 and the process is gone on the fourth call.
  void Age() {
    for (auto& [pid, e] : entries)
      if (e.left > 0 && --e.left == 0) e.gone = true;
  }

  bool List(std::vector<process::ProcessEntry>& out) override {
    // The test comes before the decrement: 1 lets one listing succeed and fails the second, while
    // -1 only moves further from zero.
    if (listsBeforeFailure-- == 0) return false;
    out.clear();
    for (const auto& [pid, e] : entries)
      if (!e.gone) out.push_back({pid, e.name, e.user});
    return true;
  }
  std::string ExecutablePath(std::uint32_t pid) override {
    const auto it = entries.find(pid);
    return it != entries.end() && !it->second.gone ? it->second.executable : "";
  }
  bool IsRunning(std::uint32_t pid) override {
    const auto it = entries.find(pid);
    return it != entries.end() && !it->second.gone;
  }
  bool Terminate(std::uint32_t pid, process::Termination how) override {
    // An unknown pid throws here, so a kill aimed at a process outside the table cannot pass
    // unnoticed.
    auto& e = entries.at(pid);
    if (!e.signallable) return false;
    // Recorded after the signallable check, so a refused signal leaves the list empty.
    terminated.push_back({pid, how});
    if (e.diesAfterPauses >= 0) e.left = e.diesAfterPauses;
    return true;
  }

  std::map<std::uint32_t, Entry> entries;
  std::vector<std::pair<std::uint32_t, process::Termination>> terminated;
  int listsBeforeFailure = -1;  // -1: never fails
};

class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { process::SetProcessTableForTest(table_); }
  // The real-process test does not use this fixture and must not see the scripted table.
  void TearDown() override { process::SetProcessTableForTest(nullptr); }

  std::shared_ptr<ScriptedTable> table_ = std::make_shared<ScriptedTable>();
  // Declared after table_ because its callback uses the table; members are destroyed in reverse
  // order, so the table outlives the callback.
  BenchCapture capture_{[this] { table_->Age(); }};
};

TEST_F(ServerProcessTest, OnlyThisUsersProcessOfOurExecutableIsFound) {
  EXPECT_EQ(mb::FindMockServerProcess(kOurs), 0u) << "decoys only";
  table_->AddOurs(1);
  EXPECT_EQ(mb::FindMockServerProcess(kOurs), kOurPid);
  // An empty path matches nothing, even while our process is in the table.
  EXPECT_EQ(mb::FindMockServerProcess(""), 0u);
  EXPECT_TRUE(mb::IsOurServer(kOurPid, kOurs));
  EXPECT_FALSE(mb::IsOurServer(10, kOurs)) << "another user";
  EXPECT_FALSE(mb::IsOurServer(11, kOurs)) << "another executable";
}

TEST_F(ServerProcessTest, KillWaitsAndReportsAsTheProcessGoes) {
  const struct {
    const char* name;
    bool ours;
    int diesAfterPauses;
    bool signallable;
    int listsBeforeFailure;
    // The reported wait leaves out the first 100 ms pause: 4 pauses print 300 ms, 21 print 2000
    // ms, and a single pause prints nothing.
    std::string printed;
    std::size_t pauses;
    bool terminated;
  } cases[] = {
      {"nothing of ours runs", false, 0, true, -1, "", 0, false},
      {"gone after the first 100 ms", true, 1, true, -1, "", 1, true},
      {"gone after three further checks", true, 4, true, -1, "killed but waited: 300 ms\n", 4, true},
      {"survives every check", true, -1, true, -1,
       "kill didn't work. should throw?\nkilled but waited: 2000 ms\n", 21, true},
      {"may not be signalled", true, 1, false, -1, "", 0, false},
      {"the list cannot be walked", true, 1, true, 1, "kill didn't work. should throw? (Process32First)\n", 0,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *table_ = ScriptedTable();
    // The table was reassigned in place, so the pointer installed by SetUp stays valid and no
    // entry or recorded kill carries over from the previous case.
    if (c.ours) table_->AddOurs(c.diesAfterPauses, c.signallable);
    table_->listsBeforeFailure = c.listsBeforeFailure;
    capture_.Clear();
    mb::KillMockServerProcess(kOurs);
    EXPECT_EQ(capture_.printed(), c.printed);
    // Parentheses give c.pauses elements of value 100; braces would make a two-element list.
    EXPECT_EQ(capture_.pauses(), std::vector<long>(c.pauses, 100));
    if (c.terminated) {
      ASSERT_EQ(table_->terminated.size(), 1u);
      EXPECT_EQ(table_->terminated[0].first, kOurPid);
      EXPECT_EQ(table_->terminated[0].second, process::Termination::kForce);
    } else {
      EXPECT_TRUE(table_->terminated.empty());
    }
  }
}

TEST_F(ServerProcessTest, KillOfOneProcessTouchesOnlyOurServer) {
  mb::KillServerProcess(11, kOurs);
  mb::KillServerProcess(10, kOurs);
  EXPECT_TRUE(table_->terminated.empty());
  table_->AddOurs(1);
  mb::KillServerProcess(kOurPid, kOurs);
  ASSERT_EQ(table_->terminated.size(), 1u);
  // Only a pause can mark the entry as gone, so this also shows that the kill waited after its
  // signal.
  EXPECT_FALSE(table_->IsRunning(kOurPid));
}

TEST_F(ServerProcessTest, StartRefusesOrKillsARunningServer) {
  mb::EnsureNoServerRunning(kOurs, false);  // nothing of ours: no refusal

  table_->AddOurs(1);
  try {
    mb::EnsureNoServerRunning(kOurs, false);
    // Without this, a call that throws nothing would skip the checks in the handler and pass.
    ADD_FAILURE() << "no refusal";
  } catch (const mb::ScriptError& e) {
    EXPECT_EQ(e.kind(), mb::ScriptError::Kind::kTypeError);
    EXPECT_STREQ(
        e.what(),
        "An instance of the Bexlon Mock Server is already running: pid(20). It can be killed by passing "
        "the 'forceKill' argument as 'true'. This will affect any other process using that instance. "
        "Alternatively, if you know where the configuration file for that server instance is, then you "
        "can connect to that running instance using the connectToServer method.\n");
  }
  EXPECT_TRUE(table_->terminated.empty());

  capture_.Clear();
  mb::EnsureNoServerRunning(kOurs, true);
  // The 100 ms is the kill's own wait, as in the table of cases above; the start check adds the
  // 200 ms.
  EXPECT_EQ(capture_.pauses(), (std::vector<long>{100, 200}));
  EXPECT_FALSE(table_->IsRunning(kOurPid));

  // This overwrites the dead entry under the same pid with one that survives every pause.
  table_->AddOurs(-1);
  capture_.Clear();
  try {
    mb::EnsureNoServerRunning(kOurs, true);
    ADD_FAILURE() << "no refusal";
  } catch (const mb::ScriptError& e) {
    EXPECT_STREQ(
        e.what(),
        "An instance of the Bexlon Mock Server is already running: pid(20) and our attempt to kill it "
        "failed.\n");
  }
  EXPECT_EQ(capture_.printed(), "kill didn't work. should throw?\nkilled but waited: 2000 ms\n");
}

// Real processes: our server copied into one folder, and a decoy called
// kelmock (another program) in another.
TEST(ServerProcessReal, KillEndsOurServerAndSparesADecoyOfTheSameName) {
  namespace fs = std::filesystem;
  TempDir ours, decoy, plain;
  fs::copy_file(BEXLON_KELMOCK_PATH, ours.File("kelmock"));
  fs::copy_file("/bin/sleep", decoy.File("kelmock"));
  // A file of the right name that the lookup is expected to pass over.
  plain.Write("kelmock", "not executable");

  const struct {
    std::string path;
    std::string name;
    // Canonical paths are expected, so a temporary folder reached through a symbolic link still
    // compares equal. The second lookup has to get past the plain file and an empty list entry,
    // and the third gives a full path with no list.
    std::string resolved;
  } lookups[] = {
      {ours.path(), "kelmock", fs::canonical(ours.File("kelmock")).string()},
      {plain.path() + "::" + ours.path(), "kelmock", fs::canonical(ours.File("kelmock")).string()},
      {"", decoy.File("kelmock"), fs::canonical(decoy.File("kelmock")).string()},
      {plain.path(), "kelmock", ""},
      {ours.path(), "", ""},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.path + " " + l.name);
    EXPECT_EQ(mb::ResolveServerExecutable(l.path, l.name), l.resolved);
  }

  process::ChildProcess server, other;
  process::ChildProcess::Options options;
  options.executable = ours.File("kelmock");
  options.arguments = {std::string(process::kPortPlaceholder), "localhost"};
  options.environment = {"PATH=" + ours.path()};
  // Waits up to 20 s for the listening line; the result is 0 when the start failed, and the later
  // checks need a live pid.
  ASSERT_NE(process::StartOnFreeLoopbackPort(server, options, "listening on ", 20s), 0);
  options.executable = decoy.File("kelmock");
  // The copied sleep runs for 30 s, long enough to still be there when the kill is checked.
  options.arguments = {"30"};
  options.output = process::ChildProcess::Output::kDiscard;
  ASSERT_TRUE(other.Start(options));

  const std::string serverPath = mb::ResolveServerExecutable(ours.path(), "kelmock");
  EXPECT_EQ(mb::FindMockServerProcess(serverPath), server.pid());
  EXPECT_EQ(mb::FindMockServerProcess(mb::ResolveServerExecutable(decoy.path(), "kelmock")), other.pid())
      << "the decoy is found only as what it is";
  mb::KillMockServerProcess(serverPath);
  // The exit status is read only after the wait has seen the process end.
  EXPECT_TRUE(server.Wait(5s));
  // The signal proves a forced kill rather than a normal exit of the server.
  EXPECT_EQ(server.exitStatus().signal, SIGKILL);
  EXPECT_TRUE(other.Running()) << "the decoy is left alone";
  EXPECT_EQ(mb::FindMockServerProcess(serverPath), 0u);
}

}  // namespace
