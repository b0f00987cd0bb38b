// Whether this test process may act as other users: root that may take the
// user 1002 with the groups 1002 and 100 (the highest that the tests which
// act as users 1000 to 1002 use). Tried in a child process, so that a test
// run without that right (not root, or a rootless container that maps no
// other users) fails with kOtherUsersNeeded at once instead of in the middle
// of a save; those tests are never skipped, since CI runs them as root.
//
//   ASSERT_TRUE(bexlon::testing::CanActAsOtherUsers()) << bexlon::testing::kOtherUsersNeeded;
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bexlon::testing {

inline constexpr const char* kOtherUsersNeeded =
    "this test acts as users 1000 to 1002 in group 100: run it as root that may change user";

inline bool CanActAsOtherUsers() {
  if (::geteuid() != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    const gid_t group = 100;
    const bool became = ::setgroups(1, &group) == 0 && ::setresgid(1002, 1002, 1002) == 0 &&
                        ::setresuid(1002, 1002, 1002) == 0;
    ::_exit(became ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace bexlon::testing
