/*
 * Wraps the system's resolver, socket, poll and eventfd calls for the socket owners of the
 * library. ResolveFirst fills a ResolvedAddress, from which OpenSocket makes the descriptor that
 * ConnectWithTimeout or Bind then uses with the same address; polling, sending and receiving work
 * on that descriptor alone. Nothing is kept between calls. A failing call returns a failure value
 * and puts the errno value in `error`, which is left untouched on success, so callers must look at
 * the result first.
 */
#include "Utilities/socket_library/SocketSystem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace bexlon::utilities::socket_library::detail {

int LastSocketError() { return errno; }

std::string SystemErrorText(int code) {
  // Code 0 means no error; strerror_r would give it a text of its own.
  if (code == 0) return std::string();
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof(buffer));
  return text != nullptr ? std::string(text) : std::string();
}

int ResolveFirst(const std::string& host, const std::string& port, bool datagram, ResolvedAddress& out,
                 bool& found, std::string& resolverText) {
  // The caller must check both results: a return of 0 with `found` false means that the lookup
  // worked but gave no address that can be used.
  found = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = datagram ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_protocol = datagram ? IPPROTO_UDP : IPPROTO_TCP;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // An empty host becomes a null node, which together with AI_PASSIVE resolves to the wildcard
  // address, fit for Bind. With a host name given, the flag has no effect.
  const int result = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (result != 0) {
    resolverText = gai_strerror(result);
    return result;
  }
  const addrinfo* chosen = nullptr;
  for (const addrinfo* p = list; p != nullptr && chosen == nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET) chosen = p;
  }
  for (const addrinfo* p = list; p != nullptr && chosen == nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET6) chosen = p;
  }
  // The length check keeps the memcpy below within `storage`; a longer address counts as not
  // found.
  if (chosen != nullptr && chosen->ai_addrlen <= out.storage.size()) {
    found = true;
    out.family = chosen->ai_family;
    out.socketType = chosen->ai_socktype;
    out.protocol = chosen->ai_protocol;
    out.length = static_cast<std::uint32_t>(chosen->ai_addrlen);
    std::memcpy(out.storage.data(), chosen->ai_addr, chosen->ai_addrlen);
    out.ipv6 = chosen->ai_family == AF_INET6;
    char text[INET6_ADDRSTRLEN] = {};
    if (out.ipv6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
      out.port = ntohs(a->sin6_port);
    } else {
      const auto* a = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
      out.port = ntohs(a->sin_port);
    }
    out.text = text;
  }
  // `chosen` points into this list, so everything needed from it has been copied by now.
  freeaddrinfo(list);
  return 0;
}

NativeSocket OpenSocket(const ResolvedAddress& address, int& error) {
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  const int s = ::socket(address.family, address.socketType | SOCK_CLOEXEC, address.protocol);
  if (s < 0) {
    error = errno;
    return kInvalidSocket;
  }
  return s;
}

bool ConnectWithTimeout(NativeSocket socket, const ResolvedAddress& address, int timeoutMs, int& error) {
  // The socket is made non-blocking so that connect returns at once and the poll below can bound
  // the wait. The saved flags are put back only on success; after a failure the socket may still
  // be non-blocking.
  const int flags = fcntl(socket, F_GETFL, 0);
  if (flags < 0 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
    error = errno;
    return false;
  }
  int rc = ::connect(socket, reinterpret_cast<const sockaddr*>(address.storage.data()),
                     static_cast<socklen_t>(address.length));
  // A connect interrupted by a signal carries on in the background, so EINTR is waited for just
  // like EINPROGRESS rather than calling connect again.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    error = errno;
    return false;
  }
  if (rc != 0) {
    pollfd p{socket, POLLOUT, 0};
    // A fixed deadline keeps signals from stretching the wait: with a timeout of 500 ms and a
    // signal after 200, the next poll gets about 300.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int waited = ::poll(&p, 1, static_cast<int>(left.count() > 0 ? left.count() : 0));
      if (waited < 0 && errno == EINTR) continue;
      if (waited < 0) {
        error = errno;
        return false;
      }
      if (waited == 0) {
        error = ETIMEDOUT;
        return false;
      }
      break;
    }
    // Writable only means that the attempt has ended. SO_ERROR tells how, for example with
    // ECONNREFUSED.
    int soError = 0;
    socklen_t length = sizeof(soError);
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
      error = errno;
      return false;
    }
    if (soError != 0) {
      error = soError;
      return false;
    }
  }
  if (fcntl(socket, F_SETFL, flags) < 0) {
    error = errno;
    return false;
  }
  return true;
}

