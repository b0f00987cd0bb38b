// Test helper: runs the real kelmock binary on a free loopback port (through
// the platform's child-process helper), offers raw loopback sockets for
// malformed-input tests, and the client waits of a set-up on the server.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/socket_library/TcpMockClient.h"
#include "platform/process/ChildProcess.h"

namespace bexlon::testing {

// A port that was free a moment ago.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A blocking loopback TCP connection; -1 when refused.
inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes within `timeoutMs`; fewer when the peer closes
// or the time runs out.
inline std::vector<std::uint8_t> ReadExactly(int fd, std::size_t size, int timeoutMs = 3000) {
  std::vector<std::uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < size) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t buffer[65536];
    const ssize_t n = recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

// True when the peer closed the connection within `timeoutMs` (any bytes
// still arriving are read and dropped).
inline bool PeerClosed(int fd, int timeoutMs = 3000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    std::uint8_t buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

// Status figures of a process in kB ("VmRSS", "VmHWM", ...) from
// /proc/<pid>/status; -1 when absent.
inline long StatusKb(std::uint32_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// Which kelmock binary to run: the one of this build (sanitized in a
// sanitized build), or the unsanitized one that a sanitized build makes for
// memory figures (bin/unsanitized/kelmock; kelmock itself when the build is
// not sanitized).
enum class KelmockBuild { kUnderTest, kMeasured };

inline std::string KelmockPath(KelmockBuild build) {
  const std::string tested = BEXLON_KELMOCK_PATH;
  if (build == KelmockBuild::kUnderTest) return tested;
  const std::string plain = tested.substr(0, tested.rfind('/')) + "/unsanitized/kelmock";
  return access(plain.c_str(), X_OK) == 0 ? plain : tested;
}

// Client waits for a test's set-up on kelmock (creating sessions and
// devices, reading documents back), which is not what the test checks: each
// answer is awaited as long as the client ever waits for a whole reply (30 s)
// instead of the protocol's 300 ms per read. Result 5 (ReceiveFailed) is only
// the client giving up on a late reply while the server still acts on the
// request: a sanitized kelmock on a busy machine can take longer than 300 ms
// to build a device's document, and a set-up that gave up then would fail the
// test or, retried, create the device twice.
inline utilities::socket_library::TcpMockClient::Timeouts SetUpClientTimeouts() {
  utilities::socket_library::TcpMockClient::Timeouts timeouts;
  timeouts.replyWaitMs = timeouts.exchangeLimitMs;
  return timeouts;
}

// The kelmock process for one test: started through the platform's child
// process helper on a free loopback port with an environment holding only
// PATH (and `env`), ready once it printed its listening line; stopped with
// SIGTERM.
class KelmockProcess {
 public:
  explicit KelmockProcess(std::vector<std::string> extraArgs = {}, std::vector<std::string> env = {},
                          KelmockBuild build = KelmockBuild::kUnderTest,
                          std::uint64_t addressSpaceLimit = 0) {
    platform::process::ChildProcess::Options options;
    options.executable = KelmockPath(build);
    options.arguments = {std::string(platform::process::kPortPlaceholder), "localhost"};
    options.arguments.insert(options.arguments.end(), extraArgs.begin(), extraArgs.end());
    options.environment = std::move(env);
    options.environment.push_back("PATH=/usr/bin:/bin");
    options.addressSpaceLimit = addressSpaceLimit;
    port_ = platform::process::StartOnFreeLoopbackPort(child_, options, "listening on ",
                                                       std::chrono::seconds(20));
  }
  KelmockProcess(const KelmockProcess&) = delete;
  KelmockProcess& operator=(const KelmockProcess&) = delete;

  bool Running() { return port_ != 0 && child_.Running(); }
  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  std::uint32_t pid() const { return child_.pid(); }

  // Resident memory of the server in kB, now and at its peak.
  long ResidentKb() const { return StatusKb(child_.pid(), "VmRSS"); }
  long PeakResidentKb() const { return StatusKb(child_.pid(), "VmHWM"); }

  // SIGTERM (SIGKILL after 2 s), then the exit status (-1 when a signal
  // ended it).
  int Stop() {
    const auto status = child_.Stop();
    return status.exited ? status.code : -1;
  }

 private:
  platform::process::ChildProcess child_;
  int port_ = 0;
};

}  // namespace bexlon::testing
