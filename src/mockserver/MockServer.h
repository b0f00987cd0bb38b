// The mock device server without its sockets: connections with their input
// and unsent replies, client contexts, sessions and devices, the dispatch of
// every request of the manager and device-client roles, and the limits that
// keep a client from taking more than its share.
//
// The socket loop (server/main.cpp) owns one MockServer and calls it from its
// one thread: Open when a connection is accepted, Receive with every chunk of
// bytes read while WantsInput, Output/Sent to send the queued replies,
// Expired and Finished to learn which connections to close, Close when a
// connection ends. Time comes in as milliseconds of a steady clock, so bar
// tasks, reboots and deadlines need no timer. Not thread-safe; nothing here
// blocks or touches the system, and no exception leaves it: a request that
// fails is refused (result 18), and one that cannot be answered for lack of
// memory is refused and its connection closed.
//
// Limits on buffered bytes:
// - a connection's requests are answered only while its unsent replies are
//   within `connectionOutputBudget`; the next one waits until they drain,
//   and no further input is read meanwhile;
// - input held for incomplete messages and unsent replies, over all
//   connections, stay within `bufferBudget`: a message whose announced size
//   does not fit is refused (result 18) and its bytes are dropped as they
//   arrive, the connection going on after it; a reply that does not fit is
//   replaced by the bare refusal (18). Replies no larger than the connection
//   budget are always queued.
// Stored memory: the devices of all sessions, with their documents, defaults
// and resources, stay within `storeBudget` (by each device's estimate). A
// device whose document does not fit is not created, and a device command
// that could grow a device beyond what is left (a set, a reset to defaults, a
// resource) is not run: both are refused (result 18), the connection going
// on. Deleting a device or a session gives its share back.
// Deadlines: input that stops making progress (no request completes for
// `messageDeadlineMs`, however many bytes trickle in) and a connection that
// has not completed its first request `firstRequestDeadlineMs` after it
// opened are closed; a connection idle between requests is kept.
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
#include "mockserver/OutputQueue.h"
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
  DocumentLimits documentLimits;
  std::size_t connectionOutputBudget = 64u * 1024;
  std::size_t bufferBudget = 96u * 1024 * 1024;
  std::size_t storeBudget = 256u * 1024 * 1024;
  std::int64_t messageDeadlineMs = 30000;
  std::int64_t firstRequestDeadlineMs = 30000;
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

  // Registers a new connection opened at `nowMs`. False when the connection
  // table is full: the caller closes the socket at once.
  bool Open(ConnectionId& id, std::int64_t nowMs);
  // Takes received bytes and answers the requests they complete, as far as
  // the budgets allow.
  void Receive(ConnectionId id, const std::uint8_t* data, std::size_t size, std::int64_t nowMs);
  // Whether the connection's input is wanted now (it is not closing and its
  // unsent replies are within the connection budget).
  bool WantsInput(ConnectionId id) const;
  // The connection's unsent replies (null for an unknown connection).
  const OutputQueue* Output(ConnectionId id) const;
  // Records that the first `count` unsent bytes went out; answers the
  // requests that waited for them.
  void Sent(ConnectionId id, std::size_t count, std::int64_t nowMs);
  // Whether the connection is to be closed now: it was refused or broke the
  // framing, and its last replies are sent.
  bool Finished(ConnectionId id) const;
  // Forgets a connection (its context stays for a reconnect).
  void Close(ConnectionId id);
  // Connections past one of their deadlines.
  std::vector<ConnectionId> Expired(std::int64_t nowMs) const;
  // The earliest time at which a connection can expire; INT64_MAX if none.
  std::int64_t NextDeadline() const;

  // Receive for a peer that takes every reply at once: feeds `data`, then
  // moves every reply it leads to into `out`. False when the connection must
  // be closed once `out` has been sent. (In-process tests and the fuzzer.)
  bool Receive(ConnectionId id, const std::uint8_t* data, std::size_t size, std::int64_t nowMs, Bytes& out);

  std::size_t ConnectionCount() const { return connections_.size(); }
  std::size_t ContextCount() const { return contexts_.size(); }
  std::size_t SessionCount() const { return sessions_.size(); }
  std::size_t DeviceCount() const { return deviceCount_; }
  // Bytes held for incomplete messages and unsent replies, all connections.
  std::size_t BufferedBytes() const { return buffered_; }
  // The estimate of what all devices store.
  std::size_t StoredBytes() const { return stored_; }

 private:
  struct Connection {
    Connection(std::uint32_t maxPayload, std::int64_t nowMs) : parser(maxPayload), openedMs(nowMs) {}
    RequestParser parser;
    OutputQueue output;
    bool bound = false;
    Id clientId;
    std::int64_t openedMs;
    bool answeredOne = false;
    // Since when the input has made no progress; negative when none waits.
    std::int64_t stuckSinceMs = -1;
    // Refused or broken: nothing more is read or answered; closes once the
    // output is sent.
    bool closing = false;
    // This connection's share of buffered_.
    std::size_t held = 0;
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

  Connection* Find(ConnectionId id) const;
  // Answers what the connection's input holds while its budget allows.
  void Serve(ConnectionId id, Connection& connection, std::int64_t nowMs);
  // Room for the incomplete message at the front of the input, or its
  // refusal. False when it was refused.
  bool MakeRoom(Connection& connection);
  void Queue(Connection& connection, Bytes&& reply);
  void Refuse(Connection& connection, std::uint32_t state, std::uint32_t result, std::uint32_t command);
  void Account(Connection& connection);
  void Dispatch(Connection& connection, const Request& request, std::int64_t nowMs);
  bool HandleInit(Connection& connection, const Request& request, Bytes& reply);
  std::uint32_t HandleServer(Context& context, const Request& request, Bytes& reply);
  std::uint32_t HandleSession(Context& context, const Request& request, std::int64_t nowMs, Bytes& reply);
  std::uint32_t HandleDevice(Context& context, const Request& request, std::int64_t nowMs, Bytes& reply);
  std::uint32_t CreateDevice(Session& session, const Request& request, Bytes& reply);

  Context* FindContext(const Id& clientId);
  Context* MakeContext(const Id& clientId, std::uint32_t role);
  Session* FindSession(const Id& token);
  static MockDevice* FindDevice(Session& session, const Id& id);

  ServerOptions options_;
  Id serverId_;
  RequestLog requestLog_;
  ConnectionId nextConnection_ = 1;
  std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections_;
  std::size_t buffered_ = 0;
  std::map<Id, Context> contexts_;
  std::uint64_t useCounter_ = 0;
  std::vector<std::unique_ptr<Session>> sessions_;  // creation order
  std::size_t deviceCount_ = 0;
  std::size_t stored_ = 0;  // sum of the devices' StoredBytes
};

}  // namespace bexlon::mockserver
