// One device of a mock-server session: opens and closes the device on the
// server and exchanges device commands with it through the session's
// mock-server client.
//
// The channel is closed when built; the mock-server channel facade opens it,
// transacts and closes it again. While it is open the server keeps the device
// open for this session's client.
//
// Threading: holds no lock of its own. The client runs one exchange at a
// time and may be shared by several channels, so callers hold
// socket_library::MockClientMutex() around each open/transact/close sequence
// (and read LastClientResult within the same hold as the call it reports).
//
// Lifetime: shares the client with the session's monitor and connection;
// destroying the channel does not close the device on the server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/TcpMockClient.h"
#include "network/transport/Channel.h"

namespace bexlon::network::transport {

class SocketChannel : public Channel {
 public:
  using Client = utilities::socket_library::TcpMockClient;

  // `deviceId` is the mock device's id as braced GUID text.
  SocketChannel(std::shared_ptr<Client> client, std::string deviceId);
  ~SocketChannel() override = default;

  // Exactly one socket channel for the device.
  static std::vector<std::shared_ptr<Channel>> GetSocketChannelList(std::shared_ptr<Client> client,
                                                                    std::string deviceId);

  // The largest piece that one receive of the client reads.
  std::size_t GetMaxWriteSize() const override { return Client::kReceiveSize; }
  std::size_t GetMaxReadSize() const override { return Client::kReceiveSize; }

  // Opens the device on the server, first closing whatever device the
  // client has open (this one, or any whose close got no reply). False when
  // that close, the id or the open fails.
  bool Open();
  // Closes the device when open; a closed channel, or one whose client has
  // no device open any more, gives true without contacting the server. On
  // failure the channel stays open.
  bool Close();

  // Sends a text command and decodes the reply into `reply`. Returns the
  // device's status, 129 when the request cannot be framed (empty payload;
  // nothing is sent), 130 when the exchange with the server fails, 131 for a
  // reply of an invalid class or one that answers another request (the low
  // seven bits of its first byte do not echo `code`), 133 for a reply
  // shorter or longer than its layout says (`reply` is then emptied).
  std::uint8_t Transact(std::uint8_t code, const std::string& payload, std::vector<std::uint8_t>& reply);
  // Sends a resource command (name and bytes); same statuses, no payload.
  std::uint8_t TransactResource(std::uint8_t code, const std::string& name,
                                const std::vector<std::uint8_t>& data);

  // The mock-server client's result of the last Transact or
  // TransactResource (a socket_library::ClientError): Success when the
  // server answered the request (with whatever status), one of the server's
  // own result codes when it refused the request without running it
  // (CommandFailed: running it would store more than the server's budget
  // allows), or the client's reason why no reply came. Whenever it is not
  // Success, those calls returned 130.
  std::int32_t LastClientResult() const { return lastClientResult_; }
  // Whether the request of the last Transact or TransactResource reached the
  // server whole (TcpMockClient::LastRequestSent): false when it could not
  // be framed or sent; true also when no usable reply came for it.
  bool LastRequestSent() const { return lastRequestSent_; }
  // Whether LastClientResult is the server's own refusal of that request
  // (TcpMockClient::LastResultFromServer), not a result the client made.
  bool LastResultFromServer() const { return lastResultFromServer_; }

  bool IsClosed() const { return closed_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::uint8_t Exchange(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply);

  std::shared_ptr<Client> client_;
  std::string deviceId_;
  bool closed_ = true;
  std::int32_t lastClientResult_ = utilities::socket_library::Success;
  bool lastRequestSent_ = false;
  bool lastResultFromServer_ = false;
};

}  // namespace bexlon::network::transport
