#include "mockserver/MockServer.h"

#include <algorithm>
#include <exception>
#include <new>

namespace bexlon::mockserver {

namespace {

bool ManagerMay(std::uint32_t state, std::uint32_t command) {
  switch (state) {
    case 1:
      return command <= 3;
    case 2:
      return command <= 8;
    case 3:
      return command <= 1;
    default:
      return false;
  }
}
bool ClientMay(std::uint32_t state, std::uint32_t command) {
  switch (state) {
    case 1:
      return command == 3;
    case 2:
      return command == 0 || command == 1 || command == 9;
    case 4:
      return command <= 1;
    default:
      return false;
  }
}

}  // namespace

MockServer::MockServer(const ServerOptions& options, const Id& serverId)
    : options_(options), serverId_(serverId) {}

MockServer::~MockServer() = default;

bool MockServer::Open(ConnectionId& id) {
  if (connections_.size() >= options_.maxConnections) return false;
  id = nextConnection_++;
  connections_.emplace(id, std::make_unique<Connection>(options_.maxPayload));
  return true;
}

void MockServer::Close(ConnectionId id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (it->second->bound) {
    const auto context = contexts_.find(it->second->clientId);
    if (context != contexts_.end() && context->second.connections > 0) --context->second.connections;
  }
  connections_.erase(it);
}

std::vector<MockServer::ConnectionId> MockServer::StalledConnections(std::int64_t nowMs) const {
  std::vector<ConnectionId> stalled;
  for (const auto& [id, connection] : connections_) {
    if (connection->parser.Pending() > 0 && nowMs - connection->lastByteMs >= options_.stalledMessageMs)
      stalled.push_back(id);
  }
  return stalled;
}

bool MockServer::Receive(ConnectionId id, const std::uint8_t* data, std::size_t size, std::int64_t nowMs,
                         Bytes& out) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  Connection& connection = *it->second;
  connection.lastByteMs = nowMs;
  connection.parser.Append(data, size);
  for (;;) {
    Request request;
    switch (connection.parser.Next(request)) {
      case ParseStatus::NeedMore:
        return true;
      case ParseStatus::Drop:
        return false;
      case ParseStatus::Refuse:
        // The payload length is beyond the bound: the payload is never read,
        // so the stream cannot continue after the refusal.
        AppendReply(out, serverId_, request.state, kInvalidMessageBuffer, request.command);
        return false;
      case ParseStatus::Message:
        if (requestLog_)
          requestLog_(id, connection.parser.LastMessage(), connection.parser.LastMessageSize());
        if (!Dispatch(connection, request, nowMs, out)) return false;
        break;
    }
  }
}

MockServer::Context* MockServer::FindContext(const Id& clientId) {
  const auto it = contexts_.find(clientId);
  return it == contexts_.end() ? nullptr : &it->second;
}

// A new context, evicting the least recently used one without a connection
// when the table is full. Null when every context is in use.
MockServer::Context* MockServer::MakeContext(const Id& clientId, std::uint32_t role) {
  if (contexts_.size() >= options_.maxContexts) {
    auto victim = contexts_.end();
    for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
      if (it->second.connections == 0 &&
          (victim == contexts_.end() || it->second.lastUse < victim->second.lastUse))
        victim = it;
    }
    if (victim == contexts_.end()) return nullptr;
    contexts_.erase(victim);
  }
  Context& context = contexts_[clientId];
  context = Context{};
  context.role = role;
  context.lastUse = ++useCounter_;
  return &context;
}

MockServer::Session* MockServer::FindSession(const Id& token) {
  for (auto& session : sessions_)
    if (session->token == token) return session.get();
  return nullptr;
}

MockDevice* MockServer::FindDevice(Session& session, const Id& id) {
  for (auto& device : session.devices)
    if (device->id == id) return device.get();
  return nullptr;
}

