// Test helper: raw-socket clients of a running kelmock for the limit tests:
// a manager with an open session, and a probe that keeps asking from a thread
// of its own and records how long each answer took.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "KelmockProcess.h"
#include "RawRequests.h"
#include "Utilities/socket_library/MockServerProtocol.h"

namespace bexlon::testing {

namespace sl = utilities::socket_library;

// Initialises `fd` as a manager, creates a session (its token in `token`)
// and opens it. False when any step is not answered as expected.
inline bool OpenManagerSession(int fd, const platform::Guid& client, platform::Guid* token = nullptr) {
  if (!SendAll(fd, InitRequest(kManager, client)) || ReadExactly(fd, 36).size() != 36) return false;
  if (!SendAll(fd, ServerRequest(kManager, client, sl::kCreateSession))) return false;
  const RawBytes created = ReadExactly(fd, 48);
  if (created.size() != 48) return false;
  if (token != nullptr) *token = wire::GetGuid(&created[32]);
  if (!SendAll(fd, ServerRequest(kManager, client, sl::kOpenSession, wire::GetGuid(&created[32]))))
    return false;
  return Fields(ReadExactly(fd, 32)).result == 0;
}

// Whether the peer has closed `fd` by now, without waiting; data still
// unread is left in place.
inline bool ClosedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  std::uint8_t byte = 0;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// A manager of its own session that lists its (no) devices every 20 ms
// until stopped, and counts the answers, the slowest one and the ones slower
// than a limit.
class LatencyProbe {
 public:
  explicit LatencyProbe(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(100))
      : fd_(ConnectLoopback(port)), client_(NewGuid()), limitUs_(limit.count() * 1000) {
    ready_ = fd_ >= 0 && OpenManagerSession(fd_, client_);
    if (ready_) thread_ = std::thread([this] { Run(); });
  }
  ~LatencyProbe() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }
  LatencyProbe(const LatencyProbe&) = delete;
  LatencyProbe& operator=(const LatencyProbe&) = delete;

  bool ready() const { return ready_; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::microseconds Slowest() const { return std::chrono::microseconds(slowestUs_.load()); }
  int Answered() const { return answered_; }
  int Unanswered() const { return unanswered_; }
  int Late() const { return late_; }

 private:
  void Run() {
    const RawBytes request = FramedRequest(kManager, sl::kStateSessionOpen, client_, sl::kListDevices);
    while (!stop_) {
      const auto start = std::chrono::steady_clock::now();
      const bool ok = SendAll(fd_, request) && ReadExactly(fd_, 36, 5000).size() == 36;
      const auto took =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      if (!ok) {
        ++unanswered_;
        return;
      }
      ++answered_;
      if (took.count() > limitUs_) ++late_;
      if (took.count() > slowestUs_) slowestUs_ = took.count();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  int fd_;
  platform::Guid client_;
  long long limitUs_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<long long> slowestUs_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> unanswered_{0};
  std::atomic<int> late_{0};
  std::thread thread_;
};

}  // namespace bexlon::testing
