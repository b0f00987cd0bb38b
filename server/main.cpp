// kelmock: the mock device server.
//
//   kelmock [port [address]] [--task-ms N] [--reboot-ms N] [--request-log PATH]
//           [--message-deadline-ms N] [--first-request-deadline-ms N] [--store-budget-mib N]
//
// Port (default "55555") and address (default "localhost") come first, as the
// mock-bench add-on passes them. The server listens on every address the name
// resolves to (loopback for "localhost"; a wildcard only when the caller names
// one), serves both client roles from one thread with non-blocking sockets and
// poll(), and keeps everything in memory. The options after the positionals
// exist for tests: shorter bar tasks and reboots, a log of the exact bytes of
// every request (one line per request: connection number, hex bytes), and
// shorter deadlines for input that makes no progress (30 s) and for a new
// connection's first request (30 s). `--store-budget-mib` sets how much the
// devices of all sessions may store (256 MiB).
//
// Exit status: 0 on SIGTERM/SIGINT, 1 when no address could be bound, 2 for a
// bad command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "Utilities/EchoText.h"
#include "mock/MockRandom.h"
#include "mockserver/MockServer.h"

namespace {

using bexlon::mockserver::Bytes;
using bexlon::mockserver::MockServer;
using bexlon::utilities::EchoText;

using ConnectionId = MockServer::ConnectionId;

constexpr std::size_t kReadChunk = 64 * 1024;
// Replies handed to the socket in one call.
constexpr std::size_t kMaxSendPieces = 64;
// The longest wait of the loop when no deadline is nearer.
constexpr std::int64_t kMaxWaitMs = 1000;
constexpr long kMaxStoreBudgetMib = 1L << 20;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void OnSignal(int) { _exit(0); }

bool ParseNumber(const char* text, long max, long& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0 || value > max) return false;
  out = value;
  return true;
}

void SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::vector<int> Listen(const std::string& address, const std::string& port, std::string& shown) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* results = nullptr;
  std::vector<int> listeners;
  const int rc = getaddrinfo(address.c_str(), port.c_str(), &hints, &results);
  if (rc != 0) {
    std::fprintf(stderr, "kelmock: cannot resolve %s: %s\n", EchoText(address).c_str(), gai_strerror(rc));
    return listeners;
  }
  for (addrinfo* ai = results; ai != nullptr; ai = ai->ai_next) {
    const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 256) != 0) {
      std::fprintf(stderr, "kelmock: cannot listen: %s\n", std::strerror(errno));
      close(fd);
      continue;
    }
    SetNonBlocking(fd);
    listeners.push_back(fd);
    if (shown.empty()) {
      char host[NI_MAXHOST] = "";
      getnameinfo(ai->ai_addr, ai->ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
      shown = host;
    }
  }
  freeaddrinfo(results);
  return listeners;
}