void SetNoDelay(NativeSocket socket) {
  // Turns off Nagle's delay so that small messages leave at once. The result is ignored: without
  // the option the connection still works, only slower.
  const int one = 1;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// The shutdown ends the connection even if another descriptor refers to the same socket, which
// close alone would not do.
void ShutdownAndClose(NativeSocket socket) {
  if (socket == kInvalidSocket) return;
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
}

PollOutcome PollReadable(NativeSocket socket, int timeoutMs, int& error, int wake) {
  pollfd both[2] = {{socket, static_cast<short>(POLLIN | POLLPRI), 0}, {wake, POLLIN, 0}};
  // A wake of -1 is left out of the poll by passing one entry. A negative timeout becomes 0, since
  // poll would take it as a wait without end.
  const int rc = ::poll(both, wake >= 0 ? 2 : 1, timeoutMs < 0 ? 0 : timeoutMs);
  if (rc < 0) {
    error = errno;
    return PollOutcome::kFailed;
  }
  if (rc == 0) return PollOutcome::kTimeout;
  const pollfd& p = both[0];
  // The socket comes first: when it and the wake are both ready, the socket's state is reported
  // and the wake shows up in a later poll.
  if (p.revents == 0 && both[1].revents != 0) return PollOutcome::kWoken;
  if (p.revents & POLLNVAL) return PollOutcome::kInvalid;
  // Tested before POLLHUP, so that data a peer sent before hanging up is still read. POLLERR
  // counts as readable because the next receive returns the pending error.
  if (p.revents & (POLLIN | POLLPRI | POLLERR)) return PollOutcome::kReadable;
  if (p.revents & POLLHUP) return PollOutcome::kHungUp;
  return PollOutcome::kOther;
}

// May send fewer bytes than `size`; the caller sends the rest. MSG_NOSIGNAL turns a write to a
// closed connection into EPIPE instead of a SIGPIPE that could end the process.
long SendSome(NativeSocket socket, const std::uint8_t* data, std::size_t size, int& error) {
  for (;;) {
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) error = errno;
    return static_cast<long>(sent);
  }
}

