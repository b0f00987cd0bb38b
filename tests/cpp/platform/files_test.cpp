// WriteNewFile, ReplaceExistingFile and TakeAdvisoryLock on the machine's
// file system: a new file is made only where nothing stands, with the
// permissions asked for, and goes again when it cannot be written whole; a
// replacement takes the place of the very file held, with the permissions it
// has then, never makes a file that is not there, never writes over another
// file made at its path, one written anew in place or one made read-only and
// never hides what took its place, with the exchange of two names and
// without it (ExchangeRefusal), whether that happens before the call or just
// as the exchange is asked for (BeforeExchange), and with the owner and
// group the file had where its saver (a real user of another process) may
// give them, never granting anyone more; only a refusal of the check whether
// the saver may write it stops it (CallRefusal); a lock waits for its holder
// within its bound, is made only for a regular file and not where it cannot
// be (nor left where the file system takes no locks), gives the guarded
// file's group bits to no other group, and is removed by its holder as it
// lets go, without ever letting two holders meet. A rename without
// replacing never replaces what stands at its target, with and without the
// calls it prefers (CallRefusal); the lock of a file itself has one holder,
// under any name the file takes.
#include "platform/Files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../support/OtherUsers.h"
#include "../../support/WithoutAccessOverride.h"
#include "../mockbench/TempDir.h"
#include "ExchangeRefusal.h"

