#include "KernelSeams.h"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

namespace bexlon::testing::linuxbed {
namespace {

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// ---------------------------------------------------------------- poll

std::atomic<bool> g_oldPollArmed{false};
std::mutex g_oldPollMutex;
std::string g_oldPollNode;  // guarded by g_oldPollMutex

// True when `fd` is the open file of `node` (under umockdev, the testbed's
// file of that name).
bool IsNode(int fd, const std::string& node) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  const std::string path(target, static_cast<std::size_t>(n));
  return path.size() >= node.size() && path.compare(path.size() - node.size(), node.size(), node) == 0;
}

}  // namespace

OldHidrawPoll::OldHidrawPoll(const std::string& devNode) {
  std::lock_guard<std::mutex> lock(g_oldPollMutex);
  g_oldPollNode = devNode;
  g_oldPollArmed = true;
}

OldHidrawPoll::~OldHidrawPoll() { g_oldPollArmed = false; }

}  // namespace bexlon::testing::linuxbed

namespace lb = bexlon::testing::linuxbed;

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  static const auto next = lb::Next<int (*)(struct pollfd*, nfds_t, int)>("poll");
  if (!lb::g_oldPollArmed || fds == nullptr) return next(fds, nfds, timeout);
  std::string node;
  {
    std::lock_guard<std::mutex> lock(lb::g_oldPollMutex);
    node = lb::g_oldPollNode;
  }
  std::vector<short> asked(nfds);
  for (nfds_t i = 0; i < nfds; ++i) {
    asked[i] = fds[i].events;
    if (lb::IsNode(fds[i].fd, node)) fds[i].events = static_cast<short>(fds[i].events & ~POLLOUT);
  }
  const int result = next(fds, nfds, timeout);
  const int error = errno;
  for (nfds_t i = 0; i < nfds; ++i) fds[i].events = asked[i];
  errno = error;
  return result;
}
