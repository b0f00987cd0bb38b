/*
 * Replaces poll, send and eventfd for the whole program and changes their results for the one
 * thread that has armed a seam. Each class from the header is a handle: its constructor and
 * destructor set and clear global state that the wrappers at the end read, so two live objects of
 * one class would share it. A wrapper looks at the atomic `armed` flag first and takes the mutex
 * only when it is set, then compares thread ids. Calls that match no seam go on to the next
 * definition.
 */
#include "SocketSeams.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace bexlon::test {
namespace {

using Clock = std::chrono::steady_clock;

struct RoomGone {
  std::atomic<bool> armed{false};
  std::mutex mutex;
  std::thread::id thread;  // guarded by `mutex`, as are the fields below
  bool failed = false;
  bool retried = false;
  Clock::time_point failedAt;
  Clock::time_point retriedAt;
};
RoomGone g_roomGone;

struct WaitCue {
  std::atomic<bool> armed{false};
  std::mutex mutex;
  std::thread::id thread;  // guarded by `mutex`, as is `cues`
  // An eventfd counting the cues not yet taken (a semaphore: each read
  // takes one).
  int cues = -1;
};
WaitCue g_waitCue;

// The thread whose calls fail (set while armed).
struct ThreadFails {
  std::atomic<bool> armed{false};
  std::mutex mutex;
  std::thread::id thread;  // guarded by `mutex`

  void Arm() {
    std::lock_guard<std::mutex> lock(mutex);
    thread = std::this_thread::get_id();
    armed = true;
  }
  bool Here() {
    if (!armed) return false;
    std::lock_guard<std::mutex> lock(mutex);
    return thread == std::this_thread::get_id();
  }
};
ThreadFails g_pollsFail;
ThreadFails g_noEventDescriptors;

}  // namespace

PollsFail::PollsFail() { g_pollsFail.Arm(); }
PollsFail::~PollsFail() { g_pollsFail.armed = false; }

NoEventDescriptors::NoEventDescriptors() { g_noEventDescriptors.Arm(); }
NoEventDescriptors::~NoEventDescriptors() { g_noEventDescriptors.armed = false; }

SendRoomGoneOnce::SendRoomGoneOnce() {
  std::lock_guard<std::mutex> lock(g_roomGone.mutex);
  g_roomGone.thread = std::this_thread::get_id();
  // Clears what an earlier object recorded. The two times can stay, since MsBeforeRetry reads them
  // only once `retried` is set again.
  g_roomGone.failed = false;
  g_roomGone.retried = false;
  g_roomGone.armed = true;
}

SendRoomGoneOnce::~SendRoomGoneOnce() { g_roomGone.armed = false; }

bool SendRoomGoneOnce::Failed() const {
  std::lock_guard<std::mutex> lock(g_roomGone.mutex);
  return g_roomGone.failed;
}

bool SendRoomGoneOnce::Retried() const {
  std::lock_guard<std::mutex> lock(g_roomGone.mutex);
  return g_roomGone.retried;
}

long long SendRoomGoneOnce::MsBeforeRetry() const {
  std::lock_guard<std::mutex> lock(g_roomGone.mutex);
  if (!g_roomGone.retried) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(g_roomGone.retriedAt - g_roomGone.failedAt)
      .count();
}

ReadWaitsEndOnCue::ReadWaitsEndOnCue() {
  std::lock_guard<std::mutex> lock(g_waitCue.mutex);
  g_waitCue.thread = std::this_thread::get_id();
  // This call lands in the eventfd defined below, so with NoEventDescriptors alive on the same
  // thread it gives -1: the seam then stays unarmed, waits pass on and Cue does nothing.
  g_waitCue.cues = eventfd(0, EFD_CLOEXEC | EFD_SEMAPHORE);
  g_waitCue.armed = g_waitCue.cues >= 0;
}

