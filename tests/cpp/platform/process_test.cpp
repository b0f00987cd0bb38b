// The process family against real processes: this test program started again
// as a child (its role picked by an environment variable), /bin/sh for the
// address-space limit, and /proc.
#include "platform/process/Process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process/ChildProcess.h"

// The null-terminated environment of this process; the report role counts its entries to show what
// the parent really passed.
extern char** environ;

namespace {

using bexlon::platform::process::ChildProcess;
using bexlon::platform::process::Processes;
using bexlon::platform::process::Termination;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kRoleVariable[] = "BEXLON_PROCESS_TEST_CHILD";

// Resolves the running test binary, so that it can be started again as a child. readlink writes no
// terminator, so the length comes from its result; a failure gives an empty string.
std::string SelfPath() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The child roles, entered before the test framework starts.
//   report:   a noise line, then "ready|arg|arg... env=<count>", then waits
//   stubborn: ignores SIGTERM, "ready", waits
//   silent:   waits without a word
//   exit3:    exits at once with status 3
[[maybe_unused]] const bool kChildRole = [] {
  const char* role = std::getenv(kRoleVariable);
  // An ordinary test run has no role, so the initializer returns and main goes on to the tests.
  // With a role set it never returns.
  if (role == nullptr) return false;
  const std::string which = role;
  // _exit skips the exit handlers and static destructors of a program whose start-up is still
  // under way, and closes the output without a line.
  if (which == "exit3") _exit(3);
  // Must come before the ready line: the parent may send SIGTERM as soon as it has read it, and
  // the default action would then end the child.
  if (which == "stubborn") signal(SIGTERM, SIG_IGN);
  if (which == "report") {
    // The kernel gives the arguments here one after the other, each ended by a NUL. After argv[0],
    // "a b", "" and "--x=1" become "|a b||--x=1"; the empty argument survives as two bars side by
    // side.
    std::ifstream file("/proc/self/cmdline");
    std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string line = "ready";
    std::size_t at = commandLine.find('\0') + 1;  // after argv[0]
    while (at < commandLine.size()) {
      const std::size_t end = commandLine.find('\0', at);
      line += "|" + commandLine.substr(at, end - at);
      at = end + 1;
    }
    int count = 0;
    for (char** e = environ; *e != nullptr; ++e) ++count;
    std::printf("noise before the ready line\n%s env=%d\n", line.c_str(), count);
  } else if (which == "stubborn") {
    std::printf("ready\n");
  }
  // Into a pipe, stdio holds the text back until its buffer fills, and the loop below never gets
  // there, so without this the parent would wait for a line already printed.
  std::fflush(stdout);
  for (;;) pause();
}();

// The environment holds the role variable alone; a test that wants more appends to it before
// Start.
ChildProcess::Options Role(const char* role, std::vector<std::string> arguments = {}) {
  ChildProcess::Options options;
  options.executable = SelfPath();
  options.arguments = std::move(arguments);
  options.environment = {std::string(kRoleVariable) + "=" + role};
  return options;
}

TEST(ChildProcess, RunsOurProgramWithExactlyTheGivenArgumentsAndEnvironment) {
  ChildProcess child;
  ChildProcess::Options options = Role("report", {"a b", "", "--x=1"});
  options.environment.push_back("ONLY=1");
  ASSERT_TRUE(child.Start(options));
  std::string line;
  ASSERT_TRUE(child.WaitForLine("ready", 20s, &line));
  // The noise line printed first must be passed over. The count is 2, the role and ONLY, so
  // nothing of the parent's own environment came along.
  EXPECT_EQ(line, "ready|a b||--x=1 env=2");
  EXPECT_TRUE(child.Running());
  EXPECT_EQ(child.Stop().signal, SIGTERM);
  EXPECT_FALSE(child.Running());
}

// The stubborn child needs the ready line before Stop, since only then is SIGTERM sure to be
// ignored. A child ended by a signal has code -1, one that exits has signal 0.
TEST(ChildProcess, ReadyWaitAndStopAreBounded) {
  struct Case {
    const char* role;
    bool ready;
    std::chrono::milliseconds grace;
    int signal;  // that ended the child; 0 for an exit
    int code;
  };
  const Case cases[] = {
      {"report", true, 5000ms, SIGTERM, -1},
      {"stubborn", true, 300ms, SIGKILL, -1},  // SIGKILL after the grace
      {"silent", false, 5000ms, SIGTERM, -1},  // no line: the wait ends at its bound
      {"exit3", false, 5000ms, 0, 3},          // output closed: the wait ends at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    const bool silent = std::string(c.role) == "silent";
    ChildProcess child;
    ASSERT_TRUE(child.Start(Role(c.role)));
    const auto waitStart = Clock::now();
    // The other children's waits end with their output, however long a
    // sanitized child takes to start on a busy machine.
    EXPECT_EQ(child.WaitForLine("ready", silent ? 1000ms : 120000ms), c.ready);
    const auto waited = Clock::now() - waitStart;
    if (silent) {
      EXPECT_GE(waited, 1000ms);
    }
    if (c.signal == 0) {
      EXPECT_LT(waited, 60000ms);  // with the output, not at its bound
      // Waiting for the end here lets Stop find a finished child, whose status must be exit code 3
      // and not a signal.
      EXPECT_TRUE(child.Wait(60000ms)) << "the child that closed its output ends by itself";
    }
    const auto stopStart = Clock::now();
    const ChildProcess::ExitStatus status = child.Stop(c.grace);
    // Only the lower bound is checked: SIGKILL must not come before the 300 ms of grace are over,
    // but a busy machine may deliver it later.
    if (c.signal == SIGKILL) {
      EXPECT_GE(Clock::now() - stopStart, c.grace);
    }
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_EQ(status.exited, c.signal == 0);
    EXPECT_EQ(status.code, c.code);
    EXPECT_FALSE(child.Running());
  }
}

TEST(ChildProcess, AddressSpaceLimitIsInPlaceBeforeTheProgramRuns) {
  ChildProcess child;
  ChildProcess::Options options;
  options.executable = "/bin/sh";
  // Both echo and ulimit are built into the shell, so nothing has to be found through PATH. The
  // shell reports the limit it was itself started under: 512 MiB is 512 * 1024 = 524288 KiB.
  options.arguments = {"-c", "echo limit $(ulimit -v)"};
  options.addressSpaceLimit = 512ull * 1024 * 1024;
  ASSERT_TRUE(child.Start(options));
  std::string line;
  ASSERT_TRUE(child.WaitForLine("limit", 10s, &line));
  EXPECT_EQ(line, "limit 524288");  // KiB
  EXPECT_TRUE(child.Wait(5s));
  EXPECT_EQ(child.exitStatus().code, 0);
}

TEST(ChildProcess, ProgramThatCannotRunIsReportedAndLeavesNothingRunning) {
  ChildProcess child;
  std::string error;
  ChildProcess::Options options;
  options.executable = "/nonexistent/kelmock";
  // Start itself has to return the failure to run the program, with the path in the message; pid 0
  // then stands for no child.
  EXPECT_FALSE(child.Start(options, &error));
  EXPECT_NE(error.find("cannot run /nonexistent/kelmock"), std::string::npos) << error;
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.pid(), 0u);
}

