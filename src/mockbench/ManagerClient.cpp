/*
 * Sends the manager's session and device requests to the mock server and decodes the replies. Each
 * operation hands the inherited Exchange a callback that prepares the message, together with the
 * reply wait, and passes any code other than Success straight back. Operations with a result then
 * read it from protocol().reply() at fixed offsets, so outputs stay untouched on failure. The
 * text, document and GUID forms of a request share helpers that differ in how they build the
 * payload.
 */
#include "mockbench/ManagerClient.h"

#include <limits>
#include <utility>

#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/DeviceCommand.h"

namespace bexlon::mockbench {

namespace wire = socket_library::wire;
using socket_library::ClientProtocol;
using socket_library::SocketMessage;

std::int32_t EncodeStringPayload(ClientProtocol& protocol, SocketMessage& message, std::uint32_t command,
                                 const std::string& text) {
  // Equality is refused because the terminating zero adds one byte: a text of 2147483646 bytes
  // still fits a signed 32-bit length, and one more would not.
  if (text.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return socket_library::PrepareMsgFailed;
  std::vector<std::uint8_t> payload(text.begin(), text.end());
  // The zero is counted in the length, so "ab" is sent as three bytes.
  payload.push_back(0);
  return protocol.PrepareSessionMessage(message, command, payload.data(),
                                        static_cast<std::int32_t>(payload.size()));
}

bool MakeDeviceCommand(std::uint8_t code, const std::vector<std::uint8_t>& payload,
                       std::vector<std::uint8_t>& out) {
  // Commands without arguments pass an empty vector; its data pointer may be null and the size is
  // 0.
  socket_library::EncodeSimpleCommand(code, payload.data(), payload.size(), out);
  return true;
}

ManagerClient::ManagerClient(std::string host, std::string port)
    : ManagerClient(std::move(host), std::move(port), Timeouts{}) {}

// The reply wait is kept here as well as in the base class because each request below passes it to
// Exchange itself. SetTimeoutsForTesting must therefore update both.
ManagerClient::ManagerClient(std::string host, std::string port, const Timeouts& timeouts)
    : TcpMockClient(std::move(host), std::move(port), socket_library::kManagerMode, timeouts),
      replyWaitMs_(timeouts.replyWaitMs) {}

std::int32_t ManagerClient::ListSessions(std::vector<MockSessionRecord>& sessions) {
  const std::int32_t code = Exchange(
      wire::kServerRequestSize,
      [](ClientProtocol& p, SocketMessage& m) {
        return p.PrepareServerMessage(m, socket_library::kListSessions, Guid{});
      },
      replyWaitMs_);
  if (code != socket_library::Success) return code;
  const auto& reply = *protocol().reply();
  const std::uint32_t count = utilities::GetLe32(reply.data() + wire::kCountOffset);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Records lie back to back behind the count, so entry i starts i record sizes after the first.
    // Within a record the GUID comes first and the 32-bit field directly after it.
    const std::uint8_t* record = reply.data() + wire::kCountedDataOffset + i * wire::kSessionRecordSize;
    // Appends without clearing: entries the caller already had stay in front, and a count of zero
    // changes nothing.
    sessions.push_back({wire::GetGuid(record), utilities::GetLe32(record + wire::kGuidSize)});
  }
  return socket_library::Success;
}

std::int32_t ManagerClient::CreateSession(Guid& token) {
  const std::int32_t code = Exchange(
      wire::kServerRequestSize,
      [](ClientProtocol& p, SocketMessage& m) {
        // The server chooses the token, so the request carries a default GUID and the real one is
        // read from just behind the reply header.
        return p.PrepareServerMessage(m, socket_library::kCreateSession, Guid{});
      },
      replyWaitMs_);
  if (code != socket_library::Success) return code;
  token = wire::GetGuid(protocol().reply()->data() + wire::kHeaderSize);
  return socket_library::Success;
}

std::int32_t ManagerClient::DeleteSession(const Guid& token) {
  return Exchange(
      wire::kServerRequestSize,
      [&token](ClientProtocol& p, SocketMessage& m) {
        return p.PrepareServerMessage(m, socket_library::kDeleteSession, token);
      },
      replyWaitMs_);
}

std::int32_t ManagerClient::CloseSession() {
  return Exchange(
      wire::kHeaderSize,
      [](ClientProtocol& p, SocketMessage& m) {
        return p.PrepareSessionMessage(m, socket_library::kCloseSession, nullptr, 0);
      },
      replyWaitMs_);
}

std::int32_t ManagerClient::CreateDevice(const std::string& productType, Guid& deviceId, bool manufacturing,
                                         const std::string& firmwareVersion) {
  std::string text = productType;
  // With product "ABC" and version "1.2" the text is ABC\1.2, which goes out as eight bytes with
  // its zero. Without a version there is no separator either, and "ABC" goes out as four.
  if (!firmwareVersion.empty()) text += "\\" + firmwareVersion;
  const std::uint32_t command =
      manufacturing ? socket_library::kCreateManufacturingDevice : socket_library::kCreateDevice;
  const std::int32_t code = Exchange(
      wire::kHeaderSize,
      [&](ClientProtocol& p, SocketMessage& m) { return EncodeStringPayload(p, m, command, text); },
      replyWaitMs_);
  if (code != socket_library::Success) return code;
  deviceId = wire::GetGuid(protocol().reply()->data() + wire::kHeaderSize);
  return socket_library::Success;
}

// Unlike the product form, no terminating zero is added; the payload is exactly the document's
// bytes.
std::int32_t ManagerClient::CreateDevice(const std::vector<std::uint8_t>& document, Guid& deviceId) {
  return ExchangeId(socket_library::kCreateDeviceFromDocument, document.data(), document.size(), deviceId);
}

std::int32_t ManagerClient::ExchangeId(std::uint32_t command, const std::uint8_t* payload, std::size_t length,
                                       Guid& out) {
  // Nothing is appended here, so a length equal to the 32-bit maximum is still accepted, unlike in
  // EncodeStringPayload.
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return socket_library::PrepareMsgFailed;
  // An empty vector may have a null data pointer. This byte supplies a valid address for that
  // case, while the length stays 0 and the byte is not counted as payload.
  static const std::uint8_t kNothing = 0;
  const std::int32_t code = Exchange(
      wire::kHeaderSize,
      [&](ClientProtocol& p, SocketMessage& m) {
        return p.PrepareSessionMessage(m, command, length != 0 ? payload : &kNothing,
                                       static_cast<std::int32_t>(length));
      },
      replyWaitMs_);
  if (code != socket_library::Success) return code;
  out = wire::GetGuid(protocol().reply()->data() + wire::kHeaderSize);
  return socket_library::Success;
}

// Serves the requests that name one device and bring back nothing but a result code; deleting,
// plugging and unplugging differ only in the command number.
std::int32_t ManagerClient::SessionGuidRequest(std::uint32_t command, const Guid& guid) {
  return Exchange(
      wire::kHeaderSize,
      [&](ClientProtocol& p, SocketMessage& m) { return p.PrepareSessionGuidMessage(m, command, guid); },
      replyWaitMs_);
}

std::int32_t ManagerClient::DeleteDevice(const Guid& deviceId) {
  return SessionGuidRequest(socket_library::kDeleteDevice, deviceId);
}
std::int32_t ManagerClient::Plug(const Guid& deviceId) {
  return SessionGuidRequest(socket_library::kPlugDevice, deviceId);
}
std::int32_t ManagerClient::Unplug(const Guid& deviceId) {
  return SessionGuidRequest(socket_library::kUnplugDevice, deviceId);
}

}  // namespace bexlon::mockbench