ReadWaitsEndOnCue::~ReadWaitsEndOnCue() {
  // The lock keeps a Cue on another thread from writing to a descriptor that has just been closed;
  // it finds -1 instead.
  std::lock_guard<std::mutex> lock(g_waitCue.mutex);
  g_waitCue.armed = false;
  if (g_waitCue.cues >= 0) close(g_waitCue.cues);
  g_waitCue.cues = -1;
}

void ReadWaitsEndOnCue::Cue() {
  std::lock_guard<std::mutex> lock(g_waitCue.mutex);
  const std::uint64_t one = 1;
  if (g_waitCue.cues >= 0 && write(g_waitCue.cues, &one, sizeof(one)) != sizeof(one)) std::abort();
}

}  // namespace bexlon::test

namespace bt = bexlon::test;

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  static const auto next = reinterpret_cast<int (*)(struct pollfd*, nfds_t, int)>(dlsym(RTLD_NEXT, "poll"));
  // Tested ahead of the cues, so PollsFail wins when both seams are alive.
  if (count >= 1 && (fds[0].events & POLLIN) != 0 && bt::g_pollsFail.Here()) {
    errno = ENOMEM;
    return -1;
  }
  // A timeout of 0 only probes, so it passes on and takes no cue.
  if (!bt::g_waitCue.armed || count != 1 || (fds[0].events & POLLIN) == 0 || timeout == 0)
    return next(fds, count, timeout);
  int cues = -1;
  {
    // Held only to copy the descriptor, because Cue needs the same mutex during the wait. The copy
    // stays open meanwhile: the one thread that gets it here is also the one that destroys the
    // object.
    std::lock_guard<std::mutex> lock(bt::g_waitCue.mutex);
    if (bt::g_waitCue.thread == std::this_thread::get_id()) cues = bt::g_waitCue.cues;
  }
  if (cues < 0) return next(fds, count, timeout);
  // The socket and the cues together: bytes to read win over a cue.
  struct pollfd both[2] = {fds[0], {cues, POLLIN, 0}};
  const int ready = next(both, 2, timeout);
  if (ready <= 0) return ready;
  fds[0].revents = both[0].revents;
  // A cue that is ready as well stays in the counter and ends a later wait.
  if (both[0].revents != 0) return 1;
  std::uint64_t taken = 0;
  if (read(cues, &taken, sizeof(taken)) != sizeof(taken)) std::abort();
  return 0;
}

extern "C" ssize_t send(int socket, const void* data, size_t size, int flags) {
  static const auto next =
      reinterpret_cast<ssize_t (*)(int, const void*, size_t, int)>(dlsym(RTLD_NEXT, "send"));
  if (bt::g_roomGone.armed) {
    std::lock_guard<std::mutex> lock(bt::g_roomGone.mutex);
    if (bt::g_roomGone.thread == std::this_thread::get_id()) {
      // Sends without MSG_DONTWAIT that come before the failure pass on and are not counted.
      if (!bt::g_roomGone.failed && (flags & MSG_DONTWAIT) != 0) {
        bt::g_roomGone.failed = true;
        bt::g_roomGone.failedAt = bt::Clock::now();
        errno = EAGAIN;
        return -1;
      }
      // The next send counts as the retry with or without MSG_DONTWAIT, and whatever the real call
      // then returns.
      if (bt::g_roomGone.failed && !bt::g_roomGone.retried) {
        bt::g_roomGone.retried = true;
        bt::g_roomGone.retriedAt = bt::Clock::now();
      }
    }
  }
  return next(socket, data, size, flags);
}

// `noexcept` matches glibc's declaration; C++ rejects a redeclaration that differs in it.
extern "C" int eventfd(unsigned int count, int flags) noexcept {
  static const auto next = reinterpret_cast<int (*)(unsigned int, int)>(dlsym(RTLD_NEXT, "eventfd"));
  if (bt::g_noEventDescriptors.Here()) {
    errno = EMFILE;
    return -1;
  }
  return next(count, flags);
}