// Sends what the socket takes now. False when the peer is gone.
bool Flush(int fd, MockServer& server, ConnectionId id, std::int64_t nowMs) {
  for (;;) {
    const bexlon::mockserver::OutputQueue* output = server.Output(id);
    if (output == nullptr || output->empty()) return true;
    iovec pieces[kMaxSendPieces];
    std::size_t count = 0;
    output->Peek(kMaxSendPieces, [&](const std::uint8_t* data, std::size_t size) {
      pieces[count].iov_base = const_cast<std::uint8_t*>(data);
      pieces[count].iov_len = size;
      ++count;
    });
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      server.Sent(id, static_cast<std::size_t>(n), nowMs);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  std::vector<std::string> positional;
  bexlon::mockserver::ServerOptions options;
  std::string logPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long value = 0;
    std::int64_t* milliseconds = nullptr;
    if (arg == "--task-ms") milliseconds = &options.timings.taskMs;
    if (arg == "--reboot-ms") milliseconds = &options.timings.rebootMs;
    if (arg == "--message-deadline-ms") milliseconds = &options.messageDeadlineMs;
    if (arg == "--first-request-deadline-ms") milliseconds = &options.firstRequestDeadlineMs;
    if (milliseconds != nullptr) {
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], 3600000, value)) {
        std::fprintf(stderr, "kelmock: %s needs a number of milliseconds\n", EchoText(arg).c_str());
        return 2;
      }
      *milliseconds = value;
      ++i;
    } else if (arg == "--store-budget-mib") {
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], kMaxStoreBudgetMib, value) || value == 0) {
        std::fprintf(stderr, "kelmock: --store-budget-mib needs a number of MiB from 1 to %ld\n",
                     kMaxStoreBudgetMib);
        return 2;
      }
      options.storeBudget = static_cast<std::size_t>(value) << 20;
      ++i;
    } else if (arg == "--request-log") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kelmock: --request-log needs a path\n");
        return 2;
      }
      logPath = argv[++i];
    } else if (positional.size() < 2 && arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
    } else {
      std::fprintf(stderr, "kelmock: unexpected argument %s\n", EchoText(arg).c_str());
      return 2;
    }
  }
  const std::string port = positional.size() > 0 ? positional[0] : "55555";
  const std::string address = positional.size() > 1 ? positional[1] : "localhost";
  long portNumber = 0;
  if (!ParseNumber(port.c_str(), 65535, portNumber) || portNumber == 0) {
    std::fprintf(stderr, "kelmock: invalid port %s\n", EchoText(port).c_str());
    return 2;
  }

  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  bexlon::mock::InitMockRandomEngine();

  std::string shown;
  const std::vector<int> listeners = Listen(address, port, shown);
  if (listeners.empty()) {
    std::fprintf(stderr, "kelmock: no address of %s could be bound on port %s\n", EchoText(address).c_str(),
                 EchoText(port).c_str());
    return 1;
  }

  std::FILE* log = nullptr;
  if (!logPath.empty()) {
    log = logPath == "-" ? stderr : std::fopen(logPath.c_str(), "a");
    if (log == nullptr) {
      std::fprintf(stderr, "kelmock: cannot open the request log %s\n", EchoText(logPath).c_str());
      return 2;
    }
  }

  MockServer server(options, bexlon::mockserver::NewRandomId());
  if (log != nullptr) {
    server.SetRequestLog([log](ConnectionId id, const std::uint8_t* data, std::size_t size) {
      std::fprintf(log, "%llu ", static_cast<unsigned long long>(id));
      for (std::size_t i = 0; i < size; ++i) std::fprintf(log, "%02x", data[i]);
      std::fputc('\n', log);
      std::fflush(log);
    });
  }
  std::printf("listening on %s:%s\n", shown.c_str(), port.c_str());
  std::fflush(stdout);

  std::map<int, ConnectionId> peers;  // by socket
  std::vector<pollfd> fds;
  std::vector<std::uint8_t> buffer(kReadChunk);

  auto drop = [&](int fd) {
    const auto it = peers.find(fd);
    if (it == peers.end()) return;
    server.Close(it->second);
    close(fd);
    peers.erase(it);
  };

  for (;;) {
    // Nothing that goes wrong with one connection (even running out of
    // memory, or an exception of any type) may end the loop: that
    // connection is dropped instead.
    try {
      fds.clear();
      for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
      for (const auto& [fd, id] : peers) {
        // Reading pauses while the connection's replies are over its budget.
        short events = server.WantsInput(id) ? POLLIN : 0;
        const bexlon::mockserver::OutputQueue* output = server.Output(id);
        if (output != nullptr && !output->empty()) events |= POLLOUT;
        fds.push_back({fd, events, 0});
      }
      const std::int64_t before = NowMs();
      const std::int64_t wait =
          std::max<std::int64_t>(0, std::min(kMaxWaitMs, server.NextDeadline() - before));
      const int ready = poll(fds.data(), fds.size(), static_cast<int>(wait));
      if (ready < 0 && errno != EINTR) {
        std::fprintf(stderr, "kelmock: poll failed: %s\n", std::strerror(errno));
        return 1;
      }
      const std::int64_t now = NowMs();
      for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
        const pollfd p = fds[i];
        if (p.revents == 0) continue;
        if (i < listeners.size()) {
          for (;;) {
            const int fd = accept4(p.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            ConnectionId id = 0;
            if (!server.Open(id, now)) {  // connection table full: hang up at once
              close(fd);
              continue;
            }
            try {
              peers[fd] = id;
            } catch (const std::exception&) {
              server.Close(id);
              close(fd);
              continue;
            }
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          }
          continue;
        }
        const auto it = peers.find(p.fd);
        if (it == peers.end()) continue;
        const ConnectionId id = it->second;
        try {
          if ((p.revents & POLLOUT) && !Flush(p.fd, server, id, now)) {
            drop(p.fd);
            continue;
          }
          if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!server.WantsInput(id)) {
              if (p.revents & (POLLHUP | POLLERR)) drop(p.fd);
              continue;
            }
            const ssize_t n = recv(p.fd, buffer.data(), buffer.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
              drop(p.fd);
              continue;
            }
            if (n > 0) server.Receive(id, buffer.data(), static_cast<std::size_t>(n), now);
            if (!Flush(p.fd, server, id, now)) {
              drop(p.fd);
              continue;
            }
          }
          if (server.Finished(id)) drop(p.fd);
        } catch (...) {
          drop(p.fd);
        }
      }
      if (now >= server.NextDeadline()) {
        for (ConnectionId id : server.Expired(now)) {
          for (const auto& [fd, peer] : peers) {
            if (peer == id) {
              drop(fd);
              break;
            }
          }
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelmock: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "kelmock: a failure of an unknown kind; the loop goes on\n");
    }
  }
}
