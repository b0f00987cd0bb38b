/*
 * Turns raw bytes from many connections into protocol requests and queues the replies, without
 * touching a socket or a clock itself. Input passes from Receive through the connection's parser
 * into Serve, then Dispatch checks role and state and picks one of three handlers; the caller
 * takes the replies from Output and reports progress with Sent, which may serve further requests.
 * Contexts, keyed by client id, remember the role and the opened session and device and outlive
 * their connections, while sessions own the devices. The totals buffered_, stored_ and
 * deviceCount_ are kept by hand, so code that adds or drops such memory must adjust them.
 * Deadlines are just reported: a connection stays until the caller closes it.
 */
#include "mockserver/MockServer.h"

#include <algorithm>
#include <exception>
#include <new>

namespace bexlon::mockserver {

namespace {

// A message up to this size grows the input buffer as it arrives (a read or
// two); a larger one gets room for all of it, or its refusal, as soon as its
// header is in.
constexpr std::size_t kUnreservedMessage = 64 * 1024;

// Which commands each role may send in each state.
bool ManagerMay(std::uint32_t state, std::uint32_t command) {
  // The state is what the request claims, not something the server tracks, so the handlers look up
  // the session and device again. Each bound admits every command numbered up to it, which makes
  // the numeric order of the command constants part of this rule.
  switch (state) {
    case protocol::kStateConnected:
      return command <= protocol::kOpenSession;
    case protocol::kStateSessionOpen:
      return command <= protocol::kManagerOpenDevice;
    case protocol::kStateManagerDeviceOpen:
      return command <= protocol::kDeviceData;
    default:
      return false;
  }
}
bool ClientMay(std::uint32_t state, std::uint32_t command) {
  switch (state) {
    // Single commands are compared here instead of a range, so a client cannot send a manager's
    // command such as kCreateDevice, whatever its number.
    case protocol::kStateConnected:
      return command == protocol::kOpenSession;
    case protocol::kStateSessionOpen:
      return command == protocol::kCloseSession || command == protocol::kListDevices ||
             command == protocol::kClientOpenDevice;
    case protocol::kStateClientDeviceOpen:
      return command <= protocol::kDeviceData;
    default:
      return false;
  }
}

}  // namespace

MockServer::MockServer(const ServerOptions& options, const Id& serverId)
    : options_(options), serverId_(serverId) {}

MockServer::~MockServer() = default;

// The pointer leads to the connection's own heap object, so it stays valid while other connections
// come and go, until Close erases this one.
MockServer::Connection* MockServer::Find(ConnectionId id) const {
  const auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

// On false `id` is untouched and nothing is registered. The number is taken after the insertion
// has worked, so a failed attempt uses none up.
bool MockServer::Open(ConnectionId& id, std::int64_t nowMs) {
  if (connections_.size() >= options_.maxConnections) return false;
  try {
    auto connection = std::make_unique<Connection>(options_.maxPayload, nowMs);
    connections_.emplace(nextConnection_, std::move(connection));
  } catch (const std::bad_alloc&) {
    return false;
  }
  id = nextConnection_++;
  return true;
}

// An unknown id is ignored. The client's context stays behind with one connection fewer, so a
// client that reconnects finds its session and device again unless the context was evicted
// meanwhile.
void MockServer::Close(ConnectionId id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& connection = *it->second;
  if (connection.bound) {
    const auto context = contexts_.find(connection.clientId);
    // The test against zero matters because the count is unsigned: a wrapped count would make the
    // context look in use, and MakeContext could not evict it.
    if (context != contexts_.end() && context->second.connections > 0) --context->second.connections;
  }
  // Takes back what the last Account entered for this connection; it must happen before the erase
  // destroys the figure.
  buffered_ -= connection.held;
  connections_.erase(it);
}

// Tells the caller to stop reading while replies pile up. Serve's loop uses the same limit, so
// input read beyond it would just sit in the parser.
bool MockServer::WantsInput(ConnectionId id) const {
  const Connection* connection = Find(id);
  return connection != nullptr && !connection->closing &&
         connection->output.Unsent() <= options_.connectionOutputBudget;
}

const OutputQueue* MockServer::Output(ConnectionId id) const {
  const Connection* connection = Find(id);
  return connection == nullptr ? nullptr : &connection->output;
}

// An unknown id counts as finished. A closing connection is held open until its last replies have
// been taken.
bool MockServer::Finished(ConnectionId id) const {
  const Connection* connection = Find(id);
  return connection == nullptr || (connection->closing && connection->output.empty());
}

// Collects the ids without closing anything, so the caller can call Close on each without
// disturbing this walk over the map.
std::vector<MockServer::ConnectionId> MockServer::Expired(std::int64_t nowMs) const {
  std::vector<ConnectionId> expired;
  for (const auto& [id, connection] : connections_) {
    // The clock runs from the opening, and partial input does not move it. With a deadline of 5000
    // ms, a connection opened at 1000 is reported from 6000 on unless a request was answered.
    const bool silent =
        !connection->answeredOne && nowMs - connection->openedMs >= options_.firstRequestDeadlineMs;
    const bool stuck =
        connection->stuckSinceMs >= 0 && nowMs - connection->stuckSinceMs >= options_.messageDeadlineMs;
    if (silent || stuck) expired.push_back(id);
  }
  return expired;
}

// INT64_MAX means that no clock is running. The result can lie in the past, and the sums match the
// tests in Expired, so calling that at the returned time finds the connection.
std::int64_t MockServer::NextDeadline() const {
  std::int64_t next = INT64_MAX;
  for (const auto& [id, connection] : connections_) {
    if (!connection->answeredOne)
      next = std::min(next, connection->openedMs + options_.firstRequestDeadlineMs);
    if (connection->stuckSinceMs >= 0)
      next = std::min(next, connection->stuckSinceMs + options_.messageDeadlineMs);
  }
  return next;
}

void MockServer::Receive(ConnectionId id, const std::uint8_t* data, std::size_t size, std::int64_t nowMs) {
  Connection* connection = Find(id);
  if (connection == nullptr || connection->closing) return;
  try {
    // The clock starts with the first waiting byte and later bytes do not restart it, so a message
    // sent in tiny pieces still has to be complete within one deadline.
    if (size > 0 && connection->stuckSinceMs < 0) connection->stuckSinceMs = nowMs;
    connection->parser.Append(data, size);
  } catch (...) {  // out of memory
    // The lost bytes would leave a gap in the stream, so nothing after them can be parsed. Replies
    // already queued can still be taken.
    connection->closing = true;
    Account(*connection);
    return;
  }
  Serve(id, *connection, nowMs);
}

// Requests may be waiting in the parser because the output was over its budget; taking bytes away
// can let them run, so Serve is called although no input came.
void MockServer::Sent(ConnectionId id, std::size_t count, std::int64_t nowMs) {
  Connection* connection = Find(id);
  if (connection == nullptr) return;
  connection->output.Consume(count);
  Serve(id, *connection, nowMs);
}

// Runs a connection without a socket by playing the sender itself. It loops because each Sent may
// release further requests and so more output. On false `out` can still hold last replies that
// belong to the peer.
bool MockServer::Receive(ConnectionId id, const std::uint8_t* data, std::size_t size, std::int64_t nowMs,
                         Bytes& out) {
  Receive(id, data, size, nowMs);
  for (Connection* connection = Find(id); connection != nullptr && !connection->output.empty();
       connection = Find(id)) {
    connection->output.Peek(
        SIZE_MAX, [&out](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
    Sent(id, connection->output.Unsent(), nowMs);
  }
  const Connection* connection = Find(id);
  return connection != nullptr && !connection->closing;
}

// Replaces the connection's old share of the total by its present one: with buffered_ at 1000, a
// share growing from 300 to 500 gives 1200. Call it after changing the parser or the output, or
// the budget checks work with stale figures.
void MockServer::Account(Connection& connection) {
  const std::size_t held = connection.parser.Held() + connection.output.Held();
  buffered_ = buffered_ - connection.held + held;
  connection.held = held;
}

// The reply is counted at once because later requests in the same Serve loop compare buffered_
// with the budget.
void MockServer::Queue(Connection& connection, Bytes&& reply) {
  connection.output.Push(std::move(reply));
  Account(connection);
}

// The refusal itself needs memory and may throw, which both Serve and Dispatch catch.
void MockServer::Refuse(Connection& connection, std::uint32_t state, std::uint32_t result,
                        std::uint32_t command) {
  Bytes reply;
  AppendReply(reply, serverId_, state, result, command);
  Queue(connection, std::move(reply));
}

// True means keep waiting for the rest of the message. False means the message is being discarded
// and the caller still owes its refusal.
bool MockServer::MakeRoom(Connection& connection) {
  const std::size_t size = connection.parser.IncompleteSize();
  if (size <= kUnreservedMessage || size <= connection.parser.Held()) return true;
  // Asks just for what the parser lacks: a message of 1048576 bytes with 65536 held needs 983040
  // more. The test above has ruled out a wrap below zero.
  const std::size_t extra = size - connection.parser.Held();
  if (buffered_ + extra > options_.bufferBudget) {
    connection.parser.SkipIncomplete();
    Account(connection);
    return false;
  }
  // Reserving and counting the whole message now keeps another connection from being promised the
  // same part of the budget while this one is still arriving.
  connection.parser.ReserveIncomplete();
  Account(connection);
  return true;
}

// Answers as many waiting requests as the output budget allows. It runs after new input and after
// sent output alike, and is where a connection's clocks are updated.
void MockServer::Serve(ConnectionId id, Connection& connection, std::int64_t nowMs) {
  bool progressed = false;
  try {
    // The budget is tested before each request, not after, so one reply may overshoot it. The
    // requests behind it stay in the parser until Sent makes room.
    while (!connection.closing && connection.output.Unsent() <= options_.connectionOutputBudget) {
      Request request;
      const ParseStatus status = connection.parser.Next(request);
      if (status == ParseStatus::NeedMore) {
        // A size of zero means that the parser cannot yet tell how long the message is, so there
        // is nothing to reserve.
        if (connection.parser.IncompleteSize() == 0 || MakeRoom(connection)) break;
        // Beyond the buffer budget: refused now, its bytes dropped as they come.
        Refuse(connection, request.state, protocol::CommandFailed, request.command);
        connection.answeredOne = true;
        progressed = true;
        // Another turn lets the parser go on past the refused message instead of waiting for the
        // next input.
        continue;
      }
      if (status == ParseStatus::Drop) {
        connection.closing = true;
        break;
      }
      if (status == ParseStatus::Refuse) {
        // The payload length is beyond the bound: the payload is never read,
        // so the stream cannot continue after the refusal.
        connection.closing = true;
        Refuse(connection, request.state, protocol::InvalidMessageBuffer, request.command);
        break;
      }
      connection.answeredOne = true;
      progressed = true;
      // Runs before the request is handled, so requests that Dispatch refuses are logged too,
      // while those refused above for their size are not.
      if (requestLog_) requestLog_(id, connection.parser.LastMessage(), connection.parser.LastMessageSize());
      Dispatch(connection, request, nowMs);
    }
    // Waits until the loop is over, when no request is in use that could still view the parser's
    // bytes.
    connection.parser.Compact();
  } catch (...) {
    // Only allocation can fail here (the refusal, the buffer's compaction).
    connection.closing = true;
  }
  // After progress the clock restarts for whatever is left, or stops at -1 when nothing is.
  // Without progress it keeps its old start. Requests held back by a full output count as left
  // over, so a peer that stops taking replies runs out of time as well.
  if (progressed)
    connection.stuckSinceMs = (connection.parser.Pending() > 0 || connection.parser.Skipping()) ? nowMs : -1;
  // A closing connection's last replies must be taken within the deadline.
  if (connection.closing && connection.stuckSinceMs < 0) connection.stuckSinceMs = nowMs;
  // Covers in one go the bytes appended by Receive, those consumed by Sent and the compaction.
  Account(connection);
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
      // lastUse comes from a counter raised on each use, not from the time, so two contexts do not
      // tie.
      if (it->second.connections == 0 &&
          (victim == contexts_.end() || it->second.lastUse < victim->second.lastUse))
        victim = it;
    }
    if (victim == contexts_.end()) return nullptr;
    contexts_.erase(victim);
  }
  Context& context = contexts_[clientId];
  // The fresh context has no session. An evicted client that returns in an opened state therefore
  // gets InvalidSession for everything but closing, until it opens a session again.
  context = Context{};
  context.role = role;
  context.lastUse = ++useCounter_;
  return &context;
}

// Contexts store tokens, not pointers, and come here for every request, so a session deleted by
// another client is noticed instead of leaving a dangling pointer.
MockServer::Session* MockServer::FindSession(const Id& token) {
  for (auto& session : sessions_)
    if (session->token == token) return session.get();
  return nullptr;
}

// Searches one session alone; device ids are unique within their session, not across the server.
MockDevice* MockServer::FindDevice(Session& session, const Id& id) {
  for (auto& device : session.devices)
    if (device->id == id) return device.get();
  return nullptr;
}

// False means that no context could be had. That is settled before the connection's old binding is
// touched.
bool MockServer::HandleInit(Connection& connection, const Request& request, Bytes& reply) {
  Context* context = FindContext(request.clientId);
  if (context != nullptr) {
    // The newest init of a client id starts its context over.
    const std::size_t connections = context->connections;
    *context = Context{};
    context->role = request.magic;
    // The count must survive the restart because other connections may be bound to the same client
    // id; at zero the context could be evicted under them.
    context->connections = connections;
    context->lastUse = ++useCounter_;
  } else {
    context = MakeContext(request.clientId, request.magic);
    if (context == nullptr) return false;
  }
  // An init may move a connection to another client id. The old context gives up its count first,
  // so each bound connection is counted in one context.
  if (!connection.bound || connection.clientId != request.clientId) {
    if (connection.bound) {
      Context* old = FindContext(connection.clientId);
      if (old != nullptr && old->connections > 0) --old->connections;
    }
    connection.bound = true;
    connection.clientId = request.clientId;
    ++context->connections;
  }
  wire::InitMessage init;
  init.magic = wire::kReplyMagic;
  init.clientId = request.clientId;
  init.serverId = serverId_;
  wire::EncodeInit(init, reply);
  return true;
}

void MockServer::Dispatch(Connection& connection, const Request& request, std::int64_t nowMs) {
  try {
    Bytes reply;
    if (request.form == MessageForm::Init) {
      // No context to be had: refused by closing (an init has no refusal form).
      if (!HandleInit(connection, request, reply)) {
        connection.closing = true;
        return;
      }
      Queue(connection, std::move(reply));
      return;
    }

    // Leaves space for the header, which is filled in once the result is known; the handlers
    // append their data behind it.
    reply.resize(wire::kHeaderSize);
    std::uint32_t result = protocol::Success;
    // A bound connection speaks for one client id, and just an init can change that.
    if (connection.bound && connection.clientId != request.clientId) {
      result = protocol::InvalidMessageBuffer;
    } else {
      Context* context = FindContext(request.clientId);
      if (context == nullptr) {
        // A client whose context is gone (evicted) or that reconnects to a
        // server it initialised before: serve it under a fresh context.
        context = MakeContext(request.clientId, request.magic);
        if (context == nullptr) {
          connection.closing = true;
          return;
        }
      }
      if (!connection.bound) {
        connection.bound = true;
        connection.clientId = request.clientId;
        ++context->connections;
      }
      context->lastUse = ++useCounter_;
      const bool manager = context->role == wire::kManagerRequestMagic;
      // The role was fixed when the context was made or last initialised, so a request with the
      // other role's magic is refused even if that role might send the command.
      if (request.magic != context->role || !(manager ? ManagerMay(request.state, request.command)
                                                      : ClientMay(request.state, request.command))) {
        result = protocol::InvalidCommand;
      } else {
        try {
          // The role checks have let through no other states than these two and the device-open
          // ones, so the last branch needs no test.
          if (request.state == protocol::kStateConnected)
            result = HandleServer(*context, request, reply);
          else if (request.state == protocol::kStateSessionOpen)
            result = HandleSession(*context, request, nowMs, reply);
          else
            result = HandleDevice(*context, request, nowMs, reply);
        } catch (const std::bad_alloc&) {
          // Running out of memory goes to the outer handler, which closes the connection; other
          // exceptions fail just this request.
          throw;
        } catch (const std::exception&) {
          result = protocol::CommandFailed;
        }
      }
    }
    // Cuts off whatever a failed handler had already appended, so that a refusal carries no
    // half-built data.
    if (result != protocol::Success) reply.resize(wire::kHeaderSize);
    PutReplyHeader(reply, serverId_, request.state, result, request.command);
    // A reply within the connection's own output budget passes even when the total is exhausted.
    // Whatever the command changed stays changed, though its answer is replaced by a refusal.
    if (reply.size() > options_.connectionOutputBudget &&
        buffered_ + reply.capacity() > options_.bufferBudget) {
      // The reply would take more than the buffers have left.
      Bytes().swap(reply);
      // The large reply has been freed by the swap before this allocates the small one.
      Refuse(connection, request.state, protocol::CommandFailed, request.command);
      return;
    }
    Queue(connection, std::move(reply));
  } catch (...) {
    // Out of memory (or a failure outside the handlers): refused, and the
    // connection closes so that its further requests take nothing more.
    connection.closing = true;
    if (request.form != MessageForm::Init) {
      // If even the refusal finds no memory, the connection closes without one.
      try {
        Refuse(connection, request.state, protocol::CommandFailed, request.command);
      } catch (...) {
      }
    }
  }
}

std::uint32_t MockServer::HandleServer(Context& context, const Request& request, Bytes& reply) {
  switch (request.command) {
    case protocol::kListSessions: {  // count, then token and device count of each
      utilities::AppendLe32(reply, static_cast<std::uint32_t>(sessions_.size()));
      for (const auto& session : sessions_) {
        AppendId(reply, session->token);
        utilities::AppendLe32(reply, static_cast<std::uint32_t>(session->devices.size()));
      }
      return protocol::Success;
    }
    case protocol::kCreateSession: {  // not opened
      if (sessions_.size() >= options_.maxSessions) return protocol::CreateSessionFailed;
      auto session = std::make_unique<Session>();
      int attempts = 0;
      do {
        // Bounds the search: after 16 ids that were zero or taken, the next turn gives up instead
        // of looping forever.
        if (++attempts > 16) return protocol::CreateSessionFailed;
        session->token = options_.newId();
      } while (wire::IsZeroGuid(session->token) || FindSession(session->token) != nullptr);
      // Both this and the insertion may throw; in either case the session list is unchanged and
      // the new session is freed.
      AppendId(reply, session->token);
      sessions_.push_back(std::move(session));
      return protocol::Success;
    }
    case protocol::kDeleteSession: {  // with its devices; contexts that had it get 14
      const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                                   [&](const auto& s) { return s->token == request.argument; });
      if (it == sessions_.end()) return protocol::TokenNotFound;
      // The totals are lowered while the devices still exist, since the erase below frees them and
      // their sizes.
      deviceCount_ -= (*it)->devices.size();
      for (const auto& device : (*it)->devices) stored_ -= device->StoredBytes();
      sessions_.erase(it);
      return protocol::Success;
    }
    case protocol::kOpenSession: {
      if (FindSession(request.argument) == nullptr) return protocol::TokenNotFound;
      context.hasSession = true;
      context.session = request.argument;
      // The remembered device belonged to the session opened before, so it must not carry over.
      context.hasDevice = false;
      return protocol::Success;
    }
    default:
      return protocol::InvalidCommand;
  }
}

std::uint32_t MockServer::HandleSession(Context& context, const Request& request, std::int64_t nowMs,
                                        Bytes& reply) {
  const std::uint32_t command = request.command;
  if (command == protocol::kCloseSession || command == protocol::kListDevices) {
    if (!request.payload.empty()) return protocol::InvalidMessageBuffer;
  } else if (command >= protocol::kDeleteDevice && request.payload.size != wire::kGuidSize) {
    // From kDeleteDevice upward the payload must be exactly one id, which the read of the id
    // further down relies on. The create commands carry other data and so must be numbered below
    // it.
    return protocol::InvalidMessageBuffer;
  }
  // Closing always succeeds: there is nothing to undo, and a refused close
  // would leave the client stuck in its session state.
  if (command == protocol::kCloseSession) return protocol::Success;

  Session* session = context.hasSession ? FindSession(context.session) : nullptr;
  if (session == nullptr) return protocol::InvalidSession;
  const bool manager = context.role == wire::kManagerRequestMagic;

  if (command == protocol::kListDevices) {
    // The count is known only after the absent devices are skipped, so a zero is written and
    // patched later. An offset is kept because appending can move the buffer. With three devices,
    // one unplugged, a client reads 2 and a manager 3.
    const std::size_t countAt = reply.size();
    utilities::AppendLe32(reply, 0);
    std::uint32_t count = 0;
    for (const auto& device : session->devices) {
      if (!manager && !device->Present(nowMs)) continue;
      device->AppendRecord(reply);
      ++count;
    }
    utilities::PutLe32(reply.data() + countAt, count);
    return protocol::Success;
  }
  if (command == protocol::kCreateDevice || command == protocol::kCreateManufacturingDevice ||
      command == protocol::kCreateDeviceFromDocument)
    return CreateDevice(*session, request, reply);

  const Id id = wire::GetGuid(request.payload.data);
  const auto it = std::find_if(session->devices.begin(), session->devices.end(),
                               [&](const auto& d) { return d->id == id; });
  if (it == session->devices.end()) return protocol::DeviceIdNotFound;
  MockDevice& device = **it;
  switch (command) {
    case protocol::kDeleteDevice:
      device.CancelTask();
      // Must precede the erase, which leaves `device` dangling.
      stored_ -= device.StoredBytes();
      session->devices.erase(it);
      --deviceCount_;
      return protocol::Success;
    case protocol::kPlugDevice:
      // Plugging does not cut a reboot short: the device stays absent for clients until its time
      // is up.
      device.plugged = true;
      return protocol::Success;
    case protocol::kUnplugDevice:
      // Contexts that have the device open keep it. Clients get DeviceIdNotFound until it is
      // plugged in again, while managers can go on using it.
      device.plugged = false;
      return protocol::Success;
    case protocol::kManagerOpenDevice:
    case protocol::kClientOpenDevice:
      // To a client an absent device looks the same as an unknown one; a manager may open it
      // unplugged.
      if (command == protocol::kClientOpenDevice && !device.Present(nowMs)) return protocol::DeviceIdNotFound;
      context.hasDevice = true;
      context.device = id;
      device.AppendRecord(reply);
      return protocol::Success;
    default:
      return protocol::InvalidCommand;
  }
}

std::uint32_t MockServer::CreateDevice(Session& session, const Request& request, Bytes& reply) {
  const ByteView payload = request.payload;
  // The limits are checked first, so a refused request costs no parsing or building.
  if (deviceCount_ >= options_.maxDevices || session.devices.size() >= options_.maxDevicesPerSession)
    return protocol::CreateDeviceFailed;
  // Nothing is built once the store is full.
  if (stored_ >= options_.storeBudget) return protocol::CommandFailed;
  std::unique_ptr<MockDevice> device;
  if (request.command == protocol::kCreateDeviceFromDocument) {
    if (payload.size > options_.maxPayload) return protocol::CreateDeviceFailed;
    device = MockDevice::FromDocument(payload, options_.documentLimits);
  } else {
    // "product" or "product\version", ended by one zero byte.
    if (payload.size < 2 || payload[payload.size - 1] != 0 ||
        std::find(payload.begin(), payload.end() - 1, 0) != payload.end() - 1)
      return protocol::InvalidMessageBuffer;
    const std::string text(payload.begin(), payload.end() - 1);
    // The first backslash splits the text: "abc\2" gives "abc" and "2". Without one, find returns
    // npos and substr takes the whole text as the product, with an empty version.
    const auto slash = text.find('\\');
    const std::string product = text.substr(0, slash);
    const std::string version = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    device =
        MockDevice::FromProduct(product, version, request.command == protocol::kCreateManufacturingDevice);
  }
  if (device == nullptr) return protocol::CreateDeviceFailed;
  // The subtraction cannot wrap, as a store at or over its budget was refused above. The size is
  // known only once the device is built.
  if (device->StoredBytes() > options_.storeBudget - stored_) return protocol::CommandFailed;
  int attempts = 0;
  do {
    if (++attempts > 16) return protocol::CreateDeviceFailed;
    device->id = options_.newId();
  } while (wire::IsZeroGuid(device->id) || FindDevice(session, device->id) != nullptr);
  AppendId(reply, device->id);
  session.devices.push_back(std::move(device));
  // Counted after the insertion, which may throw, so a failure leaves the totals right. The size
  // is read through the list because `device` has been moved from.
  stored_ += session.devices.back()->StoredBytes();
  ++deviceCount_;
  return protocol::Success;
}

std::uint32_t MockServer::HandleDevice(Context& context, const Request& request, std::int64_t nowMs,
                                       Bytes& reply) {
  // Handled before any lookup, so a client can leave the device state even when the session or
  // device has been deleted.
  if (request.command == protocol::kCloseDevice)
    return request.payload.empty() ? protocol::Success : protocol::InvalidMessageBuffer;
  Session* session = context.hasSession ? FindSession(context.session) : nullptr;
  if (session == nullptr) return protocol::InvalidSession;
  MockDevice* device = context.hasDevice ? FindDevice(*session, context.device) : nullptr;
  if (device == nullptr) return protocol::DeviceIdNotFound;
  // Presence is checked again for every command, so a client loses an open device during a reboot
  // or after unplugging; a manager does not.
  if (context.role == wire::kClientRequestMagic && !device->Present(nowMs)) return protocol::DeviceIdNotFound;
  protocol::DeviceCommandView command;
  if (!protocol::DecodeDeviceCommand(request.payload.data, request.payload.size, command))
    return protocol::InvalidMessageBuffer;
  // Device data: the reply frame's length, then the frame.
  const std::size_t lengthAt = reply.size();
  utilities::AppendLe32(reply, 0);
  // Small writes are not held to the room, so the store can exceed its budget; the room is then
  // zero instead of a wrapped, huge number.
  const std::size_t room = options_.storeBudget > stored_ ? options_.storeBudget - stored_ : 0;
  const std::size_t before = device->StoredBytes();
  bool handled = false;
  try {
    handled = device->Handle(command, nowMs, options_.timings, room, reply);
  } catch (...) {
    // A command that throws may already have changed the device, so the total is corrected on this
    // path too. With stored_ at 900 and a device growing from 200 to 260, it becomes 960.
    stored_ = stored_ - before + device->StoredBytes();
    throw;
  }
  stored_ = stored_ - before + device->StoredBytes();
  if (!handled) return protocol::CommandFailed;  // the store has no room for what it could add
  // The 4 bytes of the length field do not count themselves: with the field at offset 40 and a
  // reply of 64 bytes, the frame length is 20.
  utilities::PutLe32(reply.data() + lengthAt, static_cast<std::uint32_t>(reply.size() - lengthAt - 4));
  return protocol::Success;
}

}  // namespace bexlon::mockserver