namespace {

namespace fs = std::filesystem;
using bexlon::platform::AdvisoryLock;
using bexlon::platform::AdvisoryLockResult;
using bexlon::platform::HeldFile;
using bexlon::platform::ReplaceExistingFile;
using bexlon::platform::ReplaceResult;
using bexlon::platform::TakeAdvisoryLock;
using bexlon::testing::BeforeExchange;
using bexlon::testing::CallRefusal;
using bexlon::testing::CanActAsOtherUsers;
using bexlon::testing::ExchangeRefusal;
using bexlon::testing::kOtherUsersNeeded;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& path) { return bexlon::test::TempDir::Read(path.string()); }

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// The file held (its first bytes, read from the start).
std::string ReadHeld(HeldFile& file) {
  char buffer[16] = {};
  std::error_code error;
  const std::ptrdiff_t got = file.Read(buffer, sizeof(buffer), error);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

TEST(ReplaceExistingFile, TakesOnlyThePlaceOfTheFileHeldWithAndWithoutTheExchange) {
  const fs::perms kMode = fs::perms::owner_read | fs::perms::owner_write;
  struct Situation {
    const char* name;
    // Done to the target, the file held (holding "old", kMode), before the
    // call or just as the exchange is asked for.
    std::function<void(const fs::path& target)> act;
    ReplaceResult result;
    std::errc error;           // for kGone and kNotAFile
    fs::perms mode;            // the target's afterwards, when a file
    const char* text;          // the target's afterwards, when a file
    const char* held = "old";  // what the file held reads afterwards, when not replaced
  };
  const Situation situations[] = {
      {"the file is there", [](const fs::path&) {}, ReplaceResult::kReplaced, {}, kMode, "new"},
      {"its permissions changed",
       [](const fs::path& t) { fs::permissions(t, fs::perms::group_read, fs::perm_options::add); },
       ReplaceResult::kReplaced,
       {},
       kMode | fs::perms::group_read,
       "new"},
      {"the file is gone",
       [](const fs::path& t) { fs::remove(t); },
       ReplaceResult::kGone,
       std::errc::no_such_file_or_directory,
       {},
       nullptr},
      {"a directory took its place",
       [](const fs::path& t) {
         fs::remove(t);
         fs::create_directory(t);
         std::ofstream(t / "inside") << "kept";
       },
       ReplaceResult::kNotAFile,
       std::errc::is_a_directory,
       {},
       nullptr},
      {"another file was made at its path",
       [](const fs::path& t) {
         fs::remove(t);
         std::ofstream(t) << "other";
         fs::permissions(t, kMode);
       },
       ReplaceResult::kAnotherFile,
       {},
       kMode,
       "other"},
      {"it was written anew in place",
       [](const fs::path& t) { std::ofstream(t, std::ios::trunc) << "mine"; },
       ReplaceResult::kAnotherFile,
       {},
       kMode,
       "mine",
       "mine"},
      {"it was made read-only",
       [](const fs::path& t) { fs::permissions(t, fs::perms::owner_read); },
       ReplaceResult::kReadOnly,
       {},
       fs::perms::owner_read,
       "old"},
  };
  // 0: the file system exchanges the names; else what it answers instead.
  const int refusals[] = {0, EOPNOTSUPP, EPERM, EINVAL};
  for (const bool atTheExchange : {false, true}) {
    for (const int refusal : refusals) {
      for (const Situation& s : situations) {
        SCOPED_TRACE(std::string(s.name) + (atTheExchange ? " at the exchange" : " before the call") +
                     ", refusal " + std::to_string(refusal));
        const bexlon::test::TempDir temp;
        const fs::path dir = temp.path();
        const fs::path target = dir / "device.json";
        const fs::path replacement = dir / ".device.json.tmp";
        std::ofstream(target) << "old";
        fs::permissions(target, kMode);
        std::ofstream(replacement) << "new";
        HeldFile file;
        std::error_code error;
        ASSERT_TRUE(file.Open(target, error)) << error.message();
        std::optional<ExchangeRefusal> refused;
        if (refusal != 0) refused.emplace(refusal);
        std::optional<BeforeExchange> intruder;
        if (atTheExchange) {
          intruder.emplace([&] { s.act(target); });
        } else {
          s.act(target);
        }

        EXPECT_EQ(ReplaceExistingFile(replacement, target, file, error), s.result) << error.message();
        const bool replaced = s.result == ReplaceResult::kReplaced;
        // An exchange is asked for only when the file was found as it may be
        // replaced.
        if (intruder) {
          EXPECT_TRUE(intruder->Ran());
        }
        if (refused) {
          EXPECT_EQ(refused->Refused(), replaced || atTheExchange ? 1 : 0);
        }
        if (s.result == ReplaceResult::kGone || s.result == ReplaceResult::kNotAFile) {
          EXPECT_EQ(error, s.error);
        }
        if (s.text != nullptr) {
          EXPECT_EQ(Slurp(target), s.text);
          EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, s.mode);
        }
        if (replaced) {
          EXPECT_EQ(Names(dir), std::set<std::string>{"device.json"});  // the old content went with its name
          EXPECT_EQ(ReadHeld(file), "new");                             // the file held is the new one
          continue;
        }
        // The replacement is left for the caller, as it was; whatever stood at
        // the target stays there, under its own name, and the file held is
        // still the one read.
        EXPECT_EQ(Slurp(replacement), "new");
        EXPECT_EQ(ReadHeld(file), s.held);
        if (fs::is_directory(target)) {
          EXPECT_EQ(Slurp(target / "inside"), "kept");
        }
        const std::set<std::string> left =
            s.result == ReplaceResult::kGone ? std::set<std::string>{".device.json.tmp"}  // no file was made
                                             : std::set<std::string>{"device.json", ".device.json.tmp"};
        EXPECT_EQ(Names(dir), left);
      }
    }
  }

  // Without a file held, no file is the one to replace.
  const bexlon::test::TempDir temp;
  const fs::path target = fs::path(temp.path()) / "device.json";
  std::ofstream(target) << "old";
  std::ofstream(fs::path(temp.path()) / "new.tmp") << "new";
  HeldFile none;
  std::error_code error;
  EXPECT_EQ(ReplaceExistingFile(fs::path(temp.path()) / "new.tmp", target, none, error),
            ReplaceResult::kAnotherFile);
  EXPECT_EQ(Slurp(target), "old");
}

