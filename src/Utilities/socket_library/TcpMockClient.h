// TCP client of the mock device server.
//
// One client owns one connected socket, one ClientProtocol and a log stream.
// Each request operation builds the request, sends it, receives until the
// reply is complete or a wait ends without data, and returns a ClientError
// code (0 success); nothing is thrown by the exchanges. The device-client
// role (any mode but 0) is built here; the manager role (mode 0) shares the
// exchange machinery (Exchange) and adds its own operations on top.
//
// Connection: the constructor makes one connection attempt and does not fail
// when it is refused. A receive failure that ends the connection (hang-up,
// read error) or a failed send closes the socket; the next request connects
// again while the protocol keeps its state. A request that the server does not
// take whole within the exchange bound fails like any other send. Bytes left on
// the socket from an earlier, abandoned reply are discarded before each
// request.
//
// Threading: not safe for two threads at once; users hold the process-wide
// MockClientMutex() around each use. The log stream may be written and
// replaced from any thread (guarded by its own mutex). Signals: sending never
// raises SIGPIPE.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/ClientProtocol.h"
#include "Utilities/socket_library/MockDeviceRecord.h"
#include "Utilities/socket_library/SafeOstream.h"
#include "Utilities/socket_library/SocketLog.h"
#include "Utilities/socket_library/SocketMessage.h"
#include "Utilities/socket_library/SocketSystem.h"

namespace bexlon::utilities::socket_library {

class TcpMockClient {
 public:
  // Bounds of the client's waits. The defaults are the protocol's; tests
  // shorten them.
  struct Timeouts {
    std::int32_t replyWaitMs = 300;         // each receive of a reply
    std::int32_t deviceDataWaitMs = 800;    // each receive of a device-data reply
    std::int32_t pollRetryPauseMs = 200;    // pause after a failed poll (three polls in all)
    std::int32_t connectTimeoutMs = 10000;  // one connection attempt
    std::int32_t exchangeLimitMs = 30000;   // a whole reply, however many pieces it comes in;
                                            // also the sending of a whole request
  };

  // Bytes read per receive call.
  static constexpr std::size_t kReceiveSize = 1460;

  TcpMockClient(std::string host, std::string port, std::int32_t mode);
  TcpMockClient(std::string host, std::string port, std::int32_t mode, const Timeouts& timeouts);
  // Closes the socket; sends nothing to the server.
  ~TcpMockClient();

  TcpMockClient(const TcpMockClient&) = delete;
  TcpMockClient& operator=(const TcpMockClient&) = delete;

  // Replaces the log with one on `target` (muted unless `enabled`). `target`
  // must outlive the client: the destructor writes its closing lines to it.
  void SetLogStream(std::ostream& target, bool enabled);

  // The init exchange; state 0 -> 1.
  std::int32_t Initialize();
  // Server request 3 with the session token; state 1 -> 2.
  std::int32_t OpenSession(const wire::Guid& token);
  // Session request 1; appends the reply's records to `devices`.
  std::int32_t ListDevices(std::vector<MockDeviceRecord>& devices);
  // Session request 9 (8 in the manager role) with the device id; fills
  // `out` with the device record; state 2 -> 4 (3).
  std::int32_t OpenDevice(const wire::Guid& deviceId, MockDeviceRecord& out);
  // Device request 0; back to state 2.
  std::int32_t CloseDevice();
  // Whether a device is open (state 4, or 3 in the manager role).
  bool DeviceOpen() const;
  // Back to the open session: closes the device that is open, if any. A
  // close whose reply was lost leaves the device open, and in that state
  // every session request (a listing, an open) is refused before anything
  // is sent. Success once the session state is reached (at once when the
  // client is in it), the close's code when it fails, InvalidClientState
  // when no session was opened.
  std::int32_t ReturnToSession();
  // Device request 1 carrying `request`; appends the reply's data to
  // `reply` (nothing when its length is 0).
  std::int32_t SendDeviceData(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply);

  // True at once when a socket exists, else one connection attempt.
  bool Connect();
  // Shuts down and closes the socket, if any.
  void Stop();
  // Connects first when needed, then sends every byte of `message`.
  bool Send(const SocketMessage& message);
  // Waits at most `timeoutMs` for data and reads one piece of at most 1460
  // bytes; none on time-out, poll failures, hang-up or read error.
  std::optional<SocketMessage> Receive(std::int32_t id, std::int32_t timeoutMs);
  // The system's text for an error number, kept until the next call.
  const std::string& FormatError(std::int32_t code);

  bool IsConnected() const { return socket_ != detail::kInvalidSocket; }
  std::int32_t mode() const { return mode_; }
  const ClientProtocol& protocol() const { return protocol_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }

 protected:
  // One request: takes the next message id, makes a message of `baseSize`
  // bytes, lets `prepare` fill it (a non-zero code is returned as it is),
  // sends it and receives with `waitMs` per piece until ParseReply accepts
  // or refuses the whole reply. On 0 the reply is protocol().reply().
  template <typename Prepare>
  std::int32_t Exchange(std::size_t baseSize, Prepare&& prepare, std::int32_t waitMs) {
    const std::int32_t id = nextMessageId_;
    // Wraps instead of overflowing after 2^31 requests.
    nextMessageId_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(nextMessageId_) + 1u);
    SocketMessage message = MakeSocketMessage(id, static_cast<std::int32_t>(baseSize));
    const std::int32_t prepared = prepare(protocol_, message);
    if (prepared != Success) return prepared;
    return SendAndReceive(message, waitMs);
  }
  std::int32_t SendAndReceive(const SocketMessage& message, std::int32_t waitMs);

  // A snapshot of the current log stream (never null).
  std::shared_ptr<safe_ostream> Log();

  // Resolution and connection as logged by the constructor and Connect.
  detail::NativeSocket CreateConnectSocket(const std::string& host, const std::string& port);

 private:
  void ConnectAndLog();
  void DiscardStaleInput();

  const std::string host_;
  const std::string port_;
  detail::NativeSocket socket_ = detail::kInvalidSocket;
  std::int32_t nextMessageId_ = 0;
  const std::int32_t mode_;
  ClientProtocol protocol_;
  Timeouts timeouts_;
  SocketLog log_;
};

}  // namespace bexlon::utilities::socket_library
