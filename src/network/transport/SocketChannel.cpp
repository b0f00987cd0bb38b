#include "network/transport/SocketChannel.h"

#include <utility>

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
  if (!closed_) {
    if (client_->CloseDevice() != sl::Success) return false;
    closed_ = true;
  }
  sl::Guid id;
  if (sl::GetMockUuidFromString(deviceId_, id) != 0) return false;
  sl::MockDeviceRecord record;
  if (client_->OpenDevice(id, record) != sl::Success) return false;
  closed_ = false;
  return true;
}

bool SocketChannel::Close() {
  if (closed_) return true;
  if (!client_ || client_->CloseDevice() != sl::Success) return false;
  closed_ = true;
  return true;
}

std::uint8_t SocketChannel::Exchange(const std::vector<std::uint8_t>& request,
                                     std::vector<std::uint8_t>& reply) {
  if (!client_) return sl::kDeviceStatusServerError;
  std::vector<std::uint8_t> raw;
  if (client_->SendDeviceData(request, raw) != sl::Success) return sl::kDeviceStatusServerError;
  return sl::DecodeDeviceReply(raw, reply);
}

std::uint8_t SocketChannel::Transact(std::uint8_t code, const std::string& payload,
                                     std::vector<std::uint8_t>& reply) {
  std::vector<std::uint8_t> request;
  if (!sl::EncodeDeviceCommand(code, payload, request)) return sl::kDeviceStatusInvalidProperty;
  return Exchange(request, reply);
}

std::uint8_t SocketChannel::TransactResource(std::uint8_t code, const std::string& name,
                                             const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> request;
  if (!sl::EncodeResourceCommand(code, name, data, request)) return sl::kDeviceStatusInvalidProperty;
  std::vector<std::uint8_t> ignored;
  return Exchange(request, ignored);
}

}  // namespace bexlon::network::transport