// Only a refusal of the check whether this user may write the file (EACCES)
// stops the save; a sandbox that answers the check itself with EPERM (an
// older seccomp profile, for faccessat2) does not.
TEST(ReplaceExistingFile, OnlyARefusalOfTheAccessCheckStopsIt) {
  struct Case {
    int answer;
    ReplaceResult result;
    const char* text;
  };
  const Case cases[] = {{EPERM, ReplaceResult::kReplaced, "new"}, {EACCES, ReplaceResult::kReadOnly, "old"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const bexlon::test::TempDir temp;
    const fs::path target = fs::path(temp.path()) / "device.json";
    const fs::path replacement = fs::path(temp.path()) / ".device.json.tmp";
    std::ofstream(target) << "old";
    std::ofstream(replacement) << "new";
    HeldFile file;
    std::error_code error;
    ASSERT_TRUE(file.Open(target, error));
    {
      const CallRefusal refused(CallRefusal::Call::kAccessCheck, c.answer);
      EXPECT_EQ(ReplaceExistingFile(replacement, target, file, error), c.result) << error.message();
    }
    EXPECT_EQ(Slurp(target), c.text);
  }
}

// A new file is made only where nothing stands (not through a link either),
// with the permissions asked for less the umask, and written whole through
// the descriptor that made it; one that cannot be written whole goes again.
TEST(WriteNewFile, MakesOnlyANewFileWithThePermissionsAskedForAndWritesItWhole) {
  using bexlon::platform::FileVersion;
  using bexlon::platform::kOwnerOnly;
  using bexlon::platform::WriteNewFile;
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> before;  // what stands at dir/"new" first
    fs::perms asked;
    mode_t umask;
    std::errc error;     // {} when made
    mode_t mode;         // the file's when made
    long sizeLimit = 0;  // RLIMIT_FSIZE while writing; 0: none
  };
  const Case cases[] = {
      {"owner only, whatever the umask", [](const fs::path&) {}, kOwnerOnly, 0, {}, 0600},
      {"owner only, a narrow umask", [](const fs::path&) {}, kOwnerOnly, 077, {}, 0600},
      {"a new file's permissions", [](const fs::path&) {}, bexlon::platform::kAnyNewFile, 022, {}, 0644},
      {"a file there", [](const fs::path& dir) { std::ofstream(dir / "new") << "theirs"; }, kOwnerOnly, 022,
       std::errc::file_exists, 0},
      {"a link to nothing", [](const fs::path& dir) { fs::create_symlink("other", dir / "new"); }, kOwnerOnly,
       022, std::errc::file_exists, 0},
      {"not written whole", [](const fs::path&) {}, kOwnerOnly, 022, std::errc::file_too_large, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bexlon::test::TempDir temp;
    const fs::path dir = temp.path();
    const fs::path path = dir / "new";
    c.before(dir);
    const std::set<std::string> before = Names(dir);
    FileVersion made;
    std::error_code error;
    const mode_t umask = ::umask(c.umask);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const auto xfsz = ::signal(SIGXFSZ, SIG_IGN);
    if (c.sizeLimit != 0) {
      const rlimit narrow{static_cast<rlim_t>(c.sizeLimit), limit.rlim_max};
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &narrow), 0);
    }
    const bool written = WriteNewFile(path, "new text", 8, c.asked, made, error);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, xfsz);
    ::umask(umask);
    EXPECT_EQ(written, c.error == std::errc{}) << error.message();
    if (!written) {
      EXPECT_EQ(error, c.error) << error.message();
      EXPECT_EQ(Names(dir), before);  // nothing made, nothing kept of a file made
      if (fs::is_regular_file(fs::symlink_status(path))) {
        EXPECT_EQ(Slurp(path), "theirs");
      }
      continue;
    }
    EXPECT_EQ(Slurp(path), "new text");
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode) << std::oct << (status.st_mode & 07777);
    FileVersion there;
    ASSERT_TRUE(bexlon::platform::FileVersionAt(path, there, error));
    EXPECT_EQ(made.number, there.number);
    EXPECT_EQ(made.size, 8u);
    EXPECT_EQ(made.written, there.written);
  }
}