bool MockServer::HandleInit(Connection& connection, const Request& request, Bytes& out) {
  Context* context = FindContext(request.clientId);
  if (context != nullptr) {
    // The newest init of a client id starts its context over.
    const std::size_t connections = context->connections;
    *context = Context{};
    context->role = request.magic;
    context->connections = connections;
    context->lastUse = ++useCounter_;
  } else {
    context = MakeContext(request.clientId, request.magic);
    if (context == nullptr) return false;
  }
  if (!connection.bound || connection.clientId != request.clientId) {
    if (connection.bound) {
      Context* old = FindContext(connection.clientId);
      if (old != nullptr && old->connections > 0) --old->connections;
    }
    connection.bound = true;
    connection.clientId = request.clientId;
    ++context->connections;
  }
  wire::InitMessage reply;
  reply.magic = wire::kReplyMagic;
  reply.clientId = request.clientId;
  reply.serverId = serverId_;
  Bytes bytes;
  wire::EncodeInit(reply, bytes);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return true;
}

bool MockServer::Dispatch(Connection& connection, const Request& request, std::int64_t nowMs, Bytes& out) {
  if (request.form == MessageForm::Init) return HandleInit(connection, request, out);

  Bytes data;
  std::uint32_t result = kOk;
  if (connection.bound && connection.clientId != request.clientId) {
    result = kInvalidMessageBuffer;
  } else {
    Context* context = FindContext(request.clientId);
    if (context == nullptr) {
      // A client whose context is gone (evicted) or that reconnects to a
      // server it initialised before: serve it under a fresh context.
      context = MakeContext(request.clientId, request.magic);
      if (context == nullptr) return false;
    }
    if (!connection.bound) {
      connection.bound = true;
      connection.clientId = request.clientId;
      ++context->connections;
    }
    context->lastUse = ++useCounter_;
    const bool manager = context->role == wire::kManagerRequestMagic;
    if (request.magic != context->role ||
        !(manager ? ManagerMay(request.state, request.command) : ClientMay(request.state, request.command))) {
      result = kInvalidCommand;
    } else {
      try {
        if (request.state == 1)
          result = HandleServer(*context, request, data);
        else if (request.state == 2)
          result = HandleSession(*context, request, nowMs, data);
        else
          result = HandleDevice(*context, request, nowMs, data);
      } catch (const std::exception&) {
        result = kCommandFailed;
      }
    }
  }
  if (result != kOk) data.clear();
  AppendReply(out, serverId_, request.state, result, request.command, data.data(), data.size());
  return true;
}

std::uint32_t MockServer::HandleServer(Context& context, const Request& request, Bytes& data) {
  switch (request.command) {
    case 0: {  // list sessions: count, then token and device count of each
      AppendLe32(data, static_cast<std::uint32_t>(sessions_.size()));
      for (const auto& session : sessions_) {
        AppendId(data, session->token);
        AppendLe32(data, static_cast<std::uint32_t>(session->devices.size()));
      }
      return kOk;
    }
    case 1: {  // create session; it is not opened
      if (sessions_.size() >= options_.maxSessions) return kCreateSessionFailed;
      auto session = std::make_unique<Session>();
      int attempts = 0;
      do {
        if (++attempts > 16) return kCreateSessionFailed;
        session->token = options_.newId();
      } while (wire::IsZeroGuid(session->token) || FindSession(session->token) != nullptr);
      AppendId(data, session->token);
      sessions_.push_back(std::move(session));
      return kOk;
    }
    case 2: {  // delete session with its devices; contexts that had it get 14
      const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                   [&](const auto& s) { return s->token == request.argument; });
      if (it == sessions_.end()) return kTokenNotFound;
      deviceCount_ -= (*it)->devices.size();
      sessions_.erase(it);
      return kOk;
    }
    case 3: {  // open session
      if (FindSession(request.argument) == nullptr) return kTokenNotFound;
      context.hasSession = true;
      context.session = request.argument;
      context.hasDevice = false;
      return kOk;
    }
    default:
      return kInvalidCommand;
  }
}

