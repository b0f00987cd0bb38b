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

void ClientProtocol::StartRequest() {
  reply_.reset();
  lastError_ = Success;
}

std::int32_t ClientProtocol::Fail(std::int32_t code) {
  lastError_ = code;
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

std::int32_t ClientProtocol::NeedBytes(std::uint64_t needed) {
  if (needed > wire::kMaxReplySize) return Fail(InvalidMessageBuffer);
  return reply_->size() >= needed ? kReplyComplete : kReplyNeedMore;
}

std::int32_t ClientProtocol::CheckReplyHeader(std::uint32_t expectedState, wire::ReplyHeader& header) {
  if (!wire::DecodeReplyHeader(reply_->data(), reply_->size(), header)) return kReplyNeedMore;
  if (header.magic != wire::kReplyMagic) return Fail(InvalidSignature);
  if (!GuidEquals(header.serverId, serverId_)) return Fail(InvalidServerId);
  if (header.state != expectedState) return Fail(InvalidServerState);
  if (header.result != 0) return Fail(static_cast<std::int32_t>(header.result));
  return kReplyComplete;
}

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
      const std::uint8_t* bytes = reply_->data();
      if (state_ == kStateConnected) {
        switch (header.command) {
          case kListSessions: {
            if (reply_->size() < wire::kCountedDataOffset) return kReplyNeedMore;
            const std::uint32_t count = GetLe32(bytes + wire::kCountOffset);
            return NeedBytes(wire::CountedReplySize(count, wire::kSessionRecordSize));
          }
          case kCreateSession:
            return NeedBytes(wire::kIdReplySize);
          case kDeleteSession:
            return NeedBytes(wire::kHeaderSize);
          case kOpenSession: {
            const std::int32_t result = NeedBytes(wire::kHeaderSize);
            if (result == kReplyComplete) state_ = kStateSessionOpen;
            return result;
          }
          default:
            return Fail(InvalidRepliedCmd);
        }
      }
      switch (header.command) {
        case kCloseDevice: {
          const std::int32_t result = NeedBytes(wire::kHeaderSize);
          if (result == kReplyComplete) state_ = kStateSessionOpen;
          return result;
        }
        case kDeviceData: {
          if (reply_->size() < wire::kCountedDataOffset) return kReplyNeedMore;
          const std::uint32_t length = GetLe32(bytes + wire::kCountOffset);
          return NeedBytes(wire::CountedReplySize(length, 1));
        }
        default:
          return Fail(InvalidRepliedCmd);
      }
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
  if (header.command > kLastSessionCommand) return Fail(InvalidRepliedCmd);
  switch (header.command) {
    case kCloseSession: {
      const std::int32_t result = NeedBytes(wire::kHeaderSize);
      if (result == kReplyComplete) state_ = kStateConnected;
      return result;
    }
    case kListDevices: {
      if (reply_->size() < wire::kCountedDataOffset) return kReplyNeedMore;
      const std::uint32_t count = GetLe32(reply_->data() + wire::kCountOffset);
      return NeedBytes(wire::CountedReplySize(count, wire::kDeviceRecordSize));
    }
    case kCreateDevice:
    case kCreateManufacturingDevice:
    case kCreateDeviceFromDocument:
      return NeedBytes(wire::kIdReplySize);
    case kDeleteDevice:
    case kPlugDevice:
    case kUnplugDevice:
      return NeedBytes(wire::kHeaderSize);
    case kManagerOpenDevice:
    case kClientOpenDevice: {
      const std::int32_t result = NeedBytes(wire::kDeviceOpenedReplySize);
      if (result == kReplyComplete)
        state_ = header.command == kManagerOpenDevice ? kStateManagerDeviceOpen : kStateClientDeviceOpen;
      return result;
    }
    default:
      return Fail(InvalidRepliedCmd);
  }
}

}  // namespace bexlon::utilities::socket_library
