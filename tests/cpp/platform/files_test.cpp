// ReplaceExistingFile and TakeAdvisoryLock on the machine's file system: a
// replacement takes the place of a file that is there, never makes one that
// is not and never hides what took its place, with the exchange of two
// names and without it (ExchangeRefusal); a lock waits for its holder within
// its bound and is not made where it cannot be.
#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../../support/WithoutAccessOverride.h"
#include "../mockbench/TempDir.h"
#include "ExchangeRefusal.h"

namespace {

namespace fs = std::filesystem;
using bexlon::platform::AdvisoryLock;
using bexlon::platform::AdvisoryLockResult;
using bexlon::platform::ReplaceExistingFile;
using bexlon::platform::TakeAdvisoryLock;
using bexlon::testing::ExchangeRefusal;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Slurp(const fs::path& path) { return bexlon::test::TempDir::Read(path.string()); }

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TEST(ReplaceExistingFile, TakesOnlyTheFilesPlaceWithAndWithoutTheExchange) {
  struct Situation {
    const char* name;
    // What stands at the target when the replacement is made: nothing, the
    // file, or a directory (holding a file) that took the file's place.
    std::function<void(const fs::path& target)> make;
    bool replaced;
    std::errc error;  // when not replaced
  };
  const Situation situations[] = {
      {"the file is there", [](const fs::path& t) { std::ofstream(t) << "old"; }, true, {}},
      {"the file is gone", [](const fs::path&) {}, false, std::errc::no_such_file_or_directory},
      {"a directory took its place",
       [](const fs::path& t) {
         fs::create_directory(t);
         std::ofstream(t / "inside") << "kept";
       },
       false, std::errc::is_a_directory},
  };
  // 0: the file system exchanges the names; else what it answers instead.
  const int refusals[] = {0, EOPNOTSUPP, EPERM, EINVAL};
  for (const int refusal : refusals) {
    for (const Situation& s : situations) {
      SCOPED_TRACE(std::string(s.name) + ", refusal " + std::to_string(refusal));
      const bexlon::test::TempDir temp;
      const fs::path dir = temp.path();
      const fs::path target = dir / "device.json";
      const fs::path replacement = dir / ".device.json.tmp";
      s.make(target);
      std::ofstream(replacement) << "new";
      std::optional<ExchangeRefusal> refused;
      if (refusal != 0) refused.emplace(refusal);

      std::error_code error;
      EXPECT_EQ(ReplaceExistingFile(replacement, target, error), s.replaced) << error.message();
      if (refused) {
        EXPECT_EQ(refused->Refused(), 1);
      }
      if (s.replaced) {
        EXPECT_FALSE(error);
        EXPECT_EQ(Slurp(target), "new");
        EXPECT_EQ(Names(dir), std::set<std::string>{"device.json"});  // the old content went with its name
        continue;
      }
      EXPECT_EQ(error, s.error);
      // The replacement is left for the caller, as it was; whatever stood at
      // the target stays there, under its own name.
      EXPECT_EQ(Slurp(replacement), "new");
      if (fs::is_directory(target)) {
        EXPECT_EQ(Slurp(target / "inside"), "kept");
        EXPECT_EQ(Names(dir), (std::set<std::string>{"device.json", ".device.json.tmp"}));
      } else {
        EXPECT_EQ(Names(dir), std::set<std::string>{".device.json.tmp"});  // no file was made
      }
    }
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
  // Without the guarded file, for this user alone.
  {
    AdvisoryLock alone;
    const fs::path lonely = fs::path(temp.path()) / ".gone.json.lock";
    EXPECT_EQ(TakeAdvisoryLock(lonely, fs::path(temp.path()) / "gone.json", Clock::now(), alone, error),
              AdvisoryLockResult::kHeld);
    EXPECT_EQ(fs::status(lonely).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }

  // Another open of the file is another holder, as another process is.
  AdvisoryLock waiter;
  auto started = Clock::now();
  EXPECT_EQ(TakeAdvisoryLock(path, guarded, started + 200ms, waiter, error), AdvisoryLockResult::kBusy);
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(waiter.Held());

  AdvisoryLock moved = std::move(holder);
  EXPECT_FALSE(holder.Held());
  moved.Release();
  started = Clock::now();
  EXPECT_EQ(TakeAdvisoryLock(path, guarded, started + 10s, waiter, error), AdvisoryLockResult::kHeld);
  EXPECT_LT(Clock::now() - started, 1s);
}

TEST(AdvisoryLock, IsUnavailableWhereItCannotBeMadeOrOpenedAndChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& lock)> make;
  };
  const Case cases[] = {
      {"directory not writable",
       [](const fs::path& dir, const fs::path&) {
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"lock file not readable",
       [](const fs::path&, const fs::path& lock) {
         std::ofstream(lock).flush();
         fs::permissions(lock, fs::perms::none);
       }},
      {"a link in its place",
       [](const fs::path& dir, const fs::path& lock) {
         std::ofstream(dir / "elsewhere") << "untouched";
         fs::create_symlink("elsewhere", lock);
       }},
      {"a directory in its place", [](const fs::path&, const fs::path& lock) { fs::create_directory(lock); }},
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

}  // namespace
