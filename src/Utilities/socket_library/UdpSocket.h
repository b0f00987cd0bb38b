// Datagram counterpart of the mock-server client: one UDP socket aimed at (or,
// with `bindAsServer`, bound to) one resolved address.
//
// Replies are accepted only from the server's address: Transact and
// ReceiveFromServer drop datagrams from any other sender while they wait.
// No road of the system creates one today (the UDP transport channel is
// dormant).
//
// Threading: not synchronised; one thread at a time. The log stream follows
// the rules of TcpMockClient's.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "Utilities/socket_library/SafeOstream.h"
#include "Utilities/socket_library/SocketLog.h"
#include "Utilities/socket_library/SocketMessage.h"
#include "Utilities/socket_library/SocketSystem.h"

namespace bexlon::utilities::socket_library {

class UdpSocket {
 public:
  // A socket address as the system stores it.
  struct Address {
    std::array<std::uint8_t, 128> storage{};
    std::uint32_t length = 0;
  };

  static constexpr std::int32_t kDefaultReceiveSize = 1460;
  static constexpr std::int32_t kTransactTimeoutMs = 300;
  static constexpr int kMinReceiveBuffer = 212992;

  UdpSocket(std::string host, std::string port, std::int32_t receiveSize = kDefaultReceiveSize,
            bool bindAsServer = false);
  ~UdpSocket();

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Replaces the log with one on `target` (muted unless `enabled`). `target`
  // must outlive the socket: the destructor writes its closing lines to it.
  void SetLogStream(std::ostream& target, bool enabled);
  // Pause after a failed poll (three polls in all); tests shorten it.
  void SetPollRetryPause(std::int32_t milliseconds) { pollRetryPauseMs_ = milliseconds; }

  // True when a socket exists, else creates one (logged).
  bool Start();
  void Stop();
  // Starts when needed, then sends `message` to `address` (an empty message
  // goes out as one empty datagram).
  bool Send(const SocketMessage& message, const Address& address);
  // Starts when needed, then sends `message` to the server address.
  bool SendToServer(const SocketMessage& message);
  // One datagram from any sender, within `timeoutMs`; `from` gets the sender.
  std::optional<SocketMessage> Receive(std::int32_t id, std::int32_t timeoutMs, Address& from);
  // One datagram from the server address, within `timeoutMs`; datagrams of
  // other senders are dropped.
  std::optional<SocketMessage> ReceiveFromServer(std::int32_t id, std::int32_t timeoutMs);
  // Sends to the server address and waits 300 ms for its reply.
  std::optional<SocketMessage> Transact(const SocketMessage& request);
  const std::string& FormatError(std::int32_t code);

  const Address& serverAddress() const { return serverAddress_; }
  bool IsStarted() const { return socket_ != detail::kInvalidSocket; }

 private:
  detail::NativeSocket CreateSocket(const std::string& host, const std::string& port);
  bool SendTo(const SocketMessage& message, const Address& address);
  std::optional<SocketMessage> ReceiveFrom(std::int32_t id, std::int32_t timeoutMs, Address& from);
  std::shared_ptr<safe_ostream> Log();

  const std::string host_;
  const std::string port_;
  Address serverAddress_;
  const std::int32_t receiveSize_;
  const bool bindAsServer_;
  detail::NativeSocket socket_ = detail::kInvalidSocket;
  std::int32_t pollRetryPauseMs_ = 200;
  SocketLog log_;
};

}  // namespace bexlon::utilities::socket_library