std::uint32_t MockServer::HandleSession(Context& context, const Request& request, std::int64_t nowMs,
                                        Bytes& data) {
  const std::uint32_t command = request.command;
  if (command == 0 || command == 1) {
    if (!request.payload.empty()) return kInvalidMessageBuffer;
  } else if (command >= 5 && request.payload.size() != wire::kGuidSize) {
    return kInvalidMessageBuffer;
  }
  // Closing always succeeds: there is nothing to undo, and a refused close
  // would leave the client stuck in its session state.
  if (command == 0) return kOk;

  Session* session = context.hasSession ? FindSession(context.session) : nullptr;
  if (session == nullptr) return kInvalidSession;
  const bool manager = context.role == wire::kManagerRequestMagic;

  if (command == 1) {
    std::uint32_t count = 0;
    Bytes records;
    for (const auto& device : session->devices) {
      if (!manager && !device->Present(nowMs)) continue;
      device->AppendRecord(records);
      ++count;
    }
    AppendLe32(data, count);
    data.insert(data.end(), records.begin(), records.end());
    return kOk;
  }
  if (command >= 2 && command <= 4) return CreateDevice(*session, request, data);

  const Id id = wire::GetGuid(request.payload.data());
  const auto it = std::find_if(session->devices.begin(), session->devices.end(),
                               [&](const auto& d) { return d->id == id; });
  if (it == session->devices.end()) return kDeviceIdNotFound;
  MockDevice& device = **it;
  switch (command) {
    case 5:
      device.CancelTask();
      session->devices.erase(it);
      --deviceCount_;
      return kOk;
    case 6:
      device.plugged = true;
      return kOk;
    case 7:
      device.plugged = false;
      return kOk;
    case 8:
    case 9:
      if (command == 9 && !device.Present(nowMs)) return kDeviceIdNotFound;
      context.hasDevice = true;
      context.device = id;
      device.AppendRecord(data);
      return kOk;
    default:
      return kInvalidCommand;
  }
}

std::uint32_t MockServer::CreateDevice(Session& session, const Request& request, Bytes& data) {
  const Bytes& payload = request.payload;
  if (deviceCount_ >= options_.maxDevices || session.devices.size() >= options_.maxDevicesPerSession)
    return kCreateDeviceFailed;
  std::unique_ptr<MockDevice> device;
  if (request.command == 4) {
    if (payload.size() > options_.maxPayload) return kCreateDeviceFailed;
    device = MockDevice::FromDocument(payload.data(), payload.size(), options_.maxJsonDepth);
  } else {
    // "product" or "product\version", ended by one zero byte.
    if (payload.size() < 2 || payload.back() != 0 ||
        std::find(payload.begin(), payload.end() - 1, 0) != payload.end() - 1)
      return kInvalidMessageBuffer;
    const std::string text(payload.begin(), payload.end() - 1);
    const auto slash = text.find('\\');
    const std::string product = text.substr(0, slash);
    const std::string version = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    device = MockDevice::FromProduct(product, version, request.command == 3);
  }
  if (device == nullptr) return kCreateDeviceFailed;
  int attempts = 0;
  do {
    if (++attempts > 16) return kCreateDeviceFailed;
    device->id = options_.newId();
  } while (wire::IsZeroGuid(device->id) || FindDevice(session, device->id) != nullptr);
  AppendId(data, device->id);
  session.devices.push_back(std::move(device));
  ++deviceCount_;
  return kOk;
}

std::uint32_t MockServer::HandleDevice(Context& context, const Request& request, std::int64_t nowMs,
                                       Bytes& data) {
  if (request.command == 0) return request.payload.empty() ? kOk : kInvalidMessageBuffer;
  Session* session = context.hasSession ? FindSession(context.session) : nullptr;
  if (session == nullptr) return kInvalidSession;
  MockDevice* device = context.hasDevice ? FindDevice(*session, context.device) : nullptr;
  if (device == nullptr) return kDeviceIdNotFound;
  if (context.role == wire::kClientRequestMagic && !device->Present(nowMs)) return kDeviceIdNotFound;
  if (!MockDevice::IsWellFormedFrame(request.payload)) return kInvalidMessageBuffer;
  const Bytes reply = device->Handle(request.payload, nowMs, options_.timings);
  AppendLe32(data, static_cast<std::uint32_t>(reply.size()));
  data.insert(data.end(), reply.begin(), reply.end());
  return kOk;
}

}  // namespace bexlon::mockserver
