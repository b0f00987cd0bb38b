// Thin wrapper over the system's socket interface, shared by the TCP client
// and the UDP socket of this library. Keeps system headers out of every other
// file. Stateless functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace bexlon::utilities::socket_library::detail {

using NativeSocket = int;
inline constexpr NativeSocket kInvalidSocket = -1;

// The calling thread's last socket error number.
int LastSocketError();
// The system's text for an error number; empty when it has none.
std::string SystemErrorText(int code);

// One resolved address, copied out of the resolver's list.
struct ResolvedAddress {
  int family = 0;
  int socketType = 0;
  int protocol = 0;
  std::array<std::uint8_t, 128> storage{};
  std::uint32_t length = 0;
  bool ipv6 = false;
  std::string text;        // numeric address text
  std::uint16_t port = 0;  // host order
};

// Resolves `host` and `port` for a stream or datagram socket (passive flag,
// any family) and picks the first IPv4 address, else the first IPv6 one.
// Returns 0 and sets `found` (false when the list held neither family), or
// the resolver's error code; `resolverText` then holds its text.
int ResolveFirst(const std::string& host, const std::string& port, bool datagram, ResolvedAddress& out,
                 bool& found, std::string& resolverText);

// A socket for the address's family, type and protocol, close-on-exec;
// kInvalidSocket and `error` set on failure.
NativeSocket OpenSocket(const ResolvedAddress& address, int& error);
// Connects, waiting at most `timeoutMs`; false with `error` set on failure.
bool ConnectWithTimeout(NativeSocket socket, const ResolvedAddress& address, int timeoutMs, int& error);
// Disables Nagle's algorithm (requests are small and wait for their reply).
void SetNoDelay(NativeSocket socket);
void ShutdownAndClose(NativeSocket socket);

enum class PollOutcome { kReadable, kTimeout, kFailed, kHungUp, kInvalid, kOther, kWoken };
// Waits for normal, priority or error read readiness. With a `wake` (a
// descriptor of MakeWake), the wait also ends, kWoken, once the wake is
// signalled, unless the socket is ready too.
PollOutcome PollReadable(NativeSocket socket, int timeoutMs, int& error, int wake = -1);

// A descriptor that ends the waits that poll it (PollReadable's `wake`)
// once SignalWake was called on it, and from then on: a non-blocking,
// close-on-exec eventfd. -1 when none can be made. SignalWake may be called
// from any thread, also while another one polls.
int MakeWake();
void SignalWake(int wake);
void CloseWake(int wake);

// A wake of MakeWake's, closed with its holder; fd() is -1 when none could
// be made.
class OwnedWake {
 public:
  OwnedWake() : fd_(MakeWake()) {}
  ~OwnedWake() { CloseWake(fd_); }
  OwnedWake(const OwnedWake&) = delete;
  OwnedWake& operator=(const OwnedWake&) = delete;

  int fd() const { return fd_; }

 private:
  const int fd_;
};

// Stream send that never raises SIGPIPE; returns bytes sent or -1.
long SendSome(NativeSocket socket, const std::uint8_t* data, std::size_t size, int& error);
// Stream send that waits at most `timeoutMs` (without bound when negative)
// for room in the socket's send buffer, then sends what fits without
// blocking; never raises SIGPIPE. Returns the bytes sent; 0 when a signal
// ended the wait or the room was gone again (after a pause of at most
// 10 ms), with time left (the caller tries again); -1 with `error` set on
// failure, EAGAIN when the time ran out without room.
long SendSomeWithin(NativeSocket socket, const std::uint8_t* data, std::size_t size, int timeoutMs,
                    int& error);
// Blocking receive of at most `size` bytes; returns bytes read, 0 on
// hang-up, -1 on error.
long ReceiveSome(NativeSocket socket, std::uint8_t* data, std::size_t size, int& error);
// Non-blocking receive; returns bytes read, 0 on hang-up, -1 with
// `wouldBlock` set when nothing is waiting, -1 on error.
long ReceiveWaiting(NativeSocket socket, std::uint8_t* data, std::size_t size, bool& wouldBlock, int& error);

// Datagram helpers. Addresses are the `storage`/`length` of ResolvedAddress.
long SendDatagram(NativeSocket socket, const std::uint8_t* data, std::size_t size,
                  const std::uint8_t* address, std::uint32_t addressLength, int& error);
long ReceiveDatagram(NativeSocket socket, std::uint8_t* data, std::size_t size, std::uint8_t* address,
                     std::uint32_t& addressLength, int& error);
// Same family, address and port.
bool SameEndpoint(const std::uint8_t* a, std::uint32_t aLength, const std::uint8_t* b, std::uint32_t bLength);
bool Bind(NativeSocket socket, const ResolvedAddress& address, int& error);
// Receive buffer size as the system reports it, or -1.
int GetReceiveBufferSize(NativeSocket socket);
bool SetReceiveBufferSize(NativeSocket socket, int size);

void SleepMs(int milliseconds);

}  // namespace bexlon::utilities::socket_library::detail