// A group other than this process's own that it may give a file it made:
// any for root (as CI runs), else one of its other groups; none (its own)
// when it has no other.
gid_t AnotherGroup() {
  if (::geteuid() == 0) return ::getegid() + 1000;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(
      static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  for (const gid_t group : groups) {
    if (group != ::getegid()) return group;
  }
  return ::getegid();
}

TEST(AdvisoryLock, WaitsForItsHolderWithinTheBoundAndIsMadeForTheUsersOfTheGuardedFile) {
  const bexlon::test::TempDir temp;
  const fs::path guarded = fs::path(temp.path()) / "device.json";
  const fs::path path = fs::path(temp.path()) / ".device.json.lock";
  const auto mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::group_write | fs::perms::others_read | fs::perms::owner_exec;
  std::ofstream(guarded) << "{}";
  fs::permissions(guarded, mode);
  const gid_t group = AnotherGroup();
  ASSERT_EQ(::chown(guarded.c_str(), static_cast<uid_t>(-1), group), 0);
  const mode_t umask = ::umask(077);  // not what the lock file gets
  AdvisoryLock holder;
  std::error_code error;
  EXPECT_EQ(TakeAdvisoryLock(path, guarded, Clock::now(), holder, error), AdvisoryLockResult::kHeld)
      << error.message();
  ::umask(umask);
  EXPECT_TRUE(holder.Held());
  // Its read and write bits and its group: whoever may use the file may
  // open the lock.
  struct stat made {};
  ASSERT_EQ(::stat(path.c_str(), &made), 0);
  EXPECT_EQ(fs::status(path).permissions(), mode & ~fs::perms::owner_exec);
  EXPECT_EQ(made.st_gid, group);
  EXPECT_EQ(made.st_size, 0);

  // Another open of the file is another holder, as another process is.
  AdvisoryLock waiter;
  auto started = Clock::now();
  EXPECT_EQ(TakeAdvisoryLock(path, guarded, started + 200ms, waiter, error), AdvisoryLockResult::kBusy);
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(waiter.Held());

  AdvisoryLock moved = std::move(holder);
  EXPECT_FALSE(holder.Held());
  // Its holder removes it as it lets go; the next one makes it anew.
  moved.Release();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  started = Clock::now();
  EXPECT_EQ(TakeAdvisoryLock(path, guarded, started + 10s, waiter, error), AdvisoryLockResult::kHeld);
  EXPECT_LT(Clock::now() - started, 5s);  // not at the deadline
  EXPECT_TRUE(fs::exists(path));
  // A lock file that its holder (killed, say) left behind is taken, with
  // or without its file, and removed.
  waiter.Release();
  std::ofstream(path).flush();
  fs::remove(guarded);
  EXPECT_EQ(TakeAdvisoryLock(path, guarded, Clock::now(), waiter, error), AdvisoryLockResult::kHeld);
  waiter.Release();
  EXPECT_EQ(Names(temp.path()), std::set<std::string>{});
}

// The lock file a waiter opened may be removed by its holder before the
// waiter gets its lock, and another process may make and lock the file
// anew at once: the waiter then takes the new file's lock in turn, never a
// lock of its own beside the other's.
TEST(AdvisoryLock, AWaiterOnALockFileItsHolderRemovedNeverHoldsItBesideTheNextHolder) {
  const bexlon::test::TempDir temp;
  const fs::path guarded = fs::path(temp.path()) / "device.json";
  const fs::path path = fs::path(temp.path()) / ".device.json.lock";
  std::ofstream(guarded) << "{}";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    AdvisoryLock first;
    std::error_code error;
    ASSERT_EQ(TakeAdvisoryLock(path, guarded, Clock::now(), first, error), AdvisoryLockResult::kHeld);
    AdvisoryLock waiting;
    std::atomic<bool> held{false};
    std::thread waiter([&] {
      std::error_code ec;
      held = TakeAdvisoryLock(path, guarded, Clock::now() + 10s, waiting, ec) == AdvisoryLockResult::kHeld;
    });
    std::this_thread::sleep_for(5ms);  // the waiter has the first file open by now
    first.Release();
    AdvisoryLock next;
    const bool nextHeld =
        TakeAdvisoryLock(path, guarded, Clock::now() + 100ms, next, error) == AdvisoryLockResult::kHeld;
    if (nextHeld) {
      // Time for a waiter that wrongly took a lock of its own to say so.
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(held.load()) << "two holders";
    } else {
      // The waiter held it before the next holder gave up; its take returns.
      const auto until = Clock::now() + 10s;
      while (!held.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(held.load()) << "no holder";
    }
    next.Release();
    waiter.join();
    EXPECT_TRUE(held);
    waiting.Release();
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
}

TEST(AdvisoryLock, IsUnavailableWhereItCannotBeMadeOrOpenedAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& lock)> make;
    int lockRefusal = 0;  // what flock answers
  };
  const auto guard = [](const fs::path& dir) { std::ofstream(dir / "device.json") << "{}"; };
  const Case cases[] = {
      // The lock file made for the lock goes again.
      {"a file system without locks", [guard](const fs::path& dir, const fs::path&) { guard(dir); }, ENOLCK},
      // Nothing to guard: no lock file is made.
      {"no file to guard", [](const fs::path&, const fs::path&) {}},
      {"a directory to guard",
       [](const fs::path& dir, const fs::path&) { fs::create_directory(dir / "device.json"); }},
      {"directory not writable",
       [guard](const fs::path& dir, const fs::path&) {
         guard(dir);
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"lock file not readable",
       [guard](const fs::path& dir, const fs::path& lock) {
         guard(dir);
         std::ofstream(lock).flush();
         fs::permissions(lock, fs::perms::none);
       }},
      {"a link in its place",
       [guard](const fs::path& dir, const fs::path& lock) {
         guard(dir);
         std::ofstream(dir / "elsewhere") << "untouched";
         fs::create_symlink("elsewhere", lock);
       }},
      {"a directory in its place",
       [guard](const fs::path& dir, const fs::path& lock) {
         guard(dir);
         fs::create_directory(lock);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bexlon::test::TempDir temp;
    const fs::path dir = fs::path(temp.path()) / "mocks";
    fs::create_directory(dir);
    const fs::path lock = dir / ".device.json.lock";
    c.make(dir, lock);
    const std::set<std::string> before = Names(dir);
    AdvisoryLock held;
    std::error_code error;
    {
      bexlon::testing::WithoutAccessOverride unprivileged;  // root too meets the permissions
      std::optional<CallRefusal> refused;
      if (c.lockRefusal != 0) refused.emplace(CallRefusal::Call::kLock, c.lockRefusal);
      EXPECT_EQ(TakeAdvisoryLock(lock, dir / "device.json", Clock::now() + 1s, held, error),
                AdvisoryLockResult::kUnavailable);
    }
    EXPECT_TRUE(error);
    EXPECT_FALSE(held.Held());
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(Names(dir), before);
    if (fs::exists(dir / "elsewhere")) {
      EXPECT_EQ(Slurp(dir / "elsewhere"), "untouched");
    }
  }
}

// Runs `body` in a child process as the user `uid` with the group `gid` and
// the supplementary groups `groups` (none need exist in /etc/passwd): its
// exit status, or -1 when the child did not end normally.
int RunAs(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Gives the file at `path` an access list that adds read and write for
// `user` to what its mode grants (the bytes of system.posix_acl_access);
// false where the file system keeps no such lists.
bool ListReaderWriter(const fs::path& path, uid_t user) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  const std::uint32_t none = 0xffffffffu;
  const std::uint32_t entries[][2] = {
      {0x01, none},                // the owner
      {0x02, user}, {0x04, none},  // the group
      {0x10, none},                // the mask
      {0x20, none},                // anyone else
  };
  const std::uint16_t perms[] = {static_cast<std::uint16_t>((status.st_mode >> 6) & 07), 06,
                                 static_cast<std::uint16_t>((status.st_mode >> 3) & 07),
                                 static_cast<std::uint16_t>(((status.st_mode >> 3) & 07) | 06),
                                 static_cast<std::uint16_t>(status.st_mode & 07)};
  std::string bytes;
  const auto put = [&bytes](std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  };
  put(2, 4);  // the version
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    put(entries[i][0], 2);
    put(perms[i], 2);
    put(entries[i][1], 4);
  }
  if (::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0) return true;
  EXPECT_TRUE(errno == ENOTSUP || errno == EOPNOTSUPP) << std::strerror(errno);
  return false;
}

// A file of user 1000 and group 100, replaced by a save of root or another
// user, made in a directory that every user may write.
TEST(ReplaceExistingFile, GivesTheFileItsOwnerAndGroupWhereTheSaverMayAndNeverMore) {
  ASSERT_TRUE(CanActAsOtherUsers()) << kOtherUsersNeeded;
  constexpr uid_t kOwner = 1000;
  constexpr gid_t kShared = 100;
  struct Save {
    const char* name;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    mode_t before;
    ReplaceResult result;
    uid_t owner;  // the file's afterwards
    gid_t group;
    mode_t after;
    bool listed = false;  // the file's access list lets user 1002 read and write it
  };
  const Save saves[] = {
      {"root", 0, 0, {}, 0660, ReplaceResult::kReplaced, kOwner, kShared, 0660},
      {"its owner, a member of its group",
       kOwner,
       kOwner,
       {kShared},
       0660,
       ReplaceResult::kReplaced,
       kOwner,
       kShared,
       0660},
      {"another member of its group",
       1001,
       1001,
       {kShared},
       0660,
       ReplaceResult::kReplaced,
       1001,
       kShared,
       0660},
      // The new owner gets what it could do before, not what the owner
      // could.
      {"another member, the owner's bits",
       1001,
       1001,
       {kShared},
       0760,
       ReplaceResult::kReplaced,
       1001,
       kShared,
       0660},
      // The set-group-ID bit stays with its group, the set-user-ID bit goes
      // with its owner.
      {"another member, special bits",
       1001,
       1001,
       {kShared},
       06660,
       ReplaceResult::kReplaced,
       1001,
       kShared,
       02660},
      // The group cannot be given: the group it gets has no more than
      // anyone, and the set-group-ID bit, which came with the group, goes.
      {"its owner, not a member of its group",
       kOwner,
       kOwner,
       {},
       0664,
       ReplaceResult::kReplaced,
       kOwner,
       kOwner,
       0644},
      {"its owner, not a member of its group, set-group-ID",
       kOwner,
       kOwner,
       {},
       02664,
       ReplaceResult::kReplaced,
       kOwner,
       kOwner,
       0644},
      {"anyone, where anyone may write", 1002, 1002, {}, 0666, ReplaceResult::kReplaced, 1002, 1002, 0666},
      // Nobody who falls into another class gains: not the group, which
      // had nothing, where only anyone else may write...
      {"anyone, where only anyone may write",
       1002,
       1002,
       {},
       0606,
       ReplaceResult::kReplaced,
       1002,
       1002,
       0600},
      // ... nor the old owner, which had nothing, where only the group may.
      {"another member, where only the group may write",
       1001,
       1001,
       {kShared},
       0066,
       ReplaceResult::kReplaced,
       1001,
       kShared,
       0600},
      // The saver gets what the access list let it do.
      {"a user the file's access list lets write",
       1002,
       1002,
       {},
       0660,
       ReplaceResult::kReplaced,
       1002,
       1002,
       0600,
       true},
      // Not this user's to change: it stays the owner's.
      {"a member who may only read it",
       1001,
       1001,
       {kShared},
       0640,
       ReplaceResult::kReadOnly,
       kOwner,
       kShared,
       0640},
  };
  for (const Save& save : saves) {
    SCOPED_TRACE(save.name);
    const bexlon::test::TempDir temp;
    const fs::path dir = temp.path();
    fs::permissions(dir, fs::perms::all);
    const fs::path target = dir / "device.json";
    std::ofstream(target) << "old";
    ASSERT_EQ(::chown(target.c_str(), kOwner, kShared), 0);
    ASSERT_EQ(::chmod(target.c_str(), save.before), 0);
    if (save.listed && !ListReaderWriter(target, 1002)) {
      std::printf("[ SKIPPED  ] %s: no access lists here\n", save.name);
      continue;
    }

    const int result = RunAs(save.uid, save.gid, save.groups, [&] {
      ::umask(022);
      const fs::path replacement = dir / ".device.json.tmp";
      HeldFile file;
      std::error_code error;
      if (!file.Open(target, error)) return 101;
      std::ofstream(replacement) << "new";
      return static_cast<int>(ReplaceExistingFile(replacement, target, file, error));
    });
    ASSERT_EQ(result, static_cast<int>(save.result));
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(Slurp(target), save.result == ReplaceResult::kReplaced ? "new" : "old");
    EXPECT_EQ(after.st_uid, save.owner);
    EXPECT_EQ(after.st_gid, save.group);
    EXPECT_EQ(after.st_mode & 07777, save.after) << std::oct << (after.st_mode & 07777);
  }
}

// The lock file of a 0640 file of user 1000 and group 100, made by another
// user: the group's bits go to the file's group where its maker may give it
// that group, else its group gets no more than anyone else.
TEST(AdvisoryLock, GivesTheGroupsBitsOnlyToTheGuardedFilesGroup) {
  ASSERT_TRUE(CanActAsOtherUsers()) << kOtherUsersNeeded;
  struct Maker {
    const char* name;
    uid_t uid;
    std::vector<gid_t> groups;
    gid_t group;  // the lock file's
    mode_t mode;
  };
  const Maker makers[] = {{"a member of its group", 1001, {100}, 100, 0640},
                          {"anyone else", 1002, {}, 1002, 0600}};
  for (const Maker& maker : makers) {
    SCOPED_TRACE(maker.name);
    const bexlon::test::TempDir temp;
    const fs::path dir = temp.path();
    fs::permissions(dir, fs::perms::all);
    const fs::path guarded = dir / "device.json";
    const fs::path lock = dir / ".device.json.lock";
    std::ofstream(guarded) << "{}";
    ASSERT_EQ(::chown(guarded.c_str(), 1000, 100), 0);
    ASSERT_EQ(::chmod(guarded.c_str(), 0640), 0);
    ASSERT_EQ(
        RunAs(maker.uid, maker.uid, maker.groups,
              [&] {
                AdvisoryLock held;
                std::error_code error;
                if (TakeAdvisoryLock(lock, guarded, Clock::now(), held, error) != AdvisoryLockResult::kHeld) {
                  return 1;
                }
                ::_exit(0);  // held to the end: the lock file stays to be looked at
              }),
        0);
    struct stat made {};
    ASSERT_EQ(::stat(lock.c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, maker.uid);
    EXPECT_EQ(made.st_gid, maker.group);
    EXPECT_EQ(made.st_mode & 07777, maker.mode) << std::oct << (made.st_mode & 07777);
  }
}

// A rename that never replaces what stands at its target: with the rename
// that does not replace, with a second name and a removal where that is
// refused, and with a look and a rename where second names are refused too.
TEST(RenameWithoutReplacing, NeverReplacesWhatStandsAtTheTarget) {
  struct Case {
    const char* name;
    int noReplaceRefusal;  // what renameat2 with RENAME_NOREPLACE answers
    int linkRefusal;       // what linkat answers
  };
  const Case cases[] = {
      {"the rename that does not replace", 0, 0},
      {"without it", EINVAL, 0},
      {"without it and without second names", EINVAL, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bexlon::test::TempDir dir;
    const fs::path from = fs::path(dir.path()) / ".from";
    const fs::path to = fs::path(dir.path()) / "to.json";
    std::optional<CallRefusal> noReplace;
    std::optional<CallRefusal> link;
    if (c.noReplaceRefusal != 0)
      noReplace.emplace(CallRefusal::Call::kRenameWithoutReplacing, c.noReplaceRefusal);
    if (c.linkRefusal != 0) link.emplace(CallRefusal::Call::kLink, c.linkRefusal);
    std::error_code error;

    // Nothing at the target: renamed, a link as itself.
    std::ofstream(from) << "moved";
    EXPECT_TRUE(bexlon::platform::RenameWithoutReplacing(from, to, error)) << error.message();
    EXPECT_EQ(Slurp(to), "moved");
    fs::create_symlink("to.json", from);
    const fs::path linked = fs::path(dir.path()) / "linked.json";
    EXPECT_TRUE(bexlon::platform::RenameWithoutReplacing(from, linked, error)) << error.message();
    EXPECT_EQ(fs::read_symlink(linked), "to.json");
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"to.json", "linked.json"}));

    // Something at the target (a file, a dangling link): both stay.
    for (const fs::path& target : {to, linked}) {
      fs::remove(to);
      if (target == to) std::ofstream(to) << "mine";
      std::ofstream(from) << "aside";
      EXPECT_FALSE(bexlon::platform::RenameWithoutReplacing(from, target, error));
      EXPECT_EQ(error, std::errc::file_exists);
      EXPECT_EQ(Slurp(from), "aside");
    }
    EXPECT_EQ(fs::read_symlink(linked), "to.json");

    // Nothing to rename.
    fs::remove(from);
    EXPECT_FALSE(bexlon::platform::RenameWithoutReplacing(from, fs::path(dir.path()) / "new.json", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  }
}

// The lock of a file itself: one holder at a time, in one process too,
// whatever name the file has meanwhile; a waiter gets it once its holder
// lets go; none where nothing regular stands or the file system takes no
// locks.
TEST(InodeLock, HasOneHolderUnderAnyNameAndIsUnavailableWhereItCannotBeTaken) {
  bexlon::test::TempDir dir;
  const fs::path path = fs::path(dir.path()) / "room.json";
  const fs::path renamed = fs::path(dir.path()) / ".room.json.rebooting";
  std::ofstream(path) << "{}";
  bexlon::platform::InodeLock first;
  bexlon::platform::InodeLock second;
  std::error_code error;
  ASSERT_EQ(bexlon::platform::TakeInodeLock(path, Clock::now(), first, error), AdvisoryLockResult::kHeld);
  EXPECT_TRUE(first.IsAt(path));
  fs::rename(path, renamed);
  EXPECT_FALSE(first.IsAt(path));
  EXPECT_TRUE(first.IsAt(renamed));
  EXPECT_EQ(bexlon::platform::TakeInodeLock(renamed, Clock::now(), second, error), AdvisoryLockResult::kBusy);
  EXPECT_FALSE(second.Held());

  // Measured from before the releaser starts its pause: the take cannot
  // end before the release.
  const auto started = Clock::now();
  std::thread releaser([&first] {
    std::this_thread::sleep_for(100ms);
    first.Release();
  });
  EXPECT_EQ(bexlon::platform::TakeInodeLock(renamed, Clock::now() + 10s, second, error),
            AdvisoryLockResult::kHeld);
  EXPECT_GE(Clock::now() - started, 100ms);
  releaser.join();
  // Another file at the name is not the one locked.
  fs::rename(renamed, path);
  std::ofstream(renamed) << "{}";
  EXPECT_FALSE(second.IsAt(renamed));
  second.Release();

  fs::create_directory(fs::path(dir.path()) / "dir.json");
  EXPECT_EQ(bexlon::platform::TakeInodeLock(fs::path(dir.path()) / "gone.json", Clock::now(), first, error),
            AdvisoryLockResult::kUnavailable);
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(bexlon::platform::TakeInodeLock(fs::path(dir.path()) / "dir.json", Clock::now(), first, error),
            AdvisoryLockResult::kUnavailable);
  {
    const CallRefusal noLocks(CallRefusal::Call::kLock, ENOLCK);
    EXPECT_EQ(bexlon::platform::TakeInodeLock(path, Clock::now() + 1s, first, error),
              AdvisoryLockResult::kUnavailable);
    EXPECT_EQ(error, std::errc::no_lock_available);
  }
  EXPECT_FALSE(first.Held());
  EXPECT_EQ(Slurp(path), "{}");
}

// A child forked (without exec) while the process holds its locks lets go
// of its copies as it is forked, without unlocking them: its release of the
// lock objects it inherited unlocks nothing of their holder's, nor removes
// the lock file, and once the holder lets go, the locks are free while the
// child still lives.
TEST(InodeLock, AForkedChildLetsGoOfItsCopiesWithoutUnlockingThem) {
  bexlon::test::TempDir dir;
  const fs::path path = fs::path(dir.path()) / "room.json";
  const fs::path lockFile = fs::path(dir.path()) / ".room.json.lock";
  std::ofstream(path) << "{}";
  bexlon::platform::InodeLock inode;
  bexlon::platform::AdvisoryLock advisory;
  std::error_code error;
  ASSERT_EQ(bexlon::platform::TakeInodeLock(path, Clock::now(), inode, error), AdvisoryLockResult::kHeld);
  ASSERT_EQ(bexlon::platform::TakeAdvisoryLock(lockFile, path, Clock::now(), advisory, error),
            AdvisoryLockResult::kHeld);
  int released[2] = {-1, -1};
  int gate[2] = {-1, -1};
  ASSERT_EQ(::pipe(released), 0);
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    inode.Release();
    advisory.Release();
    (void)::write(released[1], "r", 1);
    // Lives until the test closes its end of the pipe.
    ::close(gate[1]);
    char end = 0;
    (void)::read(gate[0], &end, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(gate[0]);
  // Only the child's end left open: a child that ends early ends the read.
  ::close(released[1]);
  char done = 0;
  EXPECT_EQ(::read(released[0], &done, 1), 1);
  bexlon::platform::InodeLock otherInode;
  bexlon::platform::AdvisoryLock otherAdvisory;
  EXPECT_EQ(bexlon::platform::TakeInodeLock(path, Clock::now(), otherInode, error),
            AdvisoryLockResult::kBusy);
  EXPECT_EQ(bexlon::platform::TakeAdvisoryLock(lockFile, path, Clock::now(), otherAdvisory, error),
            AdvisoryLockResult::kBusy);
  EXPECT_TRUE(fs::exists(lockFile));
  inode.Release();
  advisory.Release();
  EXPECT_EQ(bexlon::platform::TakeInodeLock(path, Clock::now(), otherInode, error),
            AdvisoryLockResult::kHeld);
  EXPECT_EQ(bexlon::platform::TakeAdvisoryLock(lockFile, path, Clock::now(), otherAdvisory, error),
            AdvisoryLockResult::kHeld);
  ::close(gate[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  ::close(released[0]);
}

// A lock let go of before a fork leaves nothing for the child to let go
// of: what the process opened since under its descriptor's number (here a
// pipe) is still that in a child forked (without exec) after.
TEST(InodeLock, AForkedChildKeepsWhatWasOpenedUnderTheNumberOfALockLetGoOf) {
  bexlon::test::TempDir dir;
  const fs::path path = fs::path(dir.path()) / "room.json";
  std::ofstream(path) << "{}";
  // The lowest number free: the lock's descriptor takes it, and once the
  // lock is let go of, the pipe's reading end.
  const int number = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(number, 0);
  ::close(number);
  bexlon::platform::InodeLock lock;
  std::error_code error;
  ASSERT_EQ(bexlon::platform::TakeInodeLock(path, Clock::now(), lock, error), AdvisoryLockResult::kHeld);
  struct stat locked {};
  struct stat file {};
  ASSERT_EQ(::fstat(number, &locked), 0);
  ASSERT_EQ(::stat(path.c_str(), &file), 0);
  ASSERT_EQ(locked.st_ino, file.st_ino) << "the lock's descriptor took another number";
  lock.Release();
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(ends[0], number) << "the pipe took another number";
  const pid_t child = ::fork();
  if (child == 0) {
    char got = 0;
    ::_exit(::write(ends[1], "p", 1) == 1 && ::read(ends[0], &got, 1) == 1 && got == 'p' ? 0 : 3);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's pipe was put aside as a lock";
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
