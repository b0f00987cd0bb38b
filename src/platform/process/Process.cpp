/*
 * Answers questions about the machine's processes from /proc and ends them with signals. ProcTable
 * reads /proc afresh on each call and caches nothing, so a process may end between two reads, and
 * a result can be stale by the time the caller acts on it. Listing and single-process queries
 * share ReadStat and IsGoneState, so both judge a zombie alike. Processes() hands out the
 * installed replacement or else the one real table, with a mutex guarding the choice.
 */
#include "platform/process/Process.h"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/NoDestructor.h"

namespace bexlon::platform::process {

namespace {

std::string ProcPath(std::uint32_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// The command name and state letter of /proc/<pid>/stat; false when gone.
// The name stands in parentheses and may itself hold ") ", so the state is
// read after the last one.
bool ReadStat(std::uint32_t pid, std::string& name, char& state) {
  std::ifstream file(ProcPath(pid, "stat"));
  std::string text;
  if (!std::getline(file, text)) return false;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  // The state letter sits two past the last parenthesis: in "7 (a) b) S 1" that parenthesis is at
  // index 7 and 'S' at 9. A line cut short before it is refused.
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text.size())
    return false;
  name = text.substr(open + 1, close - open - 1);
  state = text[close + 2];
  return true;
}

bool IsGoneState(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::string ReadLink(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n <= 0) return {};
  // readlink writes no terminator, so the returned count alone marks where the path ends.
  target.resize(static_cast<std::size_t>(n));
  return target;
}

bool ReadUserId(std::uint32_t pid, std::uint32_t& userId) {
  std::ifstream file(ProcPath(pid, "status"));
  std::string line;
  while (std::getline(file, line)) {
    // The line lists the real, effective, saved and filesystem ids in that order; only the first
    // is read.
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0;
    if (!(fields >> real)) return false;
    userId = static_cast<std::uint32_t>(real);
    return true;
  }
  return false;
}

// Accepts decimal digits only, which filters out /proc entries such as "self" or "meminfo".
bool ParsePid(const char* text, std::uint32_t& pid) {
  if (text[0] == '\0') return false;
  unsigned long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    // Tested after each digit, so a long run of digits stops here early: 2147483648 is refused at
    // its tenth digit.
    if (value > INT_MAX) return false;
  }
  pid = static_cast<std::uint32_t>(value);
  return pid != 0;
}

class ProcTable : public ProcessTable {
 public:
  bool List(std::vector<ProcessEntry>& out) override {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return false;
    std::vector<ProcessEntry> entries;
    while (const dirent* entry = readdir(dir)) {
      ProcessEntry process;
      if (!ParsePid(entry->d_name, process.pid)) continue;
      char state = 0;
      std::string command;
      // Gone meanwhile, or a zombie: not running.
      if (!ReadStat(process.pid, command, state) || IsGoneState(state)) continue;
      if (!ReadUserId(process.pid, process.userId)) continue;
      const std::string executable = ReadLink(ProcPath(process.pid, "exe"));
      // Without a slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole string.
      process.name = executable.empty() ? command : executable.substr(executable.rfind('/') + 1);
      entries.push_back(std::move(process));
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    // Replaced only on success; when /proc cannot be opened, the caller's list stays as it was.
    out = std::move(entries);
    return true;
  }

  std::string ExecutablePath(std::uint32_t pid) override {
    if (!IsRunning(pid)) return {};
    return ReadLink(ProcPath(pid, "exe"));
  }

  bool IsRunning(std::uint32_t pid) override {
    if (pid == 0 || pid > INT_MAX) return false;
    std::string name;
    char state = 0;
    return ReadStat(pid, name, state) && !IsGoneState(state);
  }

  bool Terminate(std::uint32_t pid, Termination how) override {
    // Above INT_MAX the cast would turn negative, which kill takes as a group or broadcast:
    // 4294967295 would become -1, every process we may signal.
    if (pid == 0 || pid > INT_MAX) return false;
    return kill(static_cast<pid_t>(pid), how == Termination::kForce ? SIGKILL : SIGTERM) == 0;
  }
};

std::mutex& TableMutex() {
  static std::mutex mutex;
  return mutex;
}

// The reference is to shared state: hold TableMutex() for as long as it is used.
std::shared_ptr<ProcessTable>& Installed() {
  static platform::NoDestructor<std::shared_ptr<ProcessTable>> table;
  return *table;
}

}  // namespace

std::shared_ptr<ProcessTable> Processes() {
  static const platform::NoDestructor<std::shared_ptr<ProcessTable>> real(std::make_shared<ProcTable>());
  std::lock_guard<std::mutex> lock(TableMutex());
  // Returns a copy, so a caller's table stays alive even if it is replaced meanwhile.
  return Installed() ? Installed() : *real;
}

void SetProcessTableForTest(std::shared_ptr<ProcessTable> table) {
  std::lock_guard<std::mutex> lock(TableMutex());
  // The previous table may be destroyed here with the mutex held, so its destructor must not call
  // Processes().
  Installed() = std::move(table);
}

std::uint32_t CurrentUserId() { return static_cast<std::uint32_t>(getuid()); }

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

void AroundEveryFork(void (*before)(), void (*after)()) { (void)pthread_atfork(before, after, after); }

}  // namespace bexlon::platform::process
