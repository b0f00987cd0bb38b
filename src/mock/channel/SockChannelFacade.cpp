#include "mock/channel/SockChannelFacade.h"

#include <algorithm>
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

// This thread's bracket on a facade (brackets never nest): none, one that
// holds MockClientMutex, or one whose wait for it ended with its client's
// end (one int, as it was: the add-on keeps its thread-local storage small).
constexpr int kNoBracket = 0;
constexpr int kHeld = 1;
constexpr int kGivenUp = -1;
thread_local int tBracket = kNoBracket;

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

// Why a request of a bracket whose wait for the client ended was not sent.
constexpr char kNotSentAtEnd[] =
    "was not sent: its manager's end began while it waited for the session client";

[[noreturn]] void FailRequest(const network::transport::SocketChannel& channel, MockStateRequest code,
                              const std::string& what) {
  throw utilities::KitError("ErrorTransport", "mock server device " + channel.deviceId() + ": request " +
                                                  std::to_string(static_cast<int>(code)) + " " + what);
}

// A joined key path as the server reads it: the keys between backslashes,
// empty ones skipped.
KeyPath ServerPath(const std::string& name) {
  KeyPath path;
  std::string key;
  for (const char c : name) {
    if (c != '\\') {
      key.push_back(c);
    } else if (!key.empty()) {
      path.push_back(std::move(key));
      key.clear();
    }
  }
  if (!key.empty()) path.push_back(std::move(key));
  return path;
}

// Whether `path` is `of` or under it.
bool Within(const KeyPath& path, const KeyPath& of) {
  return path.size() >= of.size() && std::equal(of.begin(), of.end(), path.begin());
}

// Whether a store at `path` may be held: the server changes nothing there
// by itself while it answers queries (its bubbles rewrite the location
// values as they are read), and no query of another path reads it (the
// dynamic-value templates decide which names are dynamic).
bool Holdable(const KeyPath& path) {
  if (path.empty() || path.front() == "dynamicProperties") return false;
  return !(path.size() >= 2 && path[0] == "state" && path[1].rfind("locationInfo", 0) == 0);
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
  // Another user of the mutex (another manager's session among them) may
  // hold it for a late wait: the wait ends with this client's end.
  const utilities::StopToken end = socketChannel_ && socketChannel_->client()
                                       ? socketChannel_->client()->EndToken()
                                       : utilities::StopToken();
  if (!sl::MockClientMutex().LockUnlessStopped(end)) {
    tBracket = kGivenUp;
    return;
  }
  holder_.store(std::this_thread::get_id());
  tBracket = kHeld;
}

void SockChannelFacade::Unlock() {
  if (tBracket == kGivenUp) {
    tBracket = kNoBracket;
    return;
  }
  std::thread::id self = std::this_thread::get_id();
  if (!holder_.compare_exchange_strong(self, std::thread::id())) return;
  tBracket = kNoBracket;
  sl::MockClientMutex().unlock();
}

bool SockChannelFacade::GivenUp() { return tBracket == kGivenUp; }

std::shared_ptr<Packet> SockChannelFacade::Read() {
  // Inside a bracket, held or given up (whose slots then reach nothing).
  if (tBracket != kNoBracket) return Mock::Read();
  FacadeLock lock(*this);
  return Mock::Read();
}

