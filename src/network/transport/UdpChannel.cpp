/*
 * Wraps UdpSocket calls as channel reads and writes. Both number their message from one shared
 * counter, then either exchange it for a reply or run one direction alone, as the flag says.
 */
#include "network/transport/UdpChannel.h"

#include <utility>

namespace bexlon::network::transport {

namespace sl = utilities::socket_library;

UDPSocketChannel::UDPSocketChannel(std::string host, std::string port)
    : socket_(std::move(host), std::move(port)) {
  type_ = kChannelType;
}

std::shared_ptr<std::vector<std::uint8_t>> UDPSocketChannel::Read(std::uint8_t low, std::uint8_t high,
                                                                  int timeoutMs, bool listenOnly) {
  const auto id = static_cast<std::int32_t>(nextMessageId_++);
  std::optional<sl::SocketMessage> reply;
  if (listenOnly) {
    // Nothing is sent on this path, so the socket is started explicitly before it waits.
    if (!socket_.Start()) return nullptr;
    reply = socket_.ReceiveFromServer(id, timeoutMs);
  } else {
    sl::SocketMessage request = sl::MakeSocketMessage(id, 2);
    (*request.data)[0] = low;
    (*request.data)[1] = high;
    reply = socket_.Transact(request);
  }
  if (!reply) return nullptr;
  return reply->data;
}

bool UDPSocketChannel::Write(std::shared_ptr<std::vector<std::uint8_t>> data, bool noReply) {
  sl::SocketMessage request;
  request.id = static_cast<std::int32_t>(nextMessageId_++);
  // A null pointer becomes an empty buffer, so the message handed to the socket has a data object
  // in either case.
  request.data = data ? std::move(data) : std::make_shared<sl::ByteBuffer>();
  if (noReply) return socket_.SendToServer(request);
  return socket_.Transact(request).has_value();
}

}  // namespace bexlon::network::transport
