// Client side of the mock-server protocol: the protocol state of one
// connection, the request builders and the reply checks.
//
// The object never touches a socket: the caller sends the prepared message
// and hands every received piece to ParseReply, which accumulates the pieces
// of one reply. A new request always starts a new reply buffer.
//
// States: 0 new, 1 connected (server identity known), 2 session open,
// 3 device open (manager role), 4 device open (device-client role). The state
// moves only on an accepted reply; a reply that fails a check leaves it.
//
// Not synchronised: one exchange at a time (the client's users hold the
// process-wide mock-client mutex).
#pragma once

#include <cstdint>
#include <memory>

#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/MockServerProtocol.h"
#include "Utilities/socket_library/SocketMessage.h"
#include "Utilities/socket_library/WireFormat.h"

namespace bexlon::utilities::socket_library {

// Results of ParseReply.
enum ParseResult : std::int32_t {
  kReplyComplete = 0,
  kReplyNeedMore = 1,
  kReplyFailed = 3,  // the code is in lastError()
  kReplyUnknownState = 4,
};

class ClientProtocol {
 public:
  // `mode` 0 is the manager role ("SMMQ"), any other value the device-client
  // role ("SCMQ"). The client id is drawn from the system GUID generator.
  explicit ClientProtocol(std::int32_t mode);

  // Zeroes the state, the client id and the server id.
  void ClearState();

  // Each Prepare* returns a ClientError: 1 in the wrong state (the message is
  // left untouched), 3 for a message without a buffer or a bad length, else 0
  // with the buffer resized to exactly the request, the previous reply
  // dropped and lastError 0.
  std::int32_t PrepareInitMessage(SocketMessage& message);
  std::int32_t PrepareServerMessage(SocketMessage& message, std::uint32_t command,
                                    const wire::Guid& argument);
  // A null payload sends no payload. Records `command` as the last
  // session-level command.
  std::int32_t PrepareSessionMessage(SocketMessage& message, std::uint32_t command,
                                     const std::uint8_t* payload, std::int32_t length);
  std::int32_t PrepareSessionGuidMessage(SocketMessage& message, std::uint32_t command,
                                         const wire::Guid& guid);
  // Allowed while a device is open for this role (4 for a device client,
  // 3 for the manager role).
  std::int32_t PrepareDeviceMessage(SocketMessage& message, std::uint32_t command,
                                    const std::uint8_t* payload, std::int32_t length);

  // Adds one received piece to the reply and checks the whole of it.
  std::int32_t ParseReply(const SocketMessage& message);
  // The whole length of the reply whose first `size` bytes are `data`: 36
  // for the reply to an init (`init`); for every other reply, what its
  // header's state, command and result, and the count of a counted reply,
  // say (the header alone when the result is not 0). kReplyComplete with
  // `length` set (which may be above the reply bound), kReplyNeedMore while
  // too few bytes have come to tell, and kReplyFailed for bytes that begin no
  // reply (another magic, a state or command the protocol has not).
  static std::int32_t ReplyLength(bool init, const std::uint8_t* data, std::size_t size,
                                  std::uint64_t& length);
  // The state-2 part of ParseReply, on the accumulated reply.
  std::int32_t ParseSessionReply();

  std::uint32_t state() const { return state_; }
  const wire::Guid& clientId() const { return clientId_; }
  const wire::Guid& serverId() const { return serverId_; }
  std::int32_t mode() const { return mode_; }
  std::uint32_t requestMagic() const { return requestMagic_; }
  std::int32_t lastError() const { return lastError_; }
  // Whether lastError is the server's own result, carried in its reply's
  // header (a request it got and did not run), not a fault the client found
  // in the reply (an unreadable one, say).
  bool lastErrorFromServer() const { return lastErrorFromServer_; }
  std::uint32_t lastCommand() const { return lastCommand_; }
  // The command of the last request of any level (not of an init).
  std::uint32_t requestCommand() const { return requestCommand_; }
  // The accumulated reply of the current request (empty pointer before the
  // first piece).
  const std::shared_ptr<ByteBuffer>& reply() const { return reply_; }

 private:
  std::uint32_t DeviceOpenState() const;
  // This client's magic, state and id with `command`.
  void FillStart(wire::RequestStart& start, std::uint32_t command) const;
  // The session or device request of the current state, once the caller
  // has checked the state.
  std::int32_t PrepareFramedMessage(SocketMessage& message, std::uint32_t command,
                                    const std::uint8_t* payload, std::int32_t length);
  std::int32_t Fail(std::int32_t code);
  // Header checks of every non-init reply; 0 when they pass, else a ParseResult.
  std::int32_t CheckReplyHeader(std::uint32_t expectedState, wire::ReplyHeader& header);
  // kReplyComplete once the whole reply (ReplyLength) has come,
  // kReplyNeedMore when not yet, a failure when its command is not one of
  // the state's (InvalidRepliedCmd) or it is longer than the reply bound
  // (InvalidMessageBuffer).
  std::int32_t NeedWholeReply();
  void StartRequest();

  std::uint32_t state_ = kStateNew;
  wire::Guid clientId_;
  wire::Guid serverId_;
  std::int32_t mode_ = 0;
  std::uint32_t requestMagic_ = 0;
  std::shared_ptr<ByteBuffer> reply_;
  std::int32_t lastError_ = 0;
  bool lastErrorFromServer_ = false;
  std::uint32_t lastCommand_ = 0;
  // Command of the last request of any level; a reply in states 1, 3 and 4
  // must echo it too, so that a reply to another request is never read as
  // this one's (its data would be shorter than the reader expects).
  std::uint32_t requestCommand_ = 0;
};

}  // namespace bexlon::utilities::socket_library
