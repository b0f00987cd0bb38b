// The UDP transport of the UDP channel facade: datagrams to and from one
// server address through the socket library's UdpSocket. No connection
// creates one today.
//
// Replies are accepted only from the server's address. Its channel type code
// is 5, the value the command framework tests for.
//
// Threading: not synchronised; the UDP facades serialise their exchanges
// with their process-wide lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/socket_library/UdpSocket.h"
#include "network/transport/Channel.h"

namespace bexlon::network::transport {

class UDPSocketChannel : public Channel {
 public:
  static constexpr std::int32_t kChannelType = 5;
  static constexpr std::size_t kMaxTransferSize = 1460;

  UDPSocketChannel(std::string host, std::string port);
  ~UDPSocketChannel() override = default;

  std::size_t GetMaxWriteSize() const override { return kMaxTransferSize; }
  std::size_t GetMaxReadSize() const override { return kMaxTransferSize; }

  // With `listenOnly`, waits up to `timeoutMs` for one datagram from the
  // server; otherwise sends the two bytes `low`, `high` and waits 300 ms for
  // the reply. The reply's bytes, or an empty pointer when none came.
  std::shared_ptr<std::vector<std::uint8_t>> Read(std::uint8_t low, std::uint8_t high, int timeoutMs,
                                                  bool listenOnly);
  // With `noReply`, whether the datagram went out; otherwise whether a reply
  // came within 300 ms.
  bool Write(std::shared_ptr<std::vector<std::uint8_t>> data, bool noReply);

  utilities::socket_library::UdpSocket& socket() { return socket_; }

 private:
  utilities::socket_library::UdpSocket socket_;
  std::uint32_t nextMessageId_ = 0;
};

}  // namespace bexlon::network::transport
