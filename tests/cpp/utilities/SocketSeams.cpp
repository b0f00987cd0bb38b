#include "SocketSeams.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

}  // namespace

SendRoomGoneOnce::SendRoomGoneOnce() {
  std::lock_guard<std::mutex> lock(g_roomGone.mutex);
  g_roomGone.thread = std::this_thread::get_id();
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

}  // namespace bexlon::test

namespace bt = bexlon::test;

extern "C" ssize_t send(int socket, const void* data, size_t size, int flags) {
  static const auto next =
      reinterpret_cast<ssize_t (*)(int, const void*, size_t, int)>(dlsym(RTLD_NEXT, "send"));
  if (bt::g_roomGone.armed) {
    std::lock_guard<std::mutex> lock(bt::g_roomGone.mutex);
    if (bt::g_roomGone.thread == std::this_thread::get_id()) {
      if (!bt::g_roomGone.failed && (flags & MSG_DONTWAIT) != 0) {
        bt::g_roomGone.failed = true;
        bt::g_roomGone.failedAt = bt::Clock::now();
        errno = EAGAIN;
        return -1;
      }
      if (bt::g_roomGone.failed && !bt::g_roomGone.retried) {
        bt::g_roomGone.retried = true;
        bt::g_roomGone.retriedAt = bt::Clock::now();
      }
    }
  }
  return next(socket, data, size, flags);
}
