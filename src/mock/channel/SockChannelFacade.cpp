#include "mock/channel/SockChannelFacade.h"

#include <utility>

#include "Utilities/ByteOrder.h"
#include "Utilities/EchoText.h"
#include "Utilities/KitError.h"
#include "Utilities/logging/TraceAgent.h"
#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/DeviceCommand.h"
#include "Utilities/socket_library/MockClientMutex.h"
#include "Utilities/socket_library/MockServerProtocol.h"

namespace bexlon::protocol::channel {

namespace sl = utilities::socket_library;

namespace {

// Facade locks this thread holds on MockClientMutex (0 or 1: brackets never
// nest).
thread_local int tClientLocks = 0;

// Statuses that the channel gives when no usable reply came back; every
// other status is the server's answer.
bool NoAnswer(std::uint8_t status) {
  return status == sl::kDeviceStatusServerError || status == sl::kDeviceStatusInvalidOp ||
         status == sl::kDeviceStatusInvalidReplyBuf;
}

// The server refused to run the request because it would store more than
// it has room for (its store budget is full, or its buffers have no room
// for the message): it answers CommandFailed instead, and that reply came,
// so this is no lost reply. Its other results (a device gone, a session
// closed, a command it does not take) are no refusal to store: the
// exchange failed, as when no reply came.
bool RefusedByServer(const network::transport::SocketChannel& channel, std::uint8_t status) {
  return status == sl::kDeviceStatusServerError && channel.LastClientResult() == sl::CommandFailed;
}

[[noreturn]] void FailRequest(const network::transport::SocketChannel& channel, MockStateRequest code,
                              const std::string& what) {
  throw utilities::KitError("ErrorTransport", "mock server device " + channel.deviceId() + ": request " +
                                                  std::to_string(static_cast<int>(code)) + " " + what);
}

// Each byte as decimal text followed by a blank.
std::string ByteListText(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += std::to_string(static_cast<unsigned>(b));
    text += ' ';
  }
  return text;
}

}  // namespace

SockChannelFacade::SockChannelFacade(std::shared_ptr<network::transport::SocketChannel> socketChannel)
    : Mock(socketChannel), socketChannel_(std::move(socketChannel)) {}

SockChannelFacade::~SockChannelFacade() = default;

void SockChannelFacade::Lock() {
  sl::MockClientMutex().lock();
  holder_.store(std::this_thread::get_id());
  ++tClientLocks;
}

void SockChannelFacade::Unlock() {
  std::thread::id self = std::this_thread::get_id();
  if (!holder_.compare_exchange_strong(self, std::thread::id())) return;
  --tClientLocks;
  sl::MockClientMutex().unlock();
}

std::shared_ptr<Packet> SockChannelFacade::Read() {
  if (tClientLocks > 0) return Mock::Read();
  FacadeLock lock(*this);
  return Mock::Read();
}

bool SockChannelFacade::Write(std::shared_ptr<Packet> request) {
  if (tClientLocks > 0) return Mock::Write(std::move(request));
  FacadeLock lock(*this);
  return Mock::Write(std::move(request));
}

std::string SockChannelFacade::JoinKeyPath(const KeyPath& path) {
  std::string text;
  for (const std::string& key : path) {
    if (key.empty()) continue;
    if (!text.empty()) text += '\\';
    text += key;
  }
  return text;
}

std::string SockChannelFacade::ArrayItemPath(const KeyPath& path, const std::string& arrayKey,
                                             std::int32_t index, const KeyPath& subPath) {
  std::string text = JoinKeyPath(path);
  if (!arrayKey.empty()) text += "\\" + arrayKey + "[" + std::to_string(index) + "]";
  if (!subPath.empty()) text += "\\" + JoinKeyPath(subPath);
  return text;
}

bool SockChannelFacade::Query(MockStateRequest code, const std::string& payload, Bytes& reply) {
  reply.clear();
  // A query without a payload cannot be framed: nothing is sent.
  if (payload.empty() || !socketChannel_) return false;
  const std::uint8_t status = socketChannel_->Transact(static_cast<std::uint8_t>(code), payload, reply);
  if (RefusedByServer(*socketChannel_, status)) {
    FailRequest(
        *socketChannel_, code,
        "was refused by the server (" + sl::GetClientErrorName(socketChannel_->LastClientResult()) + ")");
  }
  if (NoAnswer(status))
    FailRequest(*socketChannel_, code, "got no usable reply (" + std::to_string(status) + ")");
  if (status != sl::kDeviceStatusSuccess) reply.clear();
  return status == sl::kDeviceStatusSuccess;
}

