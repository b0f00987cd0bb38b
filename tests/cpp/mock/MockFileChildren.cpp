#include "MockFileChildren.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../platform/ExchangeRefusal.h"
#include "MockFileSupport.h"
#include "Utilities/logging/TraceAgent.h"
#include "mock/connection/FileConnectionMonitor.h"
#include "protocol/configuration/Packet.h"

namespace bexlon::testing {
namespace {

constexpr char kRoleVariable[] = "BEXLON_MOCK_FILE_CHILD";

std::string SelfPath() {
  char path[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Leaves `key` in the directory `meeting` and waits (a minute at most) until
// `parties` processes have done so, so that the setters start together
// whatever each one's start took.
void Meet(const std::filesystem::path& meeting, const std::string& key, std::size_t parties) {
  std::FILE* mark = std::fopen((meeting / key).c_str(), "w");
  if (mark != nullptr) std::fclose(mark);
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code ec;
  for (;;) {
    std::size_t come = 0;
    for (std::filesystem::directory_iterator it(meeting, ec), end; !ec && it != end; it.increment(ec)) ++come;
    if (come >= parties || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

[[noreturn]] void Setter(const char* path, const std::string& key, int count, const char* meeting) {
  const auto facade = FacadeOn(path);
  Meet(meeting, key, 2);
  int saved = 0;
  int refused = 0;
  int lost = 0;
  std::string last;  // the value of the last set that was kept
  for (int i = 1; i <= count; ++i) {
    const std::string value = key + "-" + std::to_string(i);
    bool kept = facade->Open();
    // Nothing but this process changes the key: a value other than its last
    // one was lost to another process's save.
    if (kept && !last.empty() && facade->GetString({"state", key}) != last) ++lost;
    kept = kept && facade->SetString({"state", key}, value);
    // As long as the save of a large document takes: the other process's
    // bracket falls into this one unless the lock keeps it out.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kept = facade->Close(true) && kept;
    facade->ExchangeEnded();
    if (!kept) {
      ++refused;
      continue;
    }
    ++saved;
    last = value;
    std::string read;
    if (facade->Open()) read = facade->GetString({"state", key});
    facade->Close(false);
    facade->ExchangeEnded();
    if (read != value) ++lost;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("done %d %d %d\n", saved, refused, lost);
  std::fflush(stdout);
  std::_Exit(0);
}

// The value of "microphoneThreshold" in a saved text; -1 without one.
long SavedThreshold(const char* path) {
  std::string text;
  if (std::FILE* file = std::fopen(path, "rb")) {
    char buffer[64 * 1024];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    std::fclose(file);
  }
  const std::string key = "\"microphoneThreshold\": \"";
  const std::size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

[[noreturn]] void ThresholdSetter(const char* path, int first, int count, const char* meeting) {
  const auto facade = FacadeOn(path);
  facade->SetProtocol("config");
  std::set<long> landed;
  const AfterExchanges saves([&landed](const char* replaced) { landed.insert(SavedThreshold(replaced)); });
  Meet(meeting, std::to_string(first), 2);
  std::vector<long> resolved;
  int rejected = 0;
  std::string refusal;
  for (int i = 0; i < count; ++i) {
    const auto value = static_cast<std::uint32_t>(first + 2 * i);
    const auto request = std::make_shared<protocol::configuration::Packet>(
        1, 9, 1, 4, 0x02, 0x1A, '=',
        std::make_shared<protocol::Bytes>(
            protocol::Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}),
        "microphone_threshold", protocol::ValueNames{});
    protocol::ReplyParseResult answer;
    {
      protocol::channel::FacadeLock lock(*facade);
      if (facade->Write(request)) {
        // The host's pause before it reads the reply.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        answer = request->ParseReply(facade->Read());
      } else {
        answer.statusName = "not written: " + facade->WriteRefusal();
      }
    }
    if (answer.success) {
      resolved.push_back(value);
    } else if (++rejected == 1) {
      refusal = answer.statusName + " " + answer.message;
    }
  }
  int unseen = 0;
  for (const long value : resolved) unseen += landed.count(value) == 0;
  std::printf("done %zu %d %d%s\n", resolved.size(), rejected, unseen,
              refusal.empty() ? "" : (", first refused: " + refusal).c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

// Forks a child (without exec) that prints "<word> <its pid>" and then
// lives, doing nothing, until it is killed or a minute has passed. The child
// prints once fork has returned in it, so once the kit's fork handlers have
// let go of the locks it inherited: a test that reads the line may look for
// what those handlers promise. Forked from a process with threads, the child
// calls only async-signal-safe functions: it writes its line past stdio
// (standard output is flushed first), in one write.
void ForkIdleChild(const char* word) {
  std::fflush(stdout);
  char line[64];
  std::size_t length = 0;
  for (const char* c = word; *c != '\0' && length < 32; ++c) line[length++] = *c;
  line[length++] = ' ';
  if (::fork() != 0) return;
  char digits[20];
  std::size_t count = 0;
  for (auto pid = static_cast<unsigned long>(::getpid()); count == 0 || pid != 0; pid /= 10) {
    digits[count++] = static_cast<char>('0' + pid % 10);
  }
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  (void)::write(STDOUT_FILENO, line, length);
  ::alarm(60);
  for (;;) ::pause();
}

[[noreturn]] void Holder(const char* path, bool forks) {
  const auto facade = FacadeOn(path);
  if (!facade->Open()) {
    std::printf("not opened\n");
  } else if (forks) {
    ForkIdleChild("holding");
  } else {
    std::printf("holding\n");
  }
  std::fflush(stdout);
  for (;;) ::pause();
}

// Whether the restart copy of the mock file at `path` stands beside it.
bool Aside(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(protocol::channel::File::RebootingPath(path), ec);
}

// The facade that restarts at the process's end (never destroyed).
std::shared_ptr<protocol::channel::File>* gRestartsAtTheEnd = nullptr;

// Restarts gRestartsAtTheEnd's file on a thread of its own (a gap of an
// hour) and waits until that restart has returned or the file is aside.
void RestartAtTheEnd() {
  const auto returned = std::make_shared<std::atomic<bool>>(false);
  const auto facade = *gRestartsAtTheEnd;
  std::thread([facade, returned] {
    facade->Reboot();
    returned->store(true);
  }).detach();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned->load() && !Aside(facade->fileChannel()->path()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The process that forks a child during its restart.
pid_t gForkingProcess = 0;

// Ends the forked child once everything that its exit runs after this
// (registered before) has run, before the sanitizers' check for leaks at
// exit, which would count what its parent's threads hold.
void EndForkedChild() {
  if (::getpid() != gForkingProcess) std::_Exit(0);
}

// Restarts the mock file at `path` on a thread of its own, with a gap of an
// hour, and returns once the restart is in its gap: the file is aside, and
// the lock file beside it gone.
void RestartAside(const char* path) {
  const auto facade = FacadeOn(path, {std::chrono::hours(1), {}, {}});
  std::thread([facade] { facade->Reboot(); }).detach();
  const std::filesystem::path lock = network::transport::FileChannel::PathBeside(path, ".lock");
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code ec;
  while ((!Aside(path) || std::filesystem::exists(lock, ec)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// How long the process `pid` has waited, ready to run, for a processor: the
// second figure of /proc/<pid>/schedstat. Zero where it cannot be read.
std::chrono::nanoseconds WaitedToRun(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  unsigned long long ran = 0;
  unsigned long long waited = 0;
  if (!(in >> ran >> waited)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(waited);
}

// Waits for the forked `child` to end; one that has not ended within 10 s
// of its own is killed. The time it spent ready to run but waiting for a
// processor does not count: a busy machine may keep a new process waiting
// for seconds, while a child stuck in its end (a lock held at the fork that
// nobody will let go of) sleeps out the whole 10 s. Whether it had to be
// killed.
bool KilledWhenHung(pid_t child) {
  constexpr std::chrono::seconds kBound(10);
  int status = 0;
  const auto forked = std::chrono::steady_clock::now();
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() - forked - WaitedToRun(child) >= kBound) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Restarts the mock file at `path` on a thread of its own, with a gap of an
// hour, and once the file is aside prints "restarting"; then ends as `end`
// says (see the header).
[[noreturn]] void Restarting(const char* path, const std::string& end) {
  if (end == "late") {
    // Registered before the first restart: runs after the end of the
    // process put back the files of its restarts.
    std::atexit(RestartAtTheEnd);
    gRestartsAtTheEnd =
        new std::shared_ptr<protocol::channel::File>(FacadeOn(path, {std::chrono::hours(1), {}, {}}));
    FacadeOn(path, {std::chrono::milliseconds(0), {}, {}})->Reboot();
    std::printf("restarting\n");
    std::fflush(stdout);
    std::exit(0);
  }
  if (end == "fork" || end == "forked" || end == "forks") {
    gForkingProcess = ::getpid();
    std::atexit(EndForkedChild);
  }
  if (end == "forks") {
    // Restarts over at once, one after another on a thread, while children
    // forked meanwhile end by exit() at once; a child that has not ended
    // within 10 s of its own is killed (KilledWhenHung), and the forks stop.
    std::atomic<bool> stop{false};
    std::thread restarts([path, &stop] {
      const auto facade = FacadeOn(path, {std::chrono::milliseconds(0), {}, {}});
      while (!stop) facade->Reboot();
    });
    int ended = 0;
    for (bool hung = false; !hung && ended < 150;) {
      const pid_t child = ::fork();
      if (child == 0) std::exit(0);
      hung = KilledWhenHung(child);
      if (!hung) ++ended;
    }
    stop = true;
    restarts.join();
    std::printf("ended %d\n", ended);
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (end == "forked") {
    // A restart of this process first, over at once: whatever a process
    // keeps for its end is made by then, and the child inherits it.
    FacadeOn(path, {std::chrono::milliseconds(0), {}, {}})->Reboot();
    const pid_t child = ::fork();
    if (child == 0) {
      RestartAside(path);
      std::exit(0);
    }
    std::printf("restarting\n");
    std::fflush(stdout);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::exit(!Aside(path) && std::filesystem::exists(path) ? 0 : 3);
  }
  if (end == "steps") {
    // Held up in its first steps (the test holds the file's restart lock):
    // ends once the restart holds the lock file beside the file.
    const auto facade = FacadeOn(path, {std::chrono::hours(1), {}, {}});
    std::thread([facade] { facade->Reboot(); }).detach();
    const std::filesystem::path lock = network::transport::FileChannel::PathBeside(path, ".lock");
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::error_code ec;
    while (!std::filesystem::exists(lock, ec) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("restarting\n");
    std::fflush(stdout);
    std::exit(0);
  }
  RestartAside(path);
  std::printf("restarting\n");
  std::fflush(stdout);
  if (end == "fork") {
    const pid_t child = ::fork();
    if (child == 0) std::exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::exit(Aside(path) ? 0 : 3);
  }
  if (end == "exit") std::exit(0);
  if (end == "child") ForkIdleChild("child");
  for (;;) ::pause();
}

// Becomes the user `uid` with the group `gid` and the supplementary groups
// `groups` (none need exist in /etc/passwd), or ends the process.
void BecomeUser(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    std::printf("cannot become user %u\n", static_cast<unsigned>(uid));
    std::fflush(stdout);
    std::_Exit(3);
  }
}

[[noreturn]] void UserSet(uid_t uid, gid_t gid, gid_t group, const char* path, const std::string& key,
                          const std::string& value) {
  BecomeUser(uid, gid, {group});
  const auto facade = FacadeOn(path);
  if (!facade->Open()) {
    std::printf("not opened\n");
  } else {
    const bool set = facade->SetString({"state", key}, value);
    std::printf("saved %d\n", facade->Close(true) && set ? 1 : 0);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

[[noreturn]] void UserMonitor(uid_t uid, gid_t gid, gid_t group, const char* directory) {
  BecomeUser(uid, gid, {group});
  try {
    const network::physical::FileConnectionMonitor monitor(
        {}, {std::filesystem::path(directory).wstring()}, 0,
        {std::chrono::milliseconds(5), std::chrono::milliseconds(20), std::chrono::milliseconds(0),
         std::chrono::milliseconds(5)});
    std::printf("found %zu\n", monitor.RememberedFiles().size());
  } catch (const std::exception& e) {
    std::printf("not walked: %s\n", e.what());
  }
  std::fflush(stdout);
  std::_Exit(0);
}

// Where a reader leaves its mark once it has looked at as many saves'
// texts as it was asked to (Reader), so that the owner's saves can go on
// until it has.
constexpr char kLookedMark[] = "looked";

// Saves `count` times as the user `uid`, and, `untilLooked`, on until the
// reader meeting it has looked at the saves' texts it wants, two minutes at
// most: on a busy machine the reader may not run at all during the first
// saves.
[[noreturn]] void UserSets(uid_t uid, const char* path, const std::string& key, int count, long sizeLimit,
                           const char* meeting, bool untilLooked) {
  BecomeUser(uid, uid, {});
  ::umask(022);
  if (sizeLimit > 0) {
    const rlimit none{0, 0};
    const rlimit size{static_cast<rlim_t>(sizeLimit), static_cast<rlim_t>(sizeLimit)};
    (void)::setrlimit(RLIMIT_CORE, &none);
    (void)::setrlimit(RLIMIT_FSIZE, &size);
  }
  const auto facade = FacadeOn(path);
  Meet(meeting, "setter", 2);
  const std::string looked = std::string(meeting) + "/" + kLookedMark;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  const auto goOn = [&](int made) {
    if (made < count) return true;
    return untilLooked && ::access(looked.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until;
  };
  int made = 0;
  int saved = 0;
  while (goOn(made)) {
    ++made;
    const bool set = facade->Open() && facade->SetString({"state", key}, key + "-" + std::to_string(made));
    saved += facade->Close(true) && set ? 1 : 0;
    facade->ExchangeEnded();
  }
  std::printf("saved %d of %d\n", saved, made);
  std::fflush(stdout);
  std::_Exit(0);
}

// As the user `uid`, opens every entry of `directory` and reads the start
// of each one it may, until a file "stop" appears there. A save's text (a
// ".tmp" name) that is still there when opened, readable or refused, has
// been looked at; once `wanted` of them have (under different names), it
// leaves kLookedMark in `meeting`.
[[noreturn]] void Reader(uid_t uid, const char* directory, const std::string& secret, const char* meeting,
                         std::size_t wanted) {
  BecomeUser(uid, uid, {});
  Meet(meeting, "reader", 2);
  const std::string stop = std::string(directory) + "/stop";
  long secrets = 0;
  long opened = 0;
  std::set<std::string> looked;
  std::vector<char> buffer(4096);
  while (::access(stop.c_str(), F_OK) != 0) {
    DIR* listing = ::opendir(directory);
    if (listing == nullptr) continue;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == "stop") continue;
      const bool temporary = name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0;
      const int file =
          ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (temporary && (file >= 0 || errno == EACCES) && looked.insert(name).second &&
          looked.size() == wanted) {
        std::FILE* mark = std::fopen((std::string(meeting) + "/" + kLookedMark).c_str(), "w");
        if (mark != nullptr) std::fclose(mark);
      }
      if (file < 0) continue;
      ++opened;
      const ssize_t got = ::read(file, buffer.data(), buffer.size());
      if (got > 0 &&
          std::string(buffer.data(), static_cast<std::size_t>(got)).find(secret) != std::string::npos) {
        ++secrets;
      }
      ::close(file);
    }
    ::closedir(listing);
  }
  std::printf("read %ld secrets from %ld files opened, %zu saves' texts looked at\n", secrets, opened,
              looked.size());
  std::fflush(stdout);
  std::_Exit(0);
}

[[noreturn]] void KilledInSave(const char* path, const std::string& how, const std::string& text) {
  const auto facade = FacadeOn(path);
  if (!facade->Open()) std::_Exit(4);
  facade->SetString({"state", "speakerVolume"}, "77");
  const BeforeExchange user([&] {
    std::error_code ec;
    if (how == "anew") std::filesystem::remove(path, ec);
    if (how == "anew" || how == "in-place") {
      if (std::FILE* file = std::fopen(path, "w")) {
        std::fputs(text.c_str(), file);
        std::fclose(file);
      }
    }
  });
  const AfterExchange killed([] { ::raise(SIGKILL); });
  facade->Close(true);
  std::printf("survived\n");
  std::fflush(stdout);
  std::_Exit(0);
}

// The saving role's exit has begun, and its end's wait is over.
std::atomic<bool> gExitBegan{false};
std::atomic<bool> gWaitOver{false};
// With "many": the saving thread has stopped, after a bracket begun once
// the end's wait was over (holding it where it was opened).
bool gSavesAgain = false;
std::atomic<bool> gStopped{false};

void ExitBegins() { gExitBegan = true; }

// Ends the process once everything that its exit runs after this
// (registered before) has run, and the saving thread has stopped where it
// keeps saving: before the sanitizers' check for leaks at exit, which would
// count what that thread holds.
void EndAfterTheSave() {
  gWaitOver = true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (gSavesAgain && !gStopped && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::_Exit(0);
}

[[noreturn]] void Saving(const char* path, const std::string& how) {
  // Registered before the first bracket: runs after the end's wait.
  std::atexit(EndAfterTheSave);
  static std::atomic<int> begun{0};
  const auto facade = FacadeOn(path);
  if (how == "one") {
    std::thread([facade] {
      const bool opened = facade->Open();
      ++begun;
      if (!opened) return;
      facade->SetString({"state", "speakerVolume"}, "42");
      while (!gExitBegan) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      facade->Close(true);
      facade->ExchangeEnded();
    }).detach();
  } else {
    gSavesAgain = true;
    std::thread([facade] {
      for (int i = 0;; ++i) {
        const bool opened = facade->Open();
        ++begun;
        if (gWaitOver) {
          gStopped = true;
          for (;;) ::pause();
        }
        if (opened) facade->SetString({"state", "speakerVolume"}, std::to_string(i));
        facade->Close(true);
        facade->ExchangeEnded();
      }
    }).detach();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (begun < (how == "one" ? 1 : 3) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Registered after the first bracket began: runs before the end's wait.
  std::atexit(ExitBegins);
  std::printf("saving\n");
  std::fflush(stdout);
  std::exit(0);
}

// The moment the end-times role called exit().
std::chrono::steady_clock::time_point gExitCalled;

// Registered before the first restart or bracket: runs once the end of the
// process has done its work. Prints how long the end took since exit() was
// called and how many of its waits ran out their bound, and ends the
// process before the sanitizers' check for leaks at exit, which would count
// what its other threads hold.
void ReportTheEnd() {
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gExitCalled);
  const protocol::channel::File::EndRecord record = protocol::channel::File::EndOfProcessRecord();
  std::printf("ended %lld %d %d\n", static_cast<long long>(took.count()), record.begun ? 1 : 0,
              record.waitsRanOut);
  std::fflush(stdout);
  std::_Exit(0);
}

[[noreturn]] void ExitNow() {
  std::printf("exiting\n");
  std::fflush(stdout);
  gExitCalled = std::chrono::steady_clock::now();
  std::exit(0);
}

// Waits (a minute at most) until `done()`.
template <typename Done>
void Await(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

[[noreturn]] void EndTimes(const char* path, const std::string& what) {
  std::atexit(ReportTheEnd);
  const auto facade = FacadeOn(path, {std::chrono::hours(1), {}, {}});
  if (what == "saved") {
    // A save made on a thread that has ended since.
    std::thread([facade] {
      if (facade->Open()) facade->SetString({"state", "speakerVolume"}, "41");
      facade->Close(true);
      facade->ExchangeEnded();
    }).join();
    ExitNow();
  }
  if (what == "saving") {
    // A save under way as the end begins, which ends right after.
    static std::atomic<bool> exitBegan{false};
    static std::atomic<bool> opened{false};
    std::thread([facade] {
      opened = facade->Open();
      facade->SetString({"state", "speakerVolume"}, "42");
      while (!exitBegan) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      facade->Close(true);
      facade->ExchangeEnded();
    }).detach();
    Await([] { return opened.load(); });
    // Registered after the first bracket: runs before the end.
    std::atexit([] { exitBegan = true; });
    ExitNow();
  }
  if (what == "held") {
    // A bracket held for good by another thread (an exchange that never
    // ends).
    static std::atomic<bool> opened{false};
    std::thread([facade] {
      opened = facade->Open();
      for (;;) ::pause();
    }).detach();
    Await([] { return opened.load(); });
    ExitNow();
  }
  if (what == "saving on") {
    // A thread saves the file and hall.json beside it, one after the other,
    // again and again, and opens each before it saves the other: one of its
    // brackets is always under way, until one is refused. Once it has
    // saved, the end begins as Node.js begins it (brackets let begin until
    // a deadline of 10 s), and exit() follows.
    static std::atomic<int> saves{0};
    const auto hall = FacadeOn(std::filesystem::path(path).parent_path() / "hall.json");
    std::thread([facade, hall] {
      auto held = facade;
      auto next = hall;
      if (!held->Open()) return;
      for (int i = 0;; ++i) {
        held->SetString({"state", "speakerVolume"}, std::to_string(i));
        const bool opened = next->Open();
        held->Close(true);
        held->ExchangeEnded();
        ++saves;
        if (!opened) return;
        std::swap(held, next);
      }
    }).detach();
    Await([] { return saves >= 3; });
    protocol::channel::File::BeginEndOfProcess(std::chrono::seconds(10),
                                               protocol::channel::File::ExchangesAtTheEnd::kUntilDeadline);
    ExitNow();
  }
  if (what == "steps") {
    // Restarts of three files, each held for good in its first steps (the
    // first lock they take waits for the process's end); the end begins as
    // Node.js begins it, with a deadline of 300 ms, and exit() follows. The
    // end is timed from its beginning.
    static std::atomic<int> caught{0};
    for (int i = 1; i <= 3; ++i) {
      const std::filesystem::path file =
          std::filesystem::path(path).parent_path() / ("steps-" + std::to_string(i) + ".json");
      std::filesystem::copy_file(path, file);
      const auto restarting = FacadeOn(file, {std::chrono::hours(1), {}, {}});
      // Never destroyed: its action runs until the process ends.
      new BeforeLock([] {
        ++caught;
        for (;;) ::pause();
      });
      std::thread([restarting] { restarting->Reboot(); }).detach();
      Await([i] { return caught >= i; });
    }
    gExitCalled = std::chrono::steady_clock::now();
    protocol::channel::File::BeginEndOfProcess(std::chrono::milliseconds(300),
                                               protocol::channel::File::ExchangesAtTheEnd::kUntilDeadline);
    std::exit(0);
  }
  if (what == "waiting") {
    // An open waiting for another process's bracket (the test holds it).
    std::thread([facade] { facade->Open(); }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ExitNow();
  }
  if (what == "restarted" || what == "restarting") {
    // A restart in its gap (its first steps over), or held up in its first
    // steps (the test holds the file's restart lock) with the lock file
    // beside the file.
    std::thread([facade] { facade->Reboot(); }).detach();
    const std::filesystem::path lock = network::transport::FileChannel::PathBeside(path, ".lock");
    Await([&] {
      std::error_code ec;
      return what == "restarted" ? Aside(path) && !std::filesystem::exists(lock, ec)
                                 : std::filesystem::exists(lock, ec);
    });
    ExitNow();
  }
  if (what == "forked") {
    // A child forked while a thread of its parent holds a bracket, which
    // only the parent's end waits for.
    static std::atomic<bool> opened{false};
    std::thread([facade] {
      opened = facade->Open();
      for (;;) ::pause();
    }).detach();
    Await([] { return opened.load(); });
    const pid_t child = ::fork();
    if (child == 0) ExitNow();
    int status = 0;
    ::waitpid(child, &status, 0);
    std::_Exit(0);
  }
  std::_Exit(2);
}

// The milliseconds since `since`.
long MsSince(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
          .count());
}

// The end of the process as Node.js begins it (its "exit" event: brackets
// may begin, and wait for a lock, until the end's deadline), on the file
// at `path` whose lock among processes the test holds.
[[noreturn]] void EndAdmits(const char* path, const std::string& what) {
  using protocol::channel::File;
  const auto facade = FacadeOn(path);
  if (what == "let go") {
    // A save begun once the end began, waiting for the lock until the test
    // lets go of it.
    File::BeginEndOfProcess(std::chrono::seconds(10), File::ExchangesAtTheEnd::kUntilDeadline);
    bool saved = false;
    std::thread saving([&facade, &saved] {
      const bool opened = facade->Open();
      if (opened) facade->SetString({"state", "speakerVolume"}, "43");
      saved = opened && facade->Close(true);
      facade->ExchangeEnded();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("waiting\n");
    std::fflush(stdout);
    saving.join();
    std::_Exit(saved ? 0 : 3);
  }
  // The lock is held for good: an open waiting (its own 10 s) since before
  // the end, for the lock among processes, and one begun once the end
  // began, waiting for the lock of the process behind it, both end at the
  // end's deadline (300 ms); one begun after it is refused at once.
  using Clock = std::chrono::steady_clock;
  const auto other = FacadeOn(path);
  std::atomic<bool> waiting{false};
  bool openedBefore = false;
  bool openedAfter = false;
  Clock::time_point endedBefore;
  Clock::time_point endedAfter;
  std::thread before([&] {
    waiting = true;
    openedBefore = other->Open();
    endedBefore = Clock::now();
  });
  Await([&waiting] { return waiting.load(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  File::BeginEndOfProcess(std::chrono::milliseconds(300), File::ExchangesAtTheEnd::kUntilDeadline);
  const auto began = Clock::now();
  std::thread after([&] {
    openedAfter = facade->Open();
    endedAfter = Clock::now();
  });
  before.join();
  after.join();
  const auto late = Clock::now();
  const bool openedLate = FacadeOn(path)->Open();
  const auto ms = [](Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  std::printf("ended %d %ld %ld %ld\n", openedBefore || openedAfter || openedLate ? 1 : 0,
              ms(endedBefore - began), ms(endedAfter - began), MsSince(late));
  std::fflush(stdout);
  std::_Exit(0);
}

// A fork has begun (its first handler has run).
std::atomic<bool> gForkBegan{false};

// Forks a child while another thread holds the lock of what the end of the
// process looks at, until the fork has begun: the child ends by exit() at
// once. Prints "child ended" once it has, or "child hung" when it still
// had not ended within 10 s of its own (it is killed; KilledWhenHung).
[[noreturn]] void ForkWhileTheEndsLockIsHeld(const char* path) {
  // Registered before the first bracket: the child ends after its end ran.
  gForkingProcess = ::getpid();
  std::atexit(EndForkedChild);
  // A bracket first: the end is registered with exit(), as in any process
  // that used a mock file.
  const auto facade = FacadeOn(path);
  facade->Open();
  facade->Close(false);
  facade->ExchangeEnded();
  // Registered after the kit's: runs first as a fork begins.
  (void)::pthread_atfork([] { gForkBegan = true; }, nullptr, nullptr);
  std::atomic<bool> held{false};
  std::thread holder([&held] {
    protocol::channel::File::HoldEndOfProcessLockForTesting([&held] {
      held = true;
      Await([] { return gForkBegan.load(); });
      // The fork, where it does not wait for the lock, copies it held.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  });
  Await([&held] { return held.load(); });
  const pid_t child = ::fork();
  if (child == 0) std::exit(0);
  holder.join();
  std::printf(KilledWhenHung(child) ? "child hung\n" : "child ended\n");
  std::fflush(stdout);
  std::_Exit(0);
}

// With tracing on, saves the mock file at `path` again and again on a
// thread (the bracket that the end refuses traces why) while the main
// thread ends the process by exit() after the third save.
[[noreturn]] void TracingSaves(const char* path) {
  utilities::logging::g_traceAgent.Initialize(1000, false);
  static std::atomic<int> saves{0};
  const auto facade = FacadeOn(path);
  std::thread([facade] {
    for (int i = 0;; ++i) {
      const bool opened = facade->Open();
      if (opened) facade->SetString({"state", "speakerVolume"}, std::to_string(i));
      facade->Close(opened);
      facade->ExchangeEnded();
      ++saves;
    }
  }).detach();
  Await([] { return saves >= 3; });
  std::exit(0);
}

// Runs the role before the first test and ends the process.
class ChildRole : public ::testing::Environment {
 public:
  explicit ChildRole(std::string role) : role_(std::move(role)) {}

  void SetUp() override {
    // The arguments, from the kernel's copy of the command line.
    std::vector<std::string> arguments;
    if (FILE* file = std::fopen("/proc/self/cmdline", "rb")) {
      std::string current;
      for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        if (c != 0) {
          current += static_cast<char>(c);
          continue;
        }
        arguments.push_back(current);
        current.clear();
      }
      std::fclose(file);
    }
    if (role_ == "setter" && arguments.size() == 5) {
      Setter(arguments[1].c_str(), arguments[2], std::atoi(arguments[3].c_str()), arguments[4].c_str());
    }
    if (role_ == "threshold" && arguments.size() == 5) {
      ThresholdSetter(arguments[1].c_str(), std::atoi(arguments[2].c_str()), std::atoi(arguments[3].c_str()),
                      arguments[4].c_str());
    }
    if (role_ == "holder" && (arguments.size() == 2 || (arguments.size() == 3 && arguments[2] == "child"))) {
      Holder(arguments[1].c_str(), arguments.size() == 3);
    }
    if (role_ == "restarting" && arguments.size() == 3) {
      Restarting(arguments[1].c_str(), arguments[2]);
    }
    if (role_ == "user-set" && arguments.size() == 7) {
      UserSet(static_cast<uid_t>(std::atol(arguments[1].c_str())),
              static_cast<gid_t>(std::atol(arguments[2].c_str())),
              static_cast<gid_t>(std::atol(arguments[3].c_str())), arguments[4].c_str(), arguments[5],
              arguments[6]);
    }
    if (role_ == "user-monitor" && arguments.size() == 5) {
      UserMonitor(static_cast<uid_t>(std::atol(arguments[1].c_str())),
                  static_cast<gid_t>(std::atol(arguments[2].c_str())),
                  static_cast<gid_t>(std::atol(arguments[3].c_str())), arguments[4].c_str());
    }
    if (role_ == "user-sets" &&
        (arguments.size() == 7 || (arguments.size() == 8 && arguments[7] == "until-looked"))) {
      UserSets(static_cast<uid_t>(std::atol(arguments[1].c_str())), arguments[2].c_str(), arguments[3],
               std::atoi(arguments[4].c_str()), std::atol(arguments[5].c_str()), arguments[6].c_str(),
               arguments.size() == 8);
    }
    if (role_ == "reader" && arguments.size() == 6) {
      Reader(static_cast<uid_t>(std::atol(arguments[1].c_str())), arguments[2].c_str(), arguments[3],
             arguments[4].c_str(), static_cast<std::size_t>(std::atol(arguments[5].c_str())));
    }
    if (role_ == "saving" && arguments.size() == 3) Saving(arguments[1].c_str(), arguments[2]);
    if (role_ == "end-times" && arguments.size() == 3) EndTimes(arguments[1].c_str(), arguments[2]);
    if (role_ == "end-admits" && arguments.size() == 3) EndAdmits(arguments[1].c_str(), arguments[2]);
    if (role_ == "fork-held" && arguments.size() == 2) ForkWhileTheEndsLockIsHeld(arguments[1].c_str());
    if (role_ == "tracing-saves" && arguments.size() == 2) TracingSaves(arguments[1].c_str());
    if (role_ == "killed-in-save" && arguments.size() == 4) {
      KilledInSave(arguments[1].c_str(), arguments[2], arguments[3]);
    }
    std::fprintf(stderr, "unknown mock file child role %s\n", role_.c_str());
    std::_Exit(2);
  }

 private:
  std::string role_;
};

[[maybe_unused]] const bool kChildRole = [] {
  const char* role = std::getenv(kRoleVariable);
  if (role == nullptr) return false;
  ::testing::AddGlobalTestEnvironment(new ChildRole(role));
  return true;
}();

}  // namespace

bool StartMockFileChild(platform::process::ChildProcess& child, const std::string& role,
                        std::vector<std::string> arguments) {
  platform::process::ChildProcess::Options options;
  options.executable = SelfPath();
  options.arguments = std::move(arguments);
  options.environment = {std::string(kRoleVariable) + "=" + role};
  // The sanitizers' settings too: a finding in a child ends it before its
  // last line, as it would end this program.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) options.environment.push_back(std::string(name) + "=" + value);
  }
  return child.Start(options);
}

}  // namespace bexlon::testing