long SendSomeWithin(NativeSocket socket, const std::uint8_t* data, std::size_t size, int timeoutMs,
                    int& error) {
  // Returns the bytes sent, 0 when nothing went out and the caller may try again, or -1 with
  // `error` set. A negative timeout waits without limit; running out of time gives -1 with EAGAIN.
  pollfd p{socket, POLLOUT, 0};
  const int ready = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  if (ready < 0 && errno == EINTR) return 0;
  if (ready < 0) {
    error = errno;
    return -1;
  }
  if (ready == 0) {
    error = EAGAIN;
    return -1;
  }
  // Room, or an error or hang-up that the send reports.
  const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return static_cast<long>(sent);
  const int code = errno;
  // A zero timeout asks for a single attempt, so an interrupted or blocked send is then an error
  // rather than a 0 that invites a retry.
  if (code == EINTR && timeoutMs != 0) return 0;
  if ((code == EAGAIN || code == EWOULDBLOCK) && timeoutMs != 0) {
    // Poll saw room the send could not use (the system short of socket
    // memory): a short pause keeps the caller's retry from spinning.
    const int pauseMs = timeoutMs < 0 ? 10 : std::min(timeoutMs, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    return 0;
  }
  error = code;
  return -1;
}

// On a stream socket, 0 for a non-empty buffer means that the peer has closed its sending side.
long ReceiveSome(NativeSocket socket, std::uint8_t* data, std::size_t size, int& error) {
  for (;;) {
    const ssize_t got = ::recv(socket, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    return static_cast<long>(got);
  }
}

// Never waits, whatever the socket's mode. An empty socket gives -1 with `wouldBlock` true, which
// tells it apart from a real failure; `error` is set in both cases.
long ReceiveWaiting(NativeSocket socket, std::uint8_t* data, std::size_t size, bool& wouldBlock, int& error) {
  wouldBlock = false;
  for (;;) {
    const ssize_t got = ::recv(socket, data, size, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return static_cast<long>(got);
  }
}

long SendDatagram(NativeSocket socket, const std::uint8_t* data, std::size_t size,
                  const std::uint8_t* address, std::uint32_t addressLength, int& error) {
  for (;;) {
    const ssize_t sent =
        ::sendto(socket, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(address),
                 static_cast<socklen_t>(addressLength));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) error = errno;
    return static_cast<long>(sent);
  }
}

long ReceiveDatagram(NativeSocket socket, std::uint8_t* data, std::size_t size, std::uint8_t* address,
                     std::uint32_t& addressLength, int& error) {
  // `addressLength` is the room in `address` on entry and the bytes stored on return: with room
  // for 128, an IPv4 sender leaves 16. On failure both stay as they were.
  for (;;) {
    sockaddr_storage from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t got = ::recvfrom(socket, data, size, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
    } else {
      const std::uint32_t copy =
          fromLength < addressLength ? static_cast<std::uint32_t>(fromLength) : addressLength;
      std::memcpy(address, &from, copy);
      addressLength = copy;
    }
    return static_cast<long>(got);
  }
}

// Compares family, port and IP address only. Comparing raw bytes would also take in padding and
// the IPv6 flow label, which can differ for the same endpoint.
bool SameEndpoint(const std::uint8_t* a, std::uint32_t aLength, const std::uint8_t* b,
                  std::uint32_t bLength) {
  if (aLength < sizeof(sa_family_t) || bLength < sizeof(sa_family_t)) return false;
  sockaddr_storage sa{};
  sockaddr_storage sb{};
  // Copied into aligned, zeroed storage, because the byte pointers need not be aligned for a
  // sockaddr and may hold less than a full one.
  std::memcpy(&sa, a, aLength < sizeof(sa) ? aLength : sizeof(sa));
  std::memcpy(&sb, b, bLength < sizeof(sb) ? bLength : sizeof(sb));
  if (sa.ss_family != sb.ss_family) return false;
  if (sa.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(sa);
    const auto& y = reinterpret_cast<const sockaddr_in&>(sb);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(sa);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(sb);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return false;
}

bool Bind(NativeSocket socket, const ResolvedAddress& address, int& error) {
  if (::bind(socket, reinterpret_cast<const sockaddr*>(address.storage.data()),
             static_cast<socklen_t>(address.length)) != 0) {
    error = errno;
    return false;
  }
  return true;
}

int GetReceiveBufferSize(NativeSocket socket) {
  int size = 0;
  socklen_t length = sizeof(size);
  if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return -1;
  return size;
}

// Linux doubles the requested size for its own bookkeeping and caps it at a system limit, so
// GetReceiveBufferSize may return another number: asking for 65536 reads back as 131072 where the
// limit allows it.
bool SetReceiveBufferSize(NativeSocket socket, int size) {
  return setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0;
}

// A failure gives -1, which PollReadable, SignalWake and CloseWake all accept as no wake.
int MakeWake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalWake(int wake) {
  if (wake < 0) return;
  // The count stays above 0 (nothing reads it), so every later poll of the
  // wake ends at once too. A count that would overflow fails with EAGAIN,
  // and the wake is signalled already then.
  const std::uint64_t one = 1;
  while (::write(wake, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void CloseWake(int wake) {
  if (wake >= 0) ::close(wake);
}

void SleepMs(int milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace bexlon::utilities::socket_library::detail