bool SockChannelFacade::Command(MockStateRequest code, const std::string& name, const Bytes& data,
                                bool* refused) {
  if (refused != nullptr) *refused = false;
  if (!socketChannel_) return false;
  const std::uint8_t status = socketChannel_->TransactResource(static_cast<std::uint8_t>(code), name, data);
  // Nothing was run, so nothing was stored: a refusal like a status.
  if (RefusedByServer(*socketChannel_, status)) {
    if (refused != nullptr) *refused = true;
    return false;
  }
  if (NoAnswer(status))
    FailRequest(*socketChannel_, code, "got no usable reply (" + std::to_string(status) + ")");
  return status == sl::kDeviceStatusSuccess;
}

std::string SockChannelFacade::Reboot() {
  const std::string device =
      "Mock server device " +
      (socketChannel_ ? utilities::EchoText(socketChannel_->deviceId()) : std::string());
  if (!Open()) return device + " cannot restart: it cannot be reached.";
  struct CloseAfter {
    SockChannelFacade& facade;
    ~CloseAfter() { facade.Close(true); }
  } closeAfter{*this};
  // The server answers at once and keeps the device away for the restart.
  const auto code = static_cast<std::uint8_t>(MockStateRequest::Reboot);
  const std::uint8_t status = socketChannel_->TransactResource(code, std::string(), Bytes());
  const std::int32_t result = socketChannel_->LastClientResult();
  if (status != sl::kDeviceStatusSuccess) {
    // Refused only when the server said so, or never got the request: a
    // reply that did not come (or came unreadable) tells nothing of a
    // request the server got, which may have restarted the device. That
    // one counts as gone ahead, and the device's return is waited for.
    const std::string request = "request " + std::to_string(code);
    if (!socketChannel_->LastRequestSent())
      return device + " cannot restart: " + request + " could not be sent (" +
             sl::GetClientErrorName(result) + ")";
    // The server's own result in its reply's header (a device it does not
    // find, a session gone, a command it does not take); not one the client
    // made of a reply it could not read.
    if (socketChannel_->LastResultFromServer())
      return device + " cannot restart: " + request + " was refused by the server (" +
             sl::GetClientErrorName(result) + ")";
    // The server's own status: its reply came and could be read.
    const bool unreadable =
        status == sl::kDeviceStatusInvalidOp || status == sl::kDeviceStatusInvalidReplyBuf;
    if (result == sl::Success && !unreadable)
      return device + " cannot restart: the server did not take the request (" + std::to_string(status) + ")";
    utilities::logging::TraceText(utilities::logging::kTraceWarning,
                                  device + ": " + request + " got no usable reply (" +
                                      std::to_string(status) + "); the restart is taken as gone ahead");
  }
  RestartBegun();
  return {};
}

bool SockChannelFacade::Store(MockStateRequest code, const std::string& name, const Bytes& data) {
  if (Command(code, name, data)) return true;
  NoteNotSaved();
  return false;
}

bool SockChannelFacade::Restore(MockStateRequest code, const std::string& name, const Bytes& data) {
  bool refused = false;
  if (Command(code, name, data, &refused)) return true;
  if (refused) NoteNotSaved();
  return false;
}

bool SockChannelFacade::Open() { return socketChannel_ && socketChannel_->Open(); }

bool SockChannelFacade::Close(bool) { return socketChannel_ && socketChannel_->Close(); }

bool SockChannelFacade::IsDynamicProperty(const std::string& camelName) {
  Bytes reply;
  if (!Query(MockStateRequest::IsDynamicProperty, camelName, reply)) return false;
  if (reply.empty()) FailRequest(*socketChannel_, MockStateRequest::IsDynamicProperty, "got an empty answer");
  return reply[0] != 0;
}

bool SockChannelFacade::IsDefaultDynamicProperty(const std::string& camelName) {
  Bytes reply;
  if (!Query(MockStateRequest::IsDefaultDynamicProperty, camelName, reply)) return false;
  if (reply.empty()) {
    FailRequest(*socketChannel_, MockStateRequest::IsDefaultDynamicProperty, "got an empty answer");
  }
  return reply[0] != 0;
}

Bytes SockChannelFacade::GenerateDynamicValue(const std::string& camelName) {
  Bytes reply;
  Query(MockStateRequest::GenerateDynamicValue, camelName, reply);
  return reply;
}

std::string SockChannelFacade::GetString(KeyPath path) {
  Bytes reply;
  if (!Query(MockStateRequest::GetString, JoinKeyPath(path), reply)) return std::string();
  return std::string(reply.begin(), reply.end());
}

