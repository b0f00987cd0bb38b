// The manager role of the mock-server client: session and device management
// on top of the socket library's TcpMockClient, built in mode 0 ("SMMQ").
//
// Every operation returns a ClientError code (0 success) and fills its
// outputs only on success; the client state moves only on a complete reply
// (1 connected, 2 session open, 3 device open). Operations called in another
// state return 1 and send nothing. Each read of a reply waits 300 ms, and
// then, when nothing came, up to TcpMockClient::kLateReplyWaitMs more for the
// reply still on its way (the request is not sent again), as in the
// device-client role: a kelmock that a busy machine has not run for a
// moment answers late, and the mock bench drives it from automated checks,
// which such a machine runs. A server that never answers fails the request
// with ReceiveFailed after both waits.
//
// Threading: as TcpMockClient, one exchange at a time; mock-bench calls it
// from the JavaScript thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/socket_library/TcpMockClient.h"

namespace bexlon::mockbench {

namespace socket_library = utilities::socket_library;
using Guid = socket_library::wire::Guid;

// One entry of the session list: the token and a 32-bit field the manager
// does not read (the server puts the session's device count there).
struct MockSessionRecord {
  Guid token;
  std::uint32_t info = 0;
};
static_assert(sizeof(MockSessionRecord) == 20, "a session record is 20 bytes, as on the wire");

// Session request with `text` and its terminating zero byte as the payload
// (length = text length + 1); the ClientProtocol's prepare code.
std::int32_t EncodeStringPayload(socket_library::ClientProtocol& protocol,
                                 socket_library::SocketMessage& message, std::uint32_t command,
                                 const std::string& text);

// Simple device command: `out` becomes code, payload length (32-bit
// big-endian), payload. An empty payload is allowed. Always true.
bool MakeDeviceCommand(std::uint8_t code, const std::vector<std::uint8_t>& payload,
                       std::vector<std::uint8_t>& out);

class ManagerClient : public socket_library::TcpMockClient {
 public:
  ManagerClient(std::string host, std::string port);
  ManagerClient(std::string host, std::string port, const Timeouts& timeouts);

  // For tests: as the session client's, and the reply wait of the requests
  // below as well.
  void SetTimeoutsForTesting(const Timeouts& timeouts) {
    TcpMockClient::SetTimeoutsForTesting(timeouts);
    replyWaitMs_ = timeouts.replyWaitMs;
  }

  // State 1.
  std::int32_t ListSessions(std::vector<MockSessionRecord>& sessions);  // appends
  std::int32_t CreateSession(Guid& token);
  std::int32_t DeleteSession(const Guid& token);
  // State 2 -> 1.
  std::int32_t CloseSession();
  // State 2. Product form: command 3 for a manufacturing build, else 2; the
  // payload is the product name, "\" and the version when one is given, and
  // a zero byte.
  std::int32_t CreateDevice(const std::string& productType, Guid& deviceId, bool manufacturing,
                            const std::string& firmwareVersion);
  // State 2. Document form (command 4): the bytes are sent unchanged.
  std::int32_t CreateDevice(const std::vector<std::uint8_t>& document, Guid& deviceId);
  std::int32_t DeleteDevice(const Guid& deviceId);
  std::int32_t Plug(const Guid& deviceId);
  std::int32_t Unplug(const Guid& deviceId);

 private:
  std::int32_t ExchangeId(std::uint32_t command, const std::uint8_t* payload, std::size_t length, Guid& out);
  std::int32_t SessionGuidRequest(std::uint32_t command, const Guid& guid);

  std::int32_t replyWaitMs_ = 300;
};

}  // namespace bexlon::mockbench