bool SockChannelFacade::Write(std::shared_ptr<Packet> request) {
  if (tBracket != kNoBracket) return Mock::Write(std::move(request));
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
  if (GivenUp()) FailRequest(*socketChannel_, code, kNotSentAtEnd);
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
  if (GivenUp()) FailRequest(*socketChannel_, code, kNotSentAtEnd);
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

void SockChannelFacade::HoldStores() {
  holding_ = true;
  DropHeld();
}

void SockChannelFacade::ReleaseStores(bool keep) {
  holding_ = false;
  if (keep) {
    SendHeld();
  } else {
    DropHeld();
  }
}

void SockChannelFacade::DropHeld() {
  held_.clear();
  storedPaths_.clear();
  restoredPaths_.clear();
  heldDocument_ = holding_ ? mock::MockDeviceFile::object() : mock::MockDeviceFile();
}

bool SockChannelFacade::SendHeld() {
  std::vector<HeldRequest> held = std::move(held_);
  DropHeld();
  // As when each was sent as it was made: a store the server does not keep
  // ends the write, and nothing after it is stored; a restore it refuses
  // fails the write, which goes on.
  for (const HeldRequest& request : held) {
    if (request.code == MockStateRequest::ResetValueToDefault) {
      bool refused = false;
      if (!Command(request.code, request.name, request.data, &refused) && refused) NoteNotSaved();
    } else if (!Store(request.code, request.name, request.data)) {
      return false;
    }
  }
  return true;
}

void SockChannelFacade::SendHeldBefore(MockStateRequest code) {
  if (SendHeld()) return;
  throw utilities::KitError(
      "ErrorTransport",
      "mock server device " + (socketChannel_ ? socketChannel_->deviceId() : std::string()) + ": request " +
          std::to_string(static_cast<int>(code)) + " was not sent: a store before it was not kept");
}

SockChannelFacade::HeldAnswer SockChannelFacade::AnswerOf(MockStateRequest code, const std::string& name) {
  if (held_.empty()) return HeldAnswer::kServer;
  const KeyPath path = ServerPath(name);
  // An empty path is no query: nothing is sent for it.
  if (path.empty()) return HeldAnswer::kServer;
  // A held restore changed nothing above its path (an object already) and
  // put the default value there, which only the server holds; the kind of
  // that value is the default status's.
  for (const KeyPath& restored : restoredPaths_) {
    if (!Within(path, restored)) continue;
    if (code == MockStateRequest::Contains && path.size() == restored.size()) return HeldAnswer::kDefaultKind;
    SendHeldBefore(code);
    return HeldAnswer::kServer;
  }
  // A held store put its value at its path and objects above it.
  for (const KeyPath& stored : storedPaths_) {
    if (Within(path, stored) || Within(stored, path)) return HeldAnswer::kHeldDocument;
  }
  return HeldAnswer::kServer;
}

bool SockChannelFacade::StoreOrHold(MockStateRequest code, const std::string& name, const Bytes& data,
                                    const std::function<bool(KeyPath, mock::MockDeviceFile&)>& apply) {
  if (holding_) {
    KeyPath path = ServerPath(name);
    // A store into a held restore's value goes into what the server holds
    // there; one the held document cannot take (a key on the way holds a
    // value a held store made) gets the server's own answer. Both are sent,
    // after what is held.
    const bool intoRestored = std::any_of(
        restoredPaths_.begin(), restoredPaths_.end(),
        [&path](const KeyPath& restored) { return Within(path, restored) && path.size() > restored.size(); });
    if (Holdable(path) && !intoRestored && apply(path, heldDocument_)) {
      // A value stored over a restored one replaces it whole.
      restoredPaths_.erase(
          std::remove_if(restoredPaths_.begin(), restoredPaths_.end(),
                         [&path](const KeyPath& restored) { return Within(restored, path); }),
          restoredPaths_.end());
      held_.push_back({code, name, data});
      storedPaths_.push_back(std::move(path));
      return true;
    }
    SendHeldBefore(code);
  }
  return Store(code, name, data);
}

bool SockChannelFacade::Store(MockStateRequest code, const std::string& name, const Bytes& data) {
  if (Command(code, name, data)) return true;
  NoteNotSaved();
  return false;
}

bool SockChannelFacade::Restore(MockStateRequest code, const std::string& name, const Bytes& data) {
  // What the default status puts there is the server's to tell.
  SendHeldBefore(code);
  bool refused = false;
  if (Command(code, name, data, &refused)) return true;
  if (refused) NoteNotSaved();
  return false;
}

bool SockChannelFacade::Open() { return !GivenUp() && socketChannel_ && socketChannel_->Open(); }

bool SockChannelFacade::Close(bool) { return !GivenUp() && socketChannel_ && socketChannel_->Close(); }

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
  // A template keeps its last value in the state.
  SendHeldBefore(MockStateRequest::GenerateDynamicValue);
  Bytes reply;
  Query(MockStateRequest::GenerateDynamicValue, camelName, reply);
  return reply;
}

std::string SockChannelFacade::GetString(KeyPath path) {
  const std::string name = JoinKeyPath(path);
  if (AnswerOf(MockStateRequest::GetString, name) == HeldAnswer::kHeldDocument)
    return mock::JsonGetString(ServerPath(name), heldDocument_);
  Bytes reply;
  if (!Query(MockStateRequest::GetString, name, reply)) return std::string();
  return std::string(reply.begin(), reply.end());
}

std::int32_t SockChannelFacade::GetInt32(KeyPath path) {
  const std::string name = JoinKeyPath(path);
  if (AnswerOf(MockStateRequest::GetInt32, name) == HeldAnswer::kHeldDocument)
    return mock::JsonGetInt32(ServerPath(name), heldDocument_);
  Bytes reply;
  if (!Query(MockStateRequest::GetInt32, name, reply)) return 0;
  if (reply.size() < 4) FailRequest(*socketChannel_, MockStateRequest::GetInt32, "got fewer than 4 bytes");
  return static_cast<std::int32_t>(utilities::GetLe32(reply.data()));
}

std::uint64_t SockChannelFacade::GetUInt64(KeyPath path) {
  const std::string name = JoinKeyPath(path);
  if (AnswerOf(MockStateRequest::GetUInt64, name) == HeldAnswer::kHeldDocument)
    return mock::JsonGetUInt64(ServerPath(name), heldDocument_);
  Bytes reply;
  if (!Query(MockStateRequest::GetUInt64, name, reply)) return 0;
  if (reply.size() < 8) FailRequest(*socketChannel_, MockStateRequest::GetUInt64, "got fewer than 8 bytes");
  return utilities::GetLe64(reply.data());
}

