/*
 * Finds, checks and force-kills mock server processes, which are recognised by their user and the
 * full path of their executable. ResolveServerExecutable yields the canonical path that the other
 * functions compare as text, so callers should pass that form. A successful kill request is
 * followed by polling until the process is gone or the checks run out. No process state is kept
 * between calls: the list is read again for each question, because processes may start or end at
 * any moment.
 */
#include "mockbench/ServerProcess.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Utilities/logging/Diagnostics.h"
#include "mockbench/Pauses.h"
#include "mockbench/ScriptError.h"
#include "platform/process/Process.h"

namespace bexlon::mockbench {
namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using std::chrono::milliseconds;

constexpr milliseconds kKillCheckPause{100};
constexpr int kKillChecks = 20;
constexpr milliseconds kAfterForcedKill{200};

// Resolves links and dot segments so that one file has one text to compare. Empty when the path
// cannot be resolved.
std::string Canonical(const fs::path& path) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  return error ? std::string() : resolved.string();
}

// Follows links, so a link to an executable passes. One execute bit of the three is enough,
// whether or not it applies to the current user.
bool IsExecutableFile(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) return false;
  const auto exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & exec) != fs::perms::none;
}

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole text is the name.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Steps 4 to 7 of the kill: waits while `running` holds.
template <typename Running>
void WaitUntilGone(Running running) {
  // A process gone within this first 100 ms ends the wait with no printed line. Up to 20 more
  // checks follow and only those are counted: gone at the third prints 300 ms, after 400 ms of
  // pauses in all.
  Pause(kKillCheckPause);
  if (!running()) return;
  int checks = 0;
  bool gone = false;
  while (checks < kKillChecks) {
    Pause(kKillCheckPause);
    ++checks;
    if (!running()) {
      gone = true;
      break;
    }
  }
  if (!gone) utilities::logging::WriteDiagnostic("kill didn't work. should throw?\n");
  utilities::logging::WriteDiagnostic(
      "killed but waited: " + std::to_string(checks * kKillCheckPause.count()) + " ms\n");
}

}  // namespace

std::string ResolveServerExecutable(const std::string& addonPath, const std::string& exeName) {
  if (exeName.empty()) return {};
  // A name with a slash is taken as a path, and the directory list is not searched.
  if (exeName.find('/') != std::string::npos) return IsExecutableFile(exeName) ? Canonical(exeName) : "";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = addonPath.find(':', start);
    const std::string dir =
        addonPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry in the list stands for the current directory: "/a::/b" tries /a, then ., then
    // /b.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / exeName;
    if (IsExecutableFile(candidate)) return Canonical(candidate);
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// The pid selects one entry, whose user and path must then both match. A process list that cannot
// be read also gives false, so KillServerProcess then kills nothing.
bool IsOurServer(std::uint32_t pid, const std::string& serverPath) {
  if (pid == 0 || serverPath.empty()) return false;
  auto table = process::Processes();
  std::vector<process::ProcessEntry> entries;
  if (!table->List(entries)) return false;
  for (const auto& entry : entries) {
    if (entry.pid == pid)
      return entry.userId == process::CurrentUserId() && table->ExecutablePath(pid) == serverPath;
  }
  return false;
}

std::uint32_t FindMockServerProcess(const std::string& serverPath) {
  if (serverPath.empty()) return 0;
  auto table = process::Processes();
  std::vector<process::ProcessEntry> entries;
  if (!table->List(entries)) return 0;
  const std::string name = BaseName(serverPath);
  const std::uint32_t user = process::CurrentUserId();
  for (const auto& entry : entries) {
    // The path is looked up only for entries whose user and name already match.
    if (entry.userId == user && entry.name == name && table->ExecutablePath(entry.pid) == serverPath)
      return entry.pid;
  }
  return 0;
}

void KillMockServerProcess(const std::string& serverPath) {
  if (FindMockServerProcess(serverPath) == 0) return;
  auto table = process::Processes();
  std::vector<process::ProcessEntry> entries;
  if (!table->List(entries)) {
    utilities::logging::WriteDiagnostic("kill didn't work. should throw? (Process32First)\n");
    return;
  }
  // The walk of the list: the first of our servers, which may differ from
  // the one found a moment ago when that one has ended meanwhile.
  const std::string name = BaseName(serverPath);
  const std::uint32_t user = process::CurrentUserId();
  for (const auto& entry : entries) {
    if (entry.userId != user || entry.name != name || table->ExecutablePath(entry.pid) != serverPath)
      continue;
    // At most one process is killed per call. If the request fails there is no ending to wait for,
    // so the call returns without the polling.
    if (!table->Terminate(entry.pid, process::Termination::kForce)) return;
    break;
  }
  WaitUntilGone([&] { return FindMockServerProcess(serverPath) != 0; });
}

void KillServerProcess(std::uint32_t pid, const std::string& serverPath) {
  if (!IsOurServer(pid, serverPath)) return;
  if (!process::Processes()->Terminate(pid, process::Termination::kForce)) return;
  // Asks about this pid, so the wait ends when this process goes, even if another instance of the
  // same executable is running.
  WaitUntilGone([&] { return IsOurServer(pid, serverPath); });
}

void EnsureNoServerRunning(const std::string& serverPath, bool forceKill) {
  if (FindMockServerProcess(serverPath) == 0) return;
  std::string message = "An instance of the Bexlon Mock Server ";
  // Taken before the kill, so that the failure message can name the process that was found.
  const std::uint32_t pid = FindMockServerProcess(serverPath);
  if (forceKill) {
    KillMockServerProcess(serverPath);
    Pause(kAfterForcedKill);
    // KillMockServerProcess returns no result, so a new search decides between a quiet return and
    // the throw.
    if (FindMockServerProcess(serverPath) == 0) return;
    message += "is already running: pid(" + std::to_string(pid) + ") and our attempt to kill it failed.\n";
  } else {
    message +=
        "is already running: pid(" + std::to_string(pid) +
        "). It can be killed by passing the 'forceKill' argument as 'true'. This will affect any other "
        "process using that instance. Alternatively, if you know where the configuration file for "
        "that server instance is, then you can connect to that running instance using the "
        "connectToServer method.\n";
  }
  throw ScriptError::TypeError(message);
}

}  // namespace bexlon::mockbench