std::int32_t SockChannelFacade::GetInt32(KeyPath path) {
  Bytes reply;
  if (!Query(MockStateRequest::GetInt32, JoinKeyPath(path), reply)) return 0;
  if (reply.size() < 4) FailRequest(*socketChannel_, MockStateRequest::GetInt32, "got fewer than 4 bytes");
  return static_cast<std::int32_t>(utilities::GetLe32(reply.data()));
}

std::uint64_t SockChannelFacade::GetUInt64(KeyPath path) {
  Bytes reply;
  if (!Query(MockStateRequest::GetUInt64, JoinKeyPath(path), reply)) return 0;
  if (reply.size() < 8) FailRequest(*socketChannel_, MockStateRequest::GetUInt64, "got fewer than 8 bytes");
  return utilities::GetLe64(reply.data());
}

std::uint8_t SockChannelFacade::Contains(KeyPath path) {
  Bytes reply;
  if (!Query(MockStateRequest::Contains, JoinKeyPath(path), reply)) return 0;
  if (reply.empty()) FailRequest(*socketChannel_, MockStateRequest::Contains, "got an empty answer");
  return reply[0];
}

std::uint8_t SockChannelFacade::DefaultContains(KeyPath path) {
  Bytes reply;
  if (!Query(MockStateRequest::DefaultContains, JoinKeyPath(path), reply)) return 0;
  if (reply.empty()) FailRequest(*socketChannel_, MockStateRequest::DefaultContains, "got an empty answer");
  return reply[0];
}

Bytes SockChannelFacade::InputAudioStreamSubscribe(SharedBytes requestPayload) {
  Bytes reply;
  Query(MockStateRequest::InputAudioStreamSubscribe, requestPayload ? ByteListText(*requestPayload) : "",
        reply);
  return reply;
}

Bytes SockChannelFacade::OutputAudioStreamSubscribe(std::uint32_t id, std::uint32_t parameter1,
                                                    std::uint32_t parameter2, std::uint32_t parameter3) {
  const std::string text = std::to_string(id) + "/" + std::to_string(parameter1) + "/" +
                           std::to_string(parameter2) + "/" +
                           std::to_string(static_cast<std::int32_t>(parameter3));
  Bytes reply;
  Query(MockStateRequest::OutputAudioStreamSubscribe, text, reply);
  return reply;
}

bool SockChannelFacade::AudioStreamUnsubscribe(std::uint32_t id) {
  return Command(MockStateRequest::AudioStreamUnsubscribe, std::to_string(id), Bytes());
}

SharedBytes SockChannelFacade::AudioStreamFrames(std::uint32_t id) {
  auto frames = std::make_shared<Bytes>();
  if (!Query(MockStateRequest::AudioStreamFrames, std::to_string(id), *frames) || frames->empty())
    return nullptr;
  return frames;
}

void SockChannelFacade::ResetToDefault() {
  Restore(MockStateRequest::ResetToDefault, std::string(), Bytes());
}

bool SockChannelFacade::ResetValueToDefault(KeyPath path) {
  return Restore(MockStateRequest::ResetValueToDefault, JoinKeyPath(path), Bytes());
}

bool SockChannelFacade::SetString(KeyPath path, const std::string& value) {
  return Store(MockStateRequest::SetString, JoinKeyPath(path), Bytes(value.begin(), value.end()));
}

bool SockChannelFacade::SetInt32(KeyPath path, std::int32_t value) {
  Bytes data;
  utilities::AppendLe32(data, static_cast<std::uint32_t>(value));
  return Store(MockStateRequest::SetInt32, JoinKeyPath(path), data);
}

bool SockChannelFacade::SetUInt64(KeyPath path, std::uint64_t value) {
  Bytes data;
  utilities::AppendLe64(data, value);
  return Store(MockStateRequest::SetUInt64, JoinKeyPath(path), data);
}

bool SockChannelFacade::ResetMatchingToDefault(KeyPath path, const std::string& name) {
  return Restore(MockStateRequest::ResetMatchingToDefault, JoinKeyPath(path),
                 Bytes(name.begin(), name.end()));
}

bool SockChannelFacade::SetArrayItemString(KeyPath path, const std::string& arrayKey, std::int32_t index,
                                           KeyPath subPath, const std::string& value) {
  return Store(MockStateRequest::SetArrayItemString, ArrayItemPath(path, arrayKey, index, subPath),
               Bytes(value.begin(), value.end()));
}

}  // namespace bexlon::protocol::channel