std::uint8_t SockChannelFacade::Contains(KeyPath path) {
  const std::string name = JoinKeyPath(path);
  switch (AnswerOf(MockStateRequest::Contains, name)) {
    case HeldAnswer::kHeldDocument:
      return static_cast<std::uint8_t>(mock::JsonPathExists(ServerPath(name), heldDocument_));
    case HeldAnswer::kDefaultKind:
      return DefaultContains(path);
    case HeldAnswer::kServer:
      break;
  }
  Bytes reply;
  if (!Query(MockStateRequest::Contains, name, reply)) return 0;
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
  SendHeldBefore(MockStateRequest::InputAudioStreamSubscribe);
  Bytes reply;
  Query(MockStateRequest::InputAudioStreamSubscribe, requestPayload ? ByteListText(*requestPayload) : "",
        reply);
  return reply;
}

Bytes SockChannelFacade::OutputAudioStreamSubscribe(std::uint32_t id, std::uint32_t parameter1,
                                                    std::uint32_t parameter2, std::uint32_t parameter3) {
  SendHeldBefore(MockStateRequest::OutputAudioStreamSubscribe);
  const std::string text = std::to_string(id) + "/" + std::to_string(parameter1) + "/" +
                           std::to_string(parameter2) + "/" +
                           std::to_string(static_cast<std::int32_t>(parameter3));
  Bytes reply;
  Query(MockStateRequest::OutputAudioStreamSubscribe, text, reply);
  return reply;
}

bool SockChannelFacade::AudioStreamUnsubscribe(std::uint32_t id) {
  SendHeldBefore(MockStateRequest::AudioStreamUnsubscribe);
  return Command(MockStateRequest::AudioStreamUnsubscribe, std::to_string(id), Bytes());
}

SharedBytes SockChannelFacade::AudioStreamFrames(std::uint32_t id) {
  SendHeldBefore(MockStateRequest::AudioStreamFrames);
  auto frames = std::make_shared<Bytes>();
  if (!Query(MockStateRequest::AudioStreamFrames, std::to_string(id), *frames) || frames->empty())
    return nullptr;
  return frames;
}

void SockChannelFacade::ResetToDefault() {
  Restore(MockStateRequest::ResetToDefault, std::string(), Bytes());
}

bool SockChannelFacade::ResetValueToDefault(KeyPath path) {
  const std::string name = JoinKeyPath(path);
  if (holding_) {
    // Held when what it leaves is known: a value the document lacks, under
    // an object it holds, gets the default value there or stays absent
    // (what the default status's kind of it tells); nothing else changes.
    const KeyPath at = ServerPath(name);
    const KeyPath parent(at.begin(), at.end() - (at.empty() ? 0 : 1));
    if (Holdable(at) && at.size() >= 2 && Contains(at) == 0 &&
        Contains(parent) == static_cast<std::uint8_t>(mock::JsonValueKind::Object)) {
      held_.push_back({MockStateRequest::ResetValueToDefault, name, Bytes()});
      restoredPaths_.push_back(at);
      return DefaultContains(at) != 0;
    }
  }
  return Restore(MockStateRequest::ResetValueToDefault, name, Bytes());
}

bool SockChannelFacade::SetString(KeyPath path, const std::string& value) {
  return StoreOrHold(MockStateRequest::SetString, JoinKeyPath(path), Bytes(value.begin(), value.end()),
                     [&value](KeyPath at, mock::MockDeviceFile& document) {
                       return mock::JsonSetString(std::move(at), document, value);
                     });
}

bool SockChannelFacade::SetInt32(KeyPath path, std::int32_t value) {
  Bytes data;
  utilities::AppendLe32(data, static_cast<std::uint32_t>(value));
  return StoreOrHold(MockStateRequest::SetInt32, JoinKeyPath(path), data,
                     [value](KeyPath at, mock::MockDeviceFile& document) {
                       return mock::JsonSetInt32(std::move(at), document, value);
                     });
}

bool SockChannelFacade::SetUInt64(KeyPath path, std::uint64_t value) {
  Bytes data;
  utilities::AppendLe64(data, value);
  return StoreOrHold(MockStateRequest::SetUInt64, JoinKeyPath(path), data,
                     [value](KeyPath at, mock::MockDeviceFile& document) {
                       return mock::JsonSetUInt64(std::move(at), document, value);
                     });
}

bool SockChannelFacade::ResetMatchingToDefault(KeyPath path, const std::string& name) {
  return Restore(MockStateRequest::ResetMatchingToDefault, JoinKeyPath(path),
                 Bytes(name.begin(), name.end()));
}

bool SockChannelFacade::SetArrayItemString(KeyPath path, const std::string& arrayKey, std::int32_t index,
                                           KeyPath subPath, const std::string& value) {
  // The item goes into the array the server holds.
  SendHeldBefore(MockStateRequest::SetArrayItemString);
  return Store(MockStateRequest::SetArrayItemString, ArrayItemPath(path, arrayKey, index, subPath),
               Bytes(value.begin(), value.end()));
}

}  // namespace bexlon::protocol::channel
