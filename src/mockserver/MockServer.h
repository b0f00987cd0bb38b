// The mock device server without its sockets: connections, client contexts,
// sessions and devices, and the dispatch of every request of the manager and
// device-client roles.
//
// The socket loop (server/main.cpp) owns one MockServer and calls it from its
// one thread: Open when a connection is accepted, Receive with every chunk of
// bytes read (replies are appended to the caller's buffer, in request order),
// Close when the connection ends. Time comes in as milliseconds of a steady
// clock, so bar tasks, reboots and idle limits need no timer. Not thread-safe;
// nothing here blocks or touches the system.
//
// Contexts: one per client id, made by the initialisation message. A context
// remembers its role (the init's magic), the last session opened and the last
// device opened; it outlives its connections so that a client that reconnects
// (with its protocol state kept) is served on the new connection. The state
// field of every request decides what applies, so a client and the server stay
// in step even when a reply was lost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "mockserver/MockDevice.h"
#include "mockserver/RequestParser.h"
#include "mockserver/Wire.h"

namespace bexlon::mockserver {

struct ServerOptions {
  std::size_t maxConnections = 512;
  std::size_t maxContexts = 4096;
  std::size_t maxSessions = 1024;
  std::size_t maxDevices = 4096;
  std::size_t maxDevicesPerSession = 256;
  std::uint32_t maxPayload = 64u * 1024 * 1024;
  std::size_t maxJsonDepth = 256;
  // An incomplete message that gets no further byte for this long closes its
  // connection.
  std::int64_t stalledMessageMs = 30000;
  DeviceTimings timings;
  // Source of new session tokens and device ids; random unless a test or
  // the fuzzer makes them predictable.
  std::function<Id()> newId = NewRandomId;
};

class MockServer {
 public:
  using ConnectionId = std::uint64_t;
  // Called with the exact bytes of every complete request before it is served.
  using RequestLog = std::function<void(ConnectionId, const std::uint8_t*, std::size_t)>;

  MockServer(const ServerOptions& options, const Id& serverId);
  ~MockServer();
  MockServer(const MockServer&) = delete;
  MockServer& operator=(const MockServer&) = delete;

  const Id& ServerId() const { return serverId_; }
  void SetRequestLog(RequestLog log) { requestLog_ = std::move(log); }

  // Registers a new connection. False when the connection table is full: the
  // caller closes the socket at once.
  bool Open(ConnectionId& id);
  // Feeds received bytes; every reply they complete is appended to `out`.
  // False when the connection must be closed once `out` has been sent.
  bool Receive(ConnectionId id, const std::uint8_t* data, std::size_t size, std::int64_t nowMs, Bytes& out);
  // Forgets a connection (its context stays for a reconnect).
  void Close(ConnectionId id);
  // Connections whose incomplete message has stalled past the limit.
  std::vector<ConnectionId> StalledConnections(std::int64_t nowMs) const;

  std::size_t ConnectionCount() const { return connections_.size(); }
  std::size_t ContextCount() const { return contexts_.size(); }
  std::size_t SessionCount() const { return sessions_.size(); }
  std::size_t DeviceCount() const { return deviceCount_; }

 private:
  struct Connection {
    explicit Connection(std::uint32_t maxPayload) : parser(maxPayload) {}
    RequestParser parser;
    bool bound = false;
    Id clientId;
    std::int64_t lastByteMs = 0;
  };
  struct Context {
    std::uint32_t role = 0;
    bool hasSession = false;
    Id session;
    bool hasDevice = false;
    Id device;
    std::size_t connections = 0;
    std::uint64_t lastUse = 0;
  };
  struct Session {
    Id token;
    std::vector<std::unique_ptr<MockDevice>> devices;  // creation order
  };

  bool Dispatch(Connection& connection, const Request& request, std::int64_t nowMs, Bytes& out);
  bool HandleInit(Connection& connection, const Request& request, Bytes& out);
  std::uint32_t HandleServer(Context& context, const Request& request, Bytes& data);
  std::uint32_t HandleSession(Context& context, const Request& request, std::int64_t nowMs, Bytes& data);
  std::uint32_t HandleDevice(Context& context, const Request& request, std::int64_t nowMs, Bytes& data);
  std::uint32_t CreateDevice(Session& session, const Request& request, Bytes& data);

  Context* FindContext(const Id& clientId);
  Context* MakeContext(const Id& clientId, std::uint32_t role);
  Session* FindSession(const Id& token);
  static MockDevice* FindDevice(Session& session, const Id& id);

  ServerOptions options_;
  Id serverId_;
  RequestLog requestLog_;
  ConnectionId nextConnection_ = 1;
  std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections_;
  std::map<Id, Context> contexts_;
  std::uint64_t useCounter_ = 0;
  std::vector<std::unique_ptr<Session>> sessions_;  // creation order
  std::size_t deviceCount_ = 0;
};

}  // namespace bexlon::mockserver
