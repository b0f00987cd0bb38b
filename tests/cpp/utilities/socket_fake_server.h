// A scripted mock-server stand-in for client tests: listens on the loopback
// address on an ephemeral port and lets a test read and write raw bytes on
// the accepted connection, one call at a time. Header-only so that the
// utilities and network tests can share it.
//
// Threading: one thread drives the server (normally a ScriptedServer
// thread); every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/WireFormat.h"

namespace bexlon::test {

namespace wire = utilities::socket_library::wire;

class FakeMockServer {
 public:
  explicit FakeMockServer(bool ipv6 = false) : ipv6_(ipv6) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
      rc = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    if (rc != 0 || ::listen(listener_, 8) != 0) {
      CloseListener();
      return;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  ~FakeMockServer() {
    CloseConnection();
    CloseListener();
  }
  FakeMockServer(const FakeMockServer&) = delete;
  FakeMockServer& operator=(const FakeMockServer&) = delete;

  bool listening() const { return listener_ >= 0; }
  // Whether a read found the accepted connection closed (or failed) by the
  // client.
  bool PeerClosed() const { return peerClosed_; }
  std::string port() const { return std::to_string(port_); }
  std::string host() const { return ipv6_ ? "::1" : "127.0.0.1"; }

  // Accepts the next connection, closing the current one.
  bool Accept(int timeoutMs = 3000) {
    CloseConnection();
    peerClosed_ = false;
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return connection_ >= 0;
  }

  // Reads exactly `n` bytes; fewer when the wait ends or the peer closes.
  std::vector<std::uint8_t> Read(std::size_t n, int timeoutMs = 3000) {
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < n && connection_ >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) break;
      pollfd p{connection_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      std::uint8_t buffer[4096];
      const std::size_t want = std::min(sizeof(buffer), n - bytes.size());
      const ssize_t got = ::recv(connection_, buffer, want, 0);
      if (got <= 0) {
        peerClosed_ = true;
        break;
      }
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
  }

  // A session or device request: the 32-byte header and its payload.
  std::vector<std::uint8_t> ReadRequest(int timeoutMs = 3000) {
    std::vector<std::uint8_t> bytes = Read(wire::kHeaderSize, timeoutMs);
    if (bytes.size() < wire::kHeaderSize) return bytes;
    const std::uint32_t length = bexlon::utilities::GetLe32(bytes.data() + 28);
    const std::vector<std::uint8_t> payload = Read(length, timeoutMs);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
  }

  bool Write(const std::vector<std::uint8_t>& bytes) { return Write(bytes.data(), bytes.size()); }

  bool Write(const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size && connection_ >= 0) {
      const ssize_t n = ::send(connection_, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return sent == size;
  }

  // Waits until the client's side has taken in every byte written (its
  // acknowledgement came: they are in its receive queue, or read), so that
  // a client that waits for bytes finds them; false when the wait ends
  // first.
  bool WaitUntilDelivered(int timeoutMs = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (connection_ >= 0) {
      int unacknowledged = 0;
      if (::ioctl(connection_, SIOCOUTQ, &unacknowledged) != 0) return false;
      if (unacknowledged == 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Closes the connection with a reset instead of an orderly close.
  void ResetConnection() {
    if (connection_ < 0) return;
    linger l{1, 0};
    setsockopt(connection_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    CloseConnection();
  }

  void CloseConnection() {
    if (connection_ >= 0) ::close(connection_);
    connection_ = -1;
  }

  void CloseListener() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
  }

 private:
  bool ipv6_;
  int listener_ = -1;
  int connection_ = -1;
  bool peerClosed_ = false;
  std::uint16_t port_ = 0;
};

// Runs a server script on its own thread; joins when destroyed.
class ScriptedServer {
 public:
  ScriptedServer(FakeMockServer& server, std::function<void(FakeMockServer&)> script)
      : thread_([&server, script = std::move(script)] { script(server); }) {}
  ~ScriptedServer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Reply builders.
inline std::vector<std::uint8_t> InitReply(const wire::Guid& clientId, const wire::Guid& serverId) {
  wire::InitMessage m;
  m.magic = wire::kReplyMagic;
  m.clientId = clientId;
  m.serverId = serverId;
  std::vector<std::uint8_t> out;
  wire::EncodeInit(m, out);
  return out;
}

inline std::vector<std::uint8_t> Reply(const wire::Guid& serverId, std::uint32_t state, std::uint32_t result,
                                       std::uint32_t command, const std::vector<std::uint8_t>& data = {}) {
  wire::ReplyHeader h;
  h.serverId = serverId;
  h.state = state;
  h.result = result;
  h.command = command;
  std::vector<std::uint8_t> out;
  wire::EncodeReply(h, data.data(), data.size(), out);
  return out;
}

inline std::vector<std::uint8_t> Le32(std::uint32_t value) {
  std::vector<std::uint8_t> out(4);
  bexlon::utilities::PutLe32(out.data(), value);
  return out;
}

inline std::vector<std::uint8_t> Concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A 181-byte device record with the fields the client reads.
inline std::vector<std::uint8_t> DeviceRecordBytes(const wire::Guid& id, const std::string& productType,
                                                   std::uint16_t vid, std::uint16_t pid) {
  std::vector<std::uint8_t> r(wire::kDeviceRecordSize, 0);
  wire::PutGuid(r.data(), id);
  std::memcpy(r.data() + 17, productType.data(), std::min<std::size_t>(productType.size(), 127));
  r[145] = static_cast<std::uint8_t>(vid);
  r[146] = static_cast<std::uint8_t>(vid >> 8);
  r[147] = static_cast<std::uint8_t>(pid);
  r[148] = static_cast<std::uint8_t>(pid >> 8);
  r[176] = 0x5A;  // carried unread
  return r;
}

inline wire::Guid MakeGuid(std::uint8_t seed) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
  return wire::GetGuid(bytes);
}

}  // namespace bexlon::test