TEST(ProcessTable, ListsRunningProcessesAndSkipsZombies) {
  const auto table = Processes();
  ChildProcess child;
  ASSERT_TRUE(child.Start(Role("silent")));
  const std::uint32_t pid = child.pid();
  const std::string self = SelfPath();

  std::vector<bexlon::platform::process::ProcessEntry> list;
  ASSERT_TRUE(table->List(list));
  // Captures the list by reference, so the same lookup serves again after the second List. A
  // returned pointer lasts only until the list is filled anew.
  const auto listed = [&] {
    for (const auto& e : list)
      if (e.pid == pid) return &e;
    // The cast gives both returns one type; a bare nullptr would leave the lambda's return type
    // impossible to deduce.
    return static_cast<const bexlon::platform::process::ProcessEntry*>(nullptr);
  };
  ASSERT_NE(listed(), nullptr);
  // The whole file name is expected, where the kernel's own short command name would end after 15
  // characters.
  EXPECT_EQ(listed()->name, self.substr(self.rfind('/') + 1));
  EXPECT_EQ(listed()->userId, bexlon::platform::process::CurrentUserId());
  EXPECT_TRUE(
      std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
  EXPECT_EQ(table->ExecutablePath(pid), self);
  EXPECT_TRUE(table->IsRunning(pid));

  // Killed but not reaped: a zombie, which counts as gone.
  ASSERT_TRUE(table->Terminate(pid, Termination::kForce));
  // A kill takes effect some time after the call returns, so the state is polled for up to five
  // seconds.
  const auto deadline = Clock::now() + 5s;
  while (table->IsRunning(pid) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(table->IsRunning(pid));
  EXPECT_EQ(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0) << "still a zombie, not reaped";
  ASSERT_TRUE(table->List(list));
  EXPECT_EQ(listed(), nullptr);
  EXPECT_EQ(table->ExecutablePath(pid), "");
  // Stop reaps the zombie and still reports the signal that ended it, though the table sent it and
  // not Stop.
  EXPECT_EQ(child.Stop().signal, SIGKILL);

  EXPECT_FALSE(table->Terminate(0, Termination::kForce)) << "never a whole process group";
  // INT_MAX lies above the highest process id Linux hands out, so no process can have it.
  EXPECT_FALSE(table->Terminate(INT_MAX, Termination::kRequest));
  EXPECT_FALSE(table->IsRunning(INT_MAX));
}

TEST(ProcessTable, ATestTableStandsInUntilRemoved) {
  struct Fake : bexlon::platform::process::ProcessTable {
    bool List(std::vector<bexlon::platform::process::ProcessEntry>& out) override {
      out = {{42, "kelmock", 0}};
      return true;
    }
    std::string ExecutablePath(std::uint32_t) override { return "/fake/kelmock"; }
    bool IsRunning(std::uint32_t) override { return true; }
    bool Terminate(std::uint32_t, Termination) override { return true; }
  };
  const auto real = Processes();
  bexlon::platform::process::SetProcessTableForTest(std::make_shared<Fake>());
  // An EXPECT rather than an ASSERT, so a failure does not return before the real table is put
  // back for the tests that follow.
  EXPECT_EQ(Processes()->ExecutablePath(42), "/fake/kelmock");
  bexlon::platform::process::SetProcessTableForTest(nullptr);
  EXPECT_EQ(Processes(), real);
}

}  // namespace
