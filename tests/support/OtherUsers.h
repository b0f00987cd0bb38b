// Whether this test process may act as other users: root that may take the
// user 1002 with the groups 1002 and 100 (the highest that the tests which
// act as users 1000 to 1002 use). Tried in a child process, so that root
// without the right to change user (a rootless container that maps no other
// users) skips those tests instead of failing them.
//
//   if (!bexlon::testing::CanActAsOtherUsers()) GTEST_SKIP() << "...";
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bexlon::testing {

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
