/*
 * Builds the requests of one connection and checks the replies, with state_ deciding both which
 * request may be built and how the answer is read. A Prepare* method checks the state, encodes the
 * request and drops the old reply; ParseReply then collects pieces until the reply is whole, and
 * only then may the state move. The init exchange comes first, since its reply supplies the server
 * id that later replies are compared with. Opening a session and then a device raises the state,
 * and closing them takes it back step by step.
 */
#include "Utilities/socket_library/ClientProtocol.h"

#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/MockGuid.h"

namespace bexlon::utilities::socket_library {

ClientProtocol::ClientProtocol(std::int32_t mode)
    : mode_(mode),
      requestMagic_(mode != kManagerMode ? wire::kClientRequestMagic : wire::kManagerRequestMagic) {
  // A failure leaves the zero id; the server then sees an all-zero client.
  socket_library::CreateGuid(clientId_);
}

void ClientProtocol::ClearState() {
  state_ = kStateNew;
  clientId_ = wire::Guid{};
  serverId_ = wire::Guid{};
}

std::uint32_t ClientProtocol::DeviceOpenState() const {
  return mode_ != kManagerMode ? kStateClientDeviceOpen : kStateManagerDeviceOpen;
}

void ClientProtocol::FillStart(wire::RequestStart& start, std::uint32_t command) const {
  start.magic = requestMagic_;
  start.state = state_;
  start.clientId = clientId_;
  start.command = command;
}

// The builders call this last, so a refused request leaves the previous reply and error readable.
// The reset drops only this object's reference: a caller that copied the pointer from reply()
// keeps the old bytes, and the next ParseReply makes a new buffer.
void ClientProtocol::StartRequest() {
  reply_.reset();
  lastError_ = Success;
  lastErrorFromServer_ = false;
}

// Returns kReplyFailed so that a check can record its code and leave in one statement. It clears
// the server flag, so a caller that wants the flag must set it afterwards.
std::int32_t ClientProtocol::Fail(std::int32_t code) {
  lastError_ = code;
  lastErrorFromServer_ = false;
  return kReplyFailed;
}

std::int32_t ClientProtocol::PrepareInitMessage(SocketMessage& message) {
  if (state_ != kStateNew) return InvalidClientState;
  if (!message.data) return PrepareMsgFailed;
  wire::InitMessage init;
  init.magic = requestMagic_;
  init.clientId = clientId_;
  wire::EncodeInit(init, *message.data);
  StartRequest();
  return Success;
}

std::int32_t ClientProtocol::PrepareServerMessage(SocketMessage& message, std::uint32_t command,
                                                  const wire::Guid& argument) {
  if (state_ != kStateConnected) return InvalidClientState;
  if (!message.data) return PrepareMsgFailed;
  wire::ServerRequest request;
  FillStart(request, command);
  request.argument = argument;
  wire::EncodeServerRequest(request, *message.data);
  requestCommand_ = command;
  StartRequest();
  return Success;
}

std::int32_t ClientProtocol::PrepareSessionMessage(SocketMessage& message, std::uint32_t command,
                                                   const std::uint8_t* payload, std::int32_t length) {
  if (state_ != kStateSessionOpen) return InvalidClientState;
  const std::int32_t code = PrepareFramedMessage(message, command, payload, length);
  // Recorded only on success: a refused request must not change the command that ParseSessionReply
  // expects the reply to echo.
  if (code == Success) lastCommand_ = command;
  return code;
}

std::int32_t ClientProtocol::PrepareSessionGuidMessage(SocketMessage& message, std::uint32_t command,
                                                       const wire::Guid& guid) {
  std::uint8_t bytes[wire::kGuidSize];
  wire::PutGuid(bytes, guid);
  return PrepareSessionMessage(message, command, bytes, static_cast<std::int32_t>(wire::kGuidSize));
}

std::int32_t ClientProtocol::PrepareDeviceMessage(SocketMessage& message, std::uint32_t command,
                                                  const std::uint8_t* payload, std::int32_t length) {
  if (state_ != DeviceOpenState()) return InvalidClientState;
  return PrepareFramedMessage(message, command, payload, length);
}

std::int32_t ClientProtocol::PrepareFramedMessage(SocketMessage& message, std::uint32_t command,
                                                  const std::uint8_t* payload, std::int32_t length) {
  // With a null payload `length` is ignored, even a negative one, and 0 is encoded; otherwise the
  // payload is held to the same bound as replies.
  if (!message.data || (payload != nullptr && length < 0)) return PrepareMsgFailed;
  if (payload != nullptr && static_cast<std::uint64_t>(length) > wire::kMaxReplySize) return PrepareMsgFailed;
  wire::RequestHeader header;
  FillStart(header, command);
  wire::EncodeRequest(header, payload, payload != nullptr ? static_cast<std::uint32_t>(length) : 0u,
                      *message.data);
  requestCommand_ = command;
  StartRequest();
  return Success;
}

// The switches go by the state in the reply's own header, not by this client's, so no object is
// needed; on the way from ParseReply the two have already been matched.
std::int32_t ClientProtocol::ReplyLength(bool init, const std::uint8_t* data, std::size_t size,
                                         std::uint64_t& length) {
  if (init) {
    length = wire::kInitMessageSize;
    return kReplyComplete;
  }
  wire::ReplyHeader header;
  if (!wire::DecodeReplyHeader(data, size, header)) return kReplyNeedMore;
  if (header.magic != wire::kReplyMagic) return kReplyFailed;
  // A counted reply: its length follows from the count after the header.
  const auto counted = [&](std::uint32_t recordSize) {
    if (size < wire::kCountedDataOffset) return kReplyNeedMore;
    length = wire::CountedReplySize(GetLe32(data + wire::kCountOffset), recordSize);
    return kReplyComplete;
  };
  const auto fixed = [&](std::size_t bytes) {
    length = bytes;
    return kReplyComplete;
  };
  switch (header.state) {
    case kStateConnected:
      switch (header.command) {
        case kListSessions:
          return header.result != 0 ? fixed(wire::kHeaderSize) : counted(wire::kSessionRecordSize);
        case kCreateSession:
          return fixed(header.result != 0 ? wire::kHeaderSize : wire::kIdReplySize);
        case kDeleteSession:
        case kOpenSession:
          return fixed(wire::kHeaderSize);
        default:
          return kReplyFailed;
      }
    case kStateSessionOpen:
      switch (header.command) {
        case kListDevices:
          return header.result != 0 ? fixed(wire::kHeaderSize) : counted(wire::kDeviceRecordSize);
        case kCreateDevice:
        case kCreateManufacturingDevice:
        case kCreateDeviceFromDocument:
          return fixed(header.result != 0 ? wire::kHeaderSize : wire::kIdReplySize);
        case kManagerOpenDevice:
        case kClientOpenDevice:
          return fixed(header.result != 0 ? wire::kHeaderSize : wire::kDeviceOpenedReplySize);
        case kCloseSession:
        case kDeleteDevice:
        case kPlugDevice:
        case kUnplugDevice:
          return fixed(wire::kHeaderSize);
        default:
          return kReplyFailed;
      }
    case kStateManagerDeviceOpen:
    case kStateClientDeviceOpen:
      switch (header.command) {
        case kCloseDevice:
          return fixed(wire::kHeaderSize);
        case kDeviceData:
          // Records of one byte make the count the data's length in bytes.
          return header.result != 0 ? fixed(wire::kHeaderSize) : counted(1);
        default:
          return kReplyFailed;
      }
    default:
      return kReplyFailed;
  }
}

std::int32_t ClientProtocol::NeedWholeReply() {
  std::uint64_t length = 0;
  const std::int32_t known = ReplyLength(false, reply_->data(), reply_->size(), length);
  if (known == kReplyFailed) return Fail(InvalidRepliedCmd);
  if (known == kReplyNeedMore) return kReplyNeedMore;
  // Tested before waiting for more, so a reply that announces too much fails at once rather than
  // after its bytes have been collected.
  if (length > wire::kMaxReplySize) return Fail(InvalidMessageBuffer);
  return reply_->size() >= length ? kReplyComplete : kReplyNeedMore;
}

// Reads the header afresh from the accumulated bytes on each call. The order settles which code is
// reported: a reply with both a wrong server id and a nonzero result gives InvalidServerId, so a
// server result is taken only from a reply that matches this connection.
std::int32_t ClientProtocol::CheckReplyHeader(std::uint32_t expectedState, wire::ReplyHeader& header) {
  if (!wire::DecodeReplyHeader(reply_->data(), reply_->size(), header)) return kReplyNeedMore;
  if (header.magic != wire::kReplyMagic) return Fail(InvalidSignature);
  if (!GuidEquals(header.serverId, serverId_)) return Fail(InvalidServerId);
  if (header.state != expectedState) return Fail(InvalidServerState);
  if (header.result != 0) {
    Fail(static_cast<std::int32_t>(header.result));
    // Set after Fail, which clears it; a header result of 14, say, ends as lastError 14
    // (InvalidSession) with this flag true.
    lastErrorFromServer_ = true;
    return kReplyFailed;
  }
  return kReplyComplete;
}

// Every piece restarts the checks on all bytes so far, so they must not change the state before
// the reply is whole. When a good reply comes in two pieces, the first call gives kReplyNeedMore
// and the second, with the bytes joined, kReplyComplete.
std::int32_t ClientProtocol::ParseReply(const SocketMessage& message) {
  if (!message.data) return Fail(NullAnswer);
  if (!reply_) {
    reply_ = std::make_shared<ByteBuffer>(*message.data);
  } else {
    // Never accumulate past what any valid reply can need.
    if (reply_->size() > wire::kMaxReplySize) return Fail(InvalidMessageBuffer);
    reply_->insert(reply_->end(), message.data->begin(), message.data->end());
  }

  switch (state_) {
    case kStateNew: {
      wire::InitMessage init;
      if (!wire::DecodeInit(reply_->data(), reply_->size(), init)) return kReplyNeedMore;
      if (init.magic != wire::kReplyMagic) return Fail(InvalidSignature);
      if (!GuidEquals(init.clientId, clientId_)) return Fail(InvalidClientId);
      // Later replies are matched against this id, so one that is all zero is refused before it is
      // stored.
      if (wire::IsZeroGuid(init.serverId)) return Fail(InvalidServerId);
      serverId_ = init.serverId;
      state_ = kStateConnected;
      lastError_ = Success;
      return kReplyComplete;
    }
    case kStateSessionOpen:
      return ParseSessionReply();
    case kStateConnected:
    case kStateManagerDeviceOpen:
    case kStateClientDeviceOpen: {
      wire::ReplyHeader header;
      const std::int32_t checked = CheckReplyHeader(state_, header);
      if (checked != kReplyComplete) return checked;
      if (header.command != requestCommand_) return Fail(RepliedCmdMismatch);
      const std::int32_t whole = NeedWholeReply();
      if (whole != kReplyComplete) return whole;
      // kOpenSession leads up from the connected state and kCloseDevice down from either device
      // state, both to the open session; other commands leave the state alone.
      if (state_ == kStateConnected ? header.command == kOpenSession : header.command == kCloseDevice)
        state_ = kStateSessionOpen;
      return whole;
    }
    default:
      return kReplyUnknownState;
  }
}

std::int32_t ClientProtocol::ParseSessionReply() {
  if (!reply_) return kReplyNeedMore;
  wire::ReplyHeader header;
  const std::int32_t checked = CheckReplyHeader(kStateSessionOpen, header);
  if (checked != kReplyComplete) return checked;
  if (header.command != lastCommand_) return Fail(RepliedCmdMismatch);
  const std::int32_t whole = NeedWholeReply();
  if (whole != kReplyComplete) return whole;
  if (header.command == kCloseSession) state_ = kStateConnected;
  // The command, not the mode, picks the device state. PrepareDeviceMessage accepts only the state
  // of this client's own role, so a manager (mode 0) that opened with kClientOpenDevice would be
  // in state 4 and get InvalidClientState for its device requests.
  if (header.command == kManagerOpenDevice) state_ = kStateManagerDeviceOpen;
  if (header.command == kClientOpenDevice) state_ = kStateClientDeviceOpen;
  return whole;
}

}  // namespace bexlon::utilities::socket_library
