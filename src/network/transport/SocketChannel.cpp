#include "network/transport/SocketChannel.h"

#include <utility>

#include "Utilities/ByteOrder.h"
#include "Utilities/StringConversion.h"
#include "Utilities/socket_library/DeviceCommand.h"
#include "Utilities/socket_library/MockGuid.h"
#include "network/transport/ChannelType.h"

namespace bexlon::network::transport {

namespace sl = utilities::socket_library;

SocketChannel::SocketChannel(std::shared_ptr<Client> client, std::string deviceId)
    : client_(std::move(client)), deviceId_(std::move(deviceId)) {
  name_ = utilities::ToWide(deviceId_);
  type_ = static_cast<std::int32_t>(ChannelType::Socket);
}

std::vector<std::shared_ptr<Channel>> SocketChannel::GetSocketChannelList(std::shared_ptr<Client> client,
                                                                          std::string deviceId) {
  return {std::make_shared<SocketChannel>(std::move(client), std::move(deviceId))};
}

bool SocketChannel::Open() {
  if (!client_) return false;
  // The client has at most one device open: this channel's, or one whose
  // close got no reply (through any channel). It is closed first, since the
  // client opens nothing while it is open.
  if (client_->ReturnToSession() != sl::Success) return false;
  closed_ = true;
  sl::Guid id;
  if (sl::GetMockUuidFromString(deviceId_, id) != 0) return false;
  sl::MockDeviceRecord record;
  if (client_->OpenDevice(id, record) != sl::Success) return false;
  closed_ = false;
  return true;
}

bool SocketChannel::Close() {
  if (closed_) return true;
  // A client with no device open has nothing of this channel's to close
  // (another user closed it after this channel's close got no reply).
  if (!client_ || client_->ReturnToSession() != sl::Success) return false;
  closed_ = true;
  return true;
}

std::uint8_t SocketChannel::Exchange(const std::vector<std::uint8_t>& request,
                                     std::vector<std::uint8_t>& reply) {
  if (!client_) {
    lastClientResult_ = sl::InvalidClientState;
    return sl::kDeviceStatusServerError;
  }
  std::vector<std::uint8_t> raw;
  lastClientResult_ = client_->SendDeviceData(request, raw);
  lastRequestSent_ = client_->LastRequestSent();
  lastResultFromServer_ = client_->LastResultFromServer();
  if (lastClientResult_ != sl::Success) return sl::kDeviceStatusServerError;
  if (raw.empty()) return sl::kDeviceStatusInvalidReplyBuf;
  // A reply answers the request whose code it echoes; one for another
  // request (a late reply of an abandoned exchange) is not this one's. The
  // echo's high bit is no part of the code: it changes neither the code nor
  // the reply's class.
  const std::uint8_t kind = raw[0] & 0x7F;
  if (request.empty() || kind != (request[0] & 0x7F)) return sl::kDeviceStatusInvalidOp;
  if (kind == 0x20 || kind == 0x40 || kind == 0x50 || kind == 0x60) return sl::kDeviceStatusInvalidOp;
  // The frame must be exactly as long as its layout says: code and status,
  // and for a successful data reply the length and that many bytes.
  if (raw.size() < 2) return sl::kDeviceStatusInvalidReplyBuf;
  const bool dataReply = kind <= 0x1F || (kind >= 0x41 && kind <= 0x4F);
  std::uint64_t expected = 2;
  if (dataReply && raw[1] == sl::kDeviceStatusSuccess) {
    if (raw.size() < 6) return sl::kDeviceStatusInvalidReplyBuf;
    expected = 6 + static_cast<std::uint64_t>(utilities::GetBe32(raw.data() + 2));
  }
  if (raw.size() != expected) {
    reply.clear();
    return sl::kDeviceStatusInvalidReplyBuf;
  }
  return sl::DecodeDeviceReply(raw, reply);
}

std::uint8_t SocketChannel::Transact(std::uint8_t code, const std::string& payload,
                                     std::vector<std::uint8_t>& reply) {
  lastClientResult_ = sl::Success;
  lastRequestSent_ = false;
  lastResultFromServer_ = false;
  std::vector<std::uint8_t> request;
  if (!sl::EncodeDeviceCommand(code, payload, request)) return sl::kDeviceStatusInvalidProperty;
  return Exchange(request, reply);
}

std::uint8_t SocketChannel::TransactResource(std::uint8_t code, const std::string& name,
                                             const std::vector<std::uint8_t>& data) {
  lastClientResult_ = sl::Success;
  lastRequestSent_ = false;
  lastResultFromServer_ = false;
  std::vector<std::uint8_t> request;
  if (!sl::EncodeResourceCommand(code, name, data, request)) return sl::kDeviceStatusInvalidProperty;
  std::vector<std::uint8_t> ignored;
  return Exchange(request, ignored);
}

}  // namespace bexlon::network::transport
