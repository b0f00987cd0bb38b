#include "KernelSeams.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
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

// ---------------------------------------------------------------- fstat

// The device number of the testbed node that `fd` is open on; false for
// any other file. umockdev keeps a node's number as the target of a link
// in the testbed's dev/.node ("hidraw0" -> "240:0", "bus_usb_001_002" ->
// "189:1").
bool TestbedNodeNumber(int fd, dev_t& number) {
  const char* root = std::getenv("UMOCKDEV_DIR");
  if (root == nullptr) return false;
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string path(target, static_cast<std::size_t>(n));
  const std::string dev = std::string(root) + "/dev/";
  if (path.compare(0, dev.size(), dev) != 0) return false;
  // A node removed since it was opened keeps its number; its name maps to
  // the same number for whatever device has it now.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  std::string name = path.substr(dev.size());
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string info = dev + ".node/" + name;
  const ssize_t m = ::readlink(info.c_str(), target, sizeof target - 1);
  if (m <= 0) return false;
  const std::string text(target, static_cast<std::size_t>(m));
  unsigned major = 0;
  unsigned minor = 0;
  if (std::sscanf(text.c_str(), "%u:%u", &major, &minor) != 2) return false;
  number = makedev(major, minor);
  return true;
}

std::atomic<bool> g_kernelNodeStat{false};

// ---------------------------------------------------------------- open

struct OpenChange {
  std::mutex mutex;
  std::string path;              // guarded by mutex; empty: none armed
  std::function<void()> change;  // guarded by mutex
  bool ran = false;              // guarded by mutex
};
OpenChange g_openChange;
std::atomic<bool> g_openChangeArmed{false};

// True when `path` is `tail`, or ends with "/" and `tail`.
bool EndsWithPath(const std::string& path, const std::string& tail) {
  if (tail.empty() || path.size() < tail.size()) return false;
  if (path.compare(path.size() - tail.size(), tail.size(), tail) != 0) return false;
  return path.size() == tail.size() || tail.front() == '/' || path[path.size() - tail.size() - 1] == '/';
}

// Runs the change armed for `path` once, on this thread, before the open.
void ChangeBeforeOpen(const char* path, const void* caller) {
  if (!g_openChangeArmed || path == nullptr || !InThisProgram(caller)) return;
  std::function<void()> change;
  {
    std::lock_guard<std::mutex> lock(g_openChange.mutex);
    if (!EndsWithPath(path, g_openChange.path)) return;
    // Taken first: the change itself opens files.
    g_openChangeArmed = false;
    change = std::move(g_openChange.change);
    g_openChange.ran = true;
  }
  if (change) change();
}

// open() takes a mode only when it creates a file.
bool TakesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// ---------------------------------------------------------------- socket

std::atomic<bool> g_noNetlink{false};
std::atomic<int> g_netlinkRefused{0};

// ---------------------------------------------------------------- udev rules

std::atomic<bool> g_rulesPending{false};
std::mutex g_rulesMutex;
std::vector<std::string> g_rulesPendingNodes;  // guarded by g_rulesMutex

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

KernelNodeStat::KernelNodeStat() { g_kernelNodeStat = true; }

KernelNodeStat::~KernelNodeStat() { g_kernelNodeStat = false; }

ChangeAtOpen::ChangeAtOpen(std::string path, std::function<void()> change) {
  std::lock_guard<std::mutex> lock(g_openChange.mutex);
  g_openChange.path = std::move(path);
  g_openChange.change = std::move(change);
  g_openChange.ran = false;
  g_openChangeArmed = true;
}

ChangeAtOpen::~ChangeAtOpen() {
  g_openChangeArmed = false;
  std::lock_guard<std::mutex> lock(g_openChange.mutex);
  g_openChange.change = nullptr;
}

bool ChangeAtOpen::Ran() const {
  std::lock_guard<std::mutex> lock(g_openChange.mutex);
  return g_openChange.ran;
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

extern "C" int fstat(int fd, struct stat* status) {
  static const auto next = lb::Next<int (*)(int, struct stat*)>("fstat");
  const int result = next(fd, status);
  dev_t number = 0;
  if (!lb::g_kernelNodeStat || result != 0 || !S_ISREG(status->st_mode) ||
      !lb::InThisProgram(__builtin_return_address(0)) || !lb::TestbedNodeNumber(fd, number)) {
    return result;
  }
  status->st_mode = (status->st_mode & ~S_IFMT) | S_IFCHR;
  status->st_rdev = number;
  return result;
}

// The mode argument of an open that creates a file, read in the wrapper's
// own frame.
#define BEXLON_SEAM_MODE(flags, mode)                   \
  mode_t mode = 0;                                      \
  if (lb::TakesMode(flags)) {                           \
    va_list arguments;                                  \
    va_start(arguments, flags);                         \
    mode = static_cast<mode_t>(va_arg(arguments, int)); \
    va_end(arguments);                                  \
  }

extern "C" int open(const char* path, int flags, ...) {
  static const auto next = lb::Next<int (*)(const char*, int, ...)>("open");
  lb::ChangeBeforeOpen(path, __builtin_return_address(0));
  BEXLON_SEAM_MODE(flags, mode)
  return next(path, flags, mode);
}

extern "C" int openat(int directory, const char* path, int flags, ...) {
  static const auto next = lb::Next<int (*)(int, const char*, int, ...)>("openat");
  lb::ChangeBeforeOpen(path, __builtin_return_address(0));
  BEXLON_SEAM_MODE(flags, mode)
  return next(directory, path, flags, mode);
}

#undef BEXLON_SEAM_MODE

// open and open64 are one function on this platform, and so are openat and
// openat64; the kit's code calls either, as its headers choose.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));
extern "C" int openat64(int directory, const char* path, int flags, ...) __attribute__((alias("openat")));

extern "C" int socket(int domain, int type, int protocol) {
  static const auto next = lb::Next<int (*)(int, int, int)>("socket");
  if (lb::g_noNetlink && domain == AF_NETLINK) {
    ++lb::g_netlinkRefused;
    errno = EAFNOSUPPORT;
    return -1;
  }
  return next(domain, type, protocol);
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
