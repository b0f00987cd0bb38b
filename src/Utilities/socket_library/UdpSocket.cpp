/*
 * Sends and receives datagrams over one lazily created socket and keeps the resolved address as
 * the peer that replies are checked against. Start resolves and opens through CreateSocket, and
 * the sending calls run it first, while the receiving calls return none when no socket exists.
 * Both send paths end in SendTo and both receive paths in ReceiveFrom. A lost socket or a read
 * error closes the socket, so the next Start resolves the host again; a time-out or a failed send
 * leaves it open.
 */
#include "Utilities/socket_library/UdpSocket.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <utility>

#include "Utilities/EchoText.h"
#include "platform/NoDestructor.h"

namespace bexlon::utilities::socket_library {

namespace {
// The largest UDP payload over IPv4.
constexpr int kMaxDatagramSize = 65507;
}  // namespace

// Opens nothing; the socket is made by the first Start. A receiveSize of 0 or less becomes 1460,
// since this number sizes the buffer of each receive.
UdpSocket::UdpSocket(std::string host, std::string port, std::int32_t receiveSize, bool bindAsServer)
    : host_(std::move(host)),
      port_(std::move(port)),
      receiveSize_(receiveSize > 0 ? receiveSize : kDefaultReceiveSize),
      bindAsServer_(bindAsServer) {}

UdpSocket::~UdpSocket() { Stop(); }

void UdpSocket::SetLogStream(std::ostream& target, bool enabled) { log_.SetStream(target, enabled); }

std::shared_ptr<safe_ostream> UdpSocket::Log() { return log_.Stream(); }

const std::string& UdpSocket::FormatError(std::int32_t code) { return log_.FormatError(code); }

detail::NativeSocket UdpSocket::CreateSocket(const std::string& host, const std::string& port) {
  detail::ResolvedAddress address;
  const detail::NativeSocket s =
      log_.ResolveAndOpen(host, port, true, "Couldn't create udp socket. Err: ", address);
  if (s == detail::kInvalidSocket) return detail::kInvalidSocket;
  int error = 0;
  // Kept before the bind, because the same address serves both roles: the destination and the
  // accepted sender for SendToServer and ReceiveFromServer, and the local address when
  // bindAsServer_ is set.
  std::copy(address.storage.begin(), address.storage.end(), serverAddress_.storage.begin());
  serverAddress_.length = address.length;
  if (bindAsServer_ && !detail::Bind(s, address, error)) {
    *Log() << "Couldn't connect socket. Err: " << FormatError(error) << "\n";
    // The socket is closed here because socket_ has not been assigned yet, so Stop could not
    // release it.
    detail::ShutdownAndClose(s);
    return detail::kInvalidSocket;
  }
  *Log() << "Maximum datagram message size: " << kMaxDatagramSize << "\n";
  const int size = detail::GetReceiveBufferSize(s);
  *Log() << "Receive buffer size: " << size << "\n";
  if (size >= 0 && size < kMinReceiveBuffer && detail::SetReceiveBufferSize(s, kMinReceiveBuffer)) {
    *Log() << "New Receive buffer size set to: " << detail::GetReceiveBufferSize(s) << "\n";
  }
  return s;
}

bool UdpSocket::Start() {
  // Repeated calls keep the existing socket and its resolved address; only Stop makes a later call
  // resolve again.
  if (socket_ != detail::kInvalidSocket) return true;
  socket_ = CreateSocket(host_, port_);
  if (socket_ == detail::kInvalidSocket) {
    *Log() << "Failure to create the udp socket on:" << EchoText(port_) << "\n";
    return false;
  }
  *Log() << "UDP socket created on:" << EchoText(port_) << " with socket: " << socket_ << "\n";
  return true;
}

void UdpSocket::Stop() {
  if (socket_ == detail::kInvalidSocket) return;
  *Log() << "Stopping UDP socket...\n";
  detail::ShutdownAndClose(socket_);
  socket_ = detail::kInvalidSocket;
  *Log() << "UDP socket stopped.\n";
}

bool UdpSocket::Send(const SocketMessage& message, const Address& address) {
  if (!Start()) return false;
  return SendTo(message, address);
}

bool UdpSocket::SendToServer(const SocketMessage& message) {
  if (!Start()) return false;
  return SendTo(message, serverAddress_);
}

// Needs an open socket; the callers run Start first. A message above 65507 bytes goes out as
// several datagrams: 100000 bytes become one of 65507 and one of 34493. A failure part way returns
// false although earlier pieces have already been sent.
bool UdpSocket::SendTo(const SocketMessage& message, const Address& address) {
  static const platform::NoDestructor<ByteBuffer> kEmpty;
  const ByteBuffer& bytes = message.data ? *message.data : *kEmpty;
  const std::size_t total = bytes.size();
  std::size_t sent = 0;
  // The body runs before the test so that an empty message still sends one datagram.
  do {
    int error = 0;
    const std::size_t chunk = std::min<std::size_t>(total - sent, kMaxDatagramSize);
    const long n = detail::SendDatagram(socket_, bytes.data() + sent, chunk, address.storage.data(),
                                        address.length, error);
    if (n < 0) {
      log_.ReportSendError(sent, total, error);
      return false;
    }
    sent += static_cast<std::size_t>(n);
    // With bytes left to send, a result of 0 makes no progress and would repeat for ever; the
    // total comparison below then gives false.
    if (n == 0 && total != 0) break;
  } while (sent < total);
  return sent == total;
}

std::optional<SocketMessage> UdpSocket::Receive(std::int32_t id, std::int32_t timeoutMs, Address& from) {
  if (socket_ == detail::kInvalidSocket) return std::nullopt;
  return ReceiveFrom(id, timeoutMs, from);
}

std::optional<SocketMessage> UdpSocket::ReceiveFrom(std::int32_t id, std::int32_t timeoutMs, Address& from) {
  const detail::PollOutcome outcome = log_.PollReadable(socket_, timeoutMs, pollRetryPauseMs_);
  if (log_.ReportLost(outcome, socket_)) {
    Stop();
    return std::nullopt;
  }
  switch (outcome) {
    case detail::PollOutcome::kReadable: {
      SocketMessage message = MakeSocketMessage(id, receiveSize_);
      int error = 0;
      // The length goes in as the room available, 128 bytes, and comes back as the sender's actual
      // address length, so it must be set again before each receive.
      from.length = static_cast<std::uint32_t>(from.storage.size());
      const long got = detail::ReceiveDatagram(socket_, message.data->data(), message.data->size(),
                                               from.storage.data(), from.length, error);
      if (got < 0) {
        log_.ReportReceiveError(error);
        Stop();
        return std::nullopt;
      }
      // An empty datagram is a valid message.
      message.data->resize(static_cast<std::size_t>(got));
      return message;
    }
    default:
      return std::nullopt;
  }
}

std::optional<SocketMessage> UdpSocket::ReceiveFromServer(std::int32_t id, std::int32_t timeoutMs) {
  // One deadline covers all datagrams, so strangers cannot prolong the wait: with 300 ms, a
  // foreign datagram dropped after 120 ms leaves at most 180 ms for the next receive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (socket_ == detail::kInvalidSocket) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // The cast drops fractions of a millisecond, so a remainder of 0 still gets one last receive
    // with no wait.
    if (left < 0) return std::nullopt;
    Address from;
    std::optional<SocketMessage> message = ReceiveFrom(id, static_cast<std::int32_t>(left), from);
    if (!message) return std::nullopt;
    if (detail::SameEndpoint(from.storage.data(), from.length, serverAddress_.storage.data(),
                             serverAddress_.length)) {
      return message;
    }
    *Log() << "Dropped a datagram from another sender\n";
  }
}

std::optional<SocketMessage> UdpSocket::Transact(const SocketMessage& request) {
  if (!Start()) return std::nullopt;
  if (!SendTo(request, serverAddress_)) return std::nullopt;
  // The returned message carries the request's id because it is passed in here; it is not read
  // from the datagram.
  return ReceiveFromServer(request.id, kTransactTimeoutMs);
}

}  // namespace bexlon::utilities::socket_library
