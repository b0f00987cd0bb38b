#include "KernelSeams.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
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

// ---------------------------------------------------------------- udev monitor

struct Overflow {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;     // the next receive of ours overflows
  bool released = false;  // Overflow() was called
  bool reported = false;  // the receive failed with ENOBUFS
};
Overflow g_overflow;

// True when the code at `address` is part of this program itself (the kit's
// own code is linked into it), not of a shared library.
bool InThisProgram(const void* address) {
  Dl_info caller{};
  Dl_info self{};
  return dladdr(address, &caller) != 0 && dladdr(reinterpret_cast<const void*>(&IsNode), &self) != 0 &&
         caller.dli_fbase == self.dli_fbase;
}

// ---------------------------------------------------------------- socket

std::atomic<bool> g_noNetlink{false};
std::atomic<int> g_netlinkRefused{0};

// ---------------------------------------------------------------- udev rules

std::atomic<bool> g_rulesPending{false};
std::mutex g_rulesMutex;
std::vector<std::string> g_rulesPendingNodes;  // guarded by g_rulesMutex

// ---------------------------------------------------------------- open

struct OpenHook {
  std::mutex mutex;
  std::string node;              // guarded by mutex
  std::function<void()> action;  // guarded by mutex
  bool ran = false;              // guarded by mutex
};
std::atomic<bool> g_openArmed{false};
OpenHook g_openHook;

bool TakesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Runs the hook's action when `path` is its node and the caller is this
// program's own code.
void BeforeOpening(const char* path, const void* caller) {
  if (!g_openArmed || path == nullptr || !InThisProgram(caller)) return;
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(g_openHook.mutex);
    if (!g_openArmed || g_openHook.node != path) return;
    g_openArmed = false;
    g_openHook.ran = true;
    action = std::move(g_openHook.action);
  }
  if (action) action();
}

}  // namespace

OldHidrawPoll::OldHidrawPoll(const std::string& devNode) {
  std::lock_guard<std::mutex> lock(g_oldPollMutex);
  g_oldPollNode = devNode;
  g_oldPollArmed = true;
}

OldHidrawPoll::~OldHidrawPoll() { g_oldPollArmed = false; }

UdevMonitorOverflow::UdevMonitorOverflow() {
  std::lock_guard<std::mutex> lock(g_overflow.mutex);
  g_overflow.armed = true;
  g_overflow.released = false;
  g_overflow.reported = false;
}

UdevMonitorOverflow::~UdevMonitorOverflow() {
  std::lock_guard<std::mutex> lock(g_overflow.mutex);
  g_overflow.armed = false;
  g_overflow.released = true;
  g_overflow.changed.notify_all();
}

void UdevMonitorOverflow::Overflow() {
  std::lock_guard<std::mutex> lock(g_overflow.mutex);
  g_overflow.released = true;
  g_overflow.changed.notify_all();
}

bool UdevMonitorOverflow::Reported() const {
  std::lock_guard<std::mutex> lock(g_overflow.mutex);
  return g_overflow.reported;
}

NoNetlink::NoNetlink() {
  g_netlinkRefused = 0;
  g_noNetlink = true;
}

NoNetlink::~NoNetlink() { g_noNetlink = false; }

int NoNetlink::Refused() const { return g_netlinkRefused; }

UdevRulesPending::UdevRulesPending(std::vector<std::string> devNodes) {
  std::lock_guard<std::mutex> lock(g_rulesMutex);
  g_rulesPendingNodes = std::move(devNodes);
  g_rulesPending = true;
}

UdevRulesPending::~UdevRulesPending() { g_rulesPending = false; }

BeforeOpen::BeforeOpen(std::string devNode, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(g_openHook.mutex);
  g_openHook.node = std::move(devNode);
  g_openHook.action = std::move(action);
  g_openHook.ran = false;
  g_openArmed = true;
}

BeforeOpen::~BeforeOpen() {
  std::lock_guard<std::mutex> lock(g_openHook.mutex);
  g_openArmed = false;
  g_openHook.action = nullptr;
}

bool BeforeOpen::Ran() const {
  std::lock_guard<std::mutex> lock(g_openHook.mutex);
  return g_openHook.ran;
}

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

extern "C" struct udev_device* udev_monitor_receive_device(struct udev_monitor* monitor) {
  static const auto next =
      lb::Next<struct udev_device* (*)(struct udev_monitor*)>("udev_monitor_receive_device");
  {
    std::unique_lock<std::mutex> lock(lb::g_overflow.mutex);
    if (!lb::g_overflow.armed || !lb::InThisProgram(__builtin_return_address(0))) {
      lock.unlock();
      return next(monitor);
    }
    lb::g_overflow.armed = false;
    lb::g_overflow.changed.wait(lock, [] { return lb::g_overflow.released; });
  }
  // The kernel dropped what did not fit: the monitor's socket is
  // non-blocking, and a receive with nothing left fails.
  while (struct udev_device* lost = next(monitor)) udev_device_unref(lost);
  {
    std::lock_guard<std::mutex> lock(lb::g_overflow.mutex);
    lb::g_overflow.reported = true;
  }
  errno = ENOBUFS;
  return nullptr;
}

extern "C" int socket(int domain, int type, int protocol) {
  static const auto next = lb::Next<int (*)(int, int, int)>("socket");
  if (lb::g_noNetlink && domain == AF_NETLINK) {
    ++lb::g_netlinkRefused;
    errno = EAFNOSUPPORT;
    return -1;
  }
  return next(domain, type, protocol);
}

// open() takes a mode only when it creates a file.
extern "C" int open(const char* path, int flags, ...) {
  static const auto next = lb::Next<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if (lb::TakesMode(flags)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  lb::BeforeOpening(path, __builtin_return_address(0));
  return next(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  static const auto next = lb::Next<int (*)(const char*, int, ...)>("open64");
  mode_t mode = 0;
  if (lb::TakesMode(flags)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = static_cast<mode_t>(va_arg(arguments, int));
    va_end(arguments);
  }
  lb::BeforeOpening(path, __builtin_return_address(0));
  return next(path, flags, mode);
}

extern "C" int udev_device_get_is_initialized(struct udev_device* device) {
  if (!lb::g_rulesPending || device == nullptr) return 0;
  const char* devNode = udev_device_get_devnode(device);
  std::lock_guard<std::mutex> lock(lb::g_rulesMutex);
  const auto& pending = lb::g_rulesPendingNodes;
  return devNode != nullptr && std::find(pending.begin(), pending.end(), devNode) != pending.end() ? 0 : 1;
}

extern "C" int udev_queue_get_udev_is_active(struct udev_queue* /*queue*/) {
  return lb::g_rulesPending ? 1 : 0;
}
