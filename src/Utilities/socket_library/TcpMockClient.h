// TCP client of the mock device server.
//
// One client owns one connected socket, one ClientProtocol and a log stream.
// Each request operation builds the request, sends it, receives until the
// reply is complete or a wait ends without data, and returns a ClientError
// code (0 success); nothing is thrown by the exchanges. The device-client
// role (any mode but 0) is built here; the manager role (mode 0) shares the
// exchange machinery (Exchange) and adds its own operations on top.
//
// Waits: each receive of a piece of a reply waits replyWaitMs
// (deviceDataWaitMs for device data in the device-client role). A receive
// that ends with nothing while the connection stands is followed by one more
// wait of up to Timeouts::lateReplyWaitMs (kLateReplyWaitMs in both roles),
// on the same connection, for the same reply: a server that a busy machine
// has not run for a while still answers the request it was sent, once, and
// the request is never sent again. Signals that interrupt the polls of any
// wait do not move its end. Only when the late wait ends with nothing too
// does the request fail (ReceiveFailed), and its reply is then owed (Late
// replies, below). Two things end the late waits early: a server that let
// one whole late wait pass without sending a byte gets no further late wait
// until it sends something again, or a new connection is made
// (utilities::LateReplies, the rule of the USB devices' exchanges too; each
// request then fails after the protocol's wait, as a server stopped for good
// would otherwise hold every request the whole late wait); and
// EndLateWaits, which the client's user calls as it ends, ends the late wait
// under way at once and every later one before it begins. A client for which
// no wake could be made (no descriptor left) takes no late wait at all, since
// EndLateWaits could not end one.
//
// Why the silent server's shorter waits never make the server act twice in
// bexlon-hostlink: a request that the server acts on (a store, a reset, a
// restart) is sent only inside a device's bracket, which begins with the
// device's opening (after the closing of any device left open), and only
// once that opening was answered: the client sends no device request while
// no device is open. So an acting request goes out only after a reply came
// on the connection, which ends the silence, and it gets the whole late
// wait. The configuration agent's later tries while the server is still
// silent send only those openings and closings again, each of which the
// server handles by the state it carries, so that one taken late, or twice,
// changes nothing. What this does not cover: the silence is the
// connection's, not the request's (any reply ends it); and a caller that
// sends a lone acting request of its own again after it failed (the mock
// bench's user code repeating a createDevice that failed on a silent server,
// say) may have it carried out twice, once the server goes on.
//
// Connection: the constructor makes one connection attempt and does not fail
// when it is refused. A receive failure that ends the connection (hang-up,
// read error) or a failed send closes the socket; the next request connects
// again while the protocol keeps its state. A request that the server does not
// take whole within the exchange bound fails like any other send.
//
// Late replies: the server answers every request once, in order. A request
// whose reply did not come whole in time (a server that stalled) is still
// owed its reply on the connection, however long that reply is: the client
// keeps count and skips each late reply whole, by the length its header
// gives, before it reads the reply to a later request (also while that
// request is waiting). So a stalled server, once it goes on, is answering
// the next request as soon as it has sent what it owed. A server that
// drops a reply instead is told apart where the replies show it: since
// replies come in the order of their requests, a reply that comes where a
// late one is due and answers a later owed request (another state or
// command than the one due) shows that only the owed ones before it are not
// coming, and one that answers none of them but the request waited for,
// that none is; those are forgotten, and every other owed reply is still
// skipped. A late reply cut off part way (some of it came, then nothing for
// a whole wait) is forgotten when the next bytes to come begin the reply to
// a later owed request or to the request waited for. Where the dropped
// reply and the request waited for are of one kind (the same state and
// command), nothing tells them apart: the reply skipped as the late one may
// have been the request's own. When that request's wait then ends with no
// byte behind the skipped reply, the client closes the connection instead
// of owing one more, so a dropped reply costs its own request and the next
// one, never every later one; bytes behind it begin the request's own
// reply, which is owed as any other. A closed connection owes nothing.
// Where the client loses the framing of the replies, it closes the
// connection, and the next request connects again: for bytes that begin no
// reply it can frame (another magic, a state or command the protocol has
// not, a reply longer than any reply can be), and for bytes it was not owed
// found before a request. So the rest of such a reply is never read as the
// answer to a later request. A connection that would owe more than
// kMaxLateReplies replies is closed too. Either way the server may then
// still carry out requests of the old connection after requests of the new
// one.
//
// Threading: not safe for two threads at once; users hold the process-wide
// MockClientMutex() around each use, and wait for it only until
// EndToken() is stopped. EndLateWaits may be called from any thread at any
// time; EndLateWaitsWith before the client is shared. The log stream may be
// written and replaced from any thread (guarded by its own mutex). Signals: sending never raises SIGPIPE.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Utilities/LateReplyWait.h"
#include "Utilities/StopToken.h"
#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/ClientProtocol.h"
#include "Utilities/socket_library/MockDeviceRecord.h"
#include "Utilities/socket_library/SafeOstream.h"
#include "Utilities/socket_library/SocketLog.h"
#include "Utilities/socket_library/SocketMessage.h"
#include "Utilities/socket_library/SocketSystem.h"

namespace bexlon::utilities::socket_library {

class TcpMockClient {
 public:
  // The wait for a reply after the protocol's wait has passed without it
  // (utilities::kLateReplyWaitMs, which the USB devices' exchanges share).
  static constexpr std::int32_t kLateReplyWaitMs = utilities::kLateReplyWaitMs;

  // Bounds of the client's waits. The defaults are the protocol's, and
  // kLateReplyWaitMs; tests shorten them.
  struct Timeouts {
    std::int32_t replyWaitMs = 300;         // each receive of a reply
    std::int32_t deviceDataWaitMs = 800;    // each receive of a device-data reply
    std::int32_t pollRetryPauseMs = 200;    // pause after a failed poll (three polls in all)
    std::int32_t connectTimeoutMs = 10000;  // one connection attempt
    std::int32_t exchangeLimitMs = 30000;   // a whole reply, however many pieces it comes in;
                                            // also the sending of a whole request
    // After a receive of a reply that ends with nothing, one more wait of at
    // most this long for the reply on the same connection; the request is
    // not sent again. 0: none.
    std::int32_t lateReplyWaitMs = kLateReplyWaitMs;
  };

  // Bytes read per receive call.
  static constexpr std::size_t kReceiveSize = 1460;
  // Most replies one connection may owe: at one given-up request per poll
  // period of a session's listings (2 s), a server stopped for over half an
  // hour.
  static constexpr std::size_t kMaxLateReplies = 1024;

  TcpMockClient(std::string host, std::string port, std::int32_t mode);
  TcpMockClient(std::string host, std::string port, std::int32_t mode, const Timeouts& timeouts);
  // Closes the socket; sends nothing to the server.
  ~TcpMockClient();

  TcpMockClient(const TcpMockClient&) = delete;
  TcpMockClient& operator=(const TcpMockClient&) = delete;

  // For tests: the waits of the requests made from now on (never while one
  // runs): long ones for a test's set-up, which a busy machine may answer
  // late, and short ones for the request whose reply never comes.
  void SetTimeoutsForTesting(const Timeouts& timeouts);

  // Replaces the log with one on `target` (muted unless `enabled`). `target`
  // must outlive the client: the destructor writes its closing lines to it.
  void SetLogStream(std::ostream& target, bool enabled);

  // The init exchange; state 0 -> 1.
  std::int32_t Initialize();
  // Server request 3 with the session token; state 1 -> 2.
  std::int32_t OpenSession(const wire::Guid& token);
  // Session request 1; appends the reply's records to `devices`.
  std::int32_t ListDevices(std::vector<MockDeviceRecord>& devices);
  // Session request 9 (8 in the manager role) with the device id; fills
  // `out` with the device record; state 2 -> 4 (3).
  std::int32_t OpenDevice(const wire::Guid& deviceId, MockDeviceRecord& out);
  // Device request 0; back to state 2.
  std::int32_t CloseDevice();
  // Whether a device is open (state 4, or 3 in the manager role).
  bool DeviceOpen() const;
  // Replies this connection still owes for requests whose exchange ended
  // without them (at most kMaxLateReplies).
  std::size_t LateReplies() const { return late_.size(); }
  // Back to the open session: closes the device that is open, if any. A
  // close whose reply was lost leaves the device open, and in that state
  // every session request (a listing, an open) is refused before anything
  // is sent. Success once the session state is reached (at once when the
  // client is in it), the close's code when it fails, InvalidClientState
  // when no session was opened.
  std::int32_t ReturnToSession();
  // Device request 1 carrying `request`; appends the reply's data to
  // `reply` (nothing when its length is 0).
  std::int32_t SendDeviceData(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply);

  // True at once when a socket exists, else one connection attempt.
  bool Connect();
  // Why the last connection attempt failed, as the first line it logged
  // says (without its line feed); empty after one that succeeded.
  const std::string& ConnectFailure() const { return connectFailure_; }
  // Shuts down and closes the socket, if any.
  void Stop();
  // Ends the wait for a late reply under way at once, and every later one
  // before it begins: the client's user is ending (a device manager's
  // cleanUp, the end of its Node.js environment), and nothing may wait
  // past the protocol's waits any more. EndToken() is stopped with it. Any
  // thread; for good.
  void EndLateWaits();
  // EndLateWaits once `end` is stopped (at once when it is already), in
  // place of the token given before. Before the client is shared.
  void EndLateWaitsWith(const StopToken& end);
  // Stopped by EndLateWaits: the client's user has ended. Its users wait for
  // MockClientMutex with it, so that none waits past that end for another
  // client's use (another manager's session in a late wait).
  StopToken EndToken() const { return end_.Token(); }
  // Connects first when needed, then sends every byte of `message`.
  bool Send(const SocketMessage& message);
  // Waits at most `timeoutMs` for data and reads one piece of at most 1460
  // bytes; none on time-out, poll failures, hang-up or read error.
  std::optional<SocketMessage> Receive(std::int32_t id, std::int32_t timeoutMs);
  // The system's text for an error number, kept until the next call.
  const std::string& FormatError(std::int32_t code);

  bool IsConnected() const { return socket_ != detail::kInvalidSocket; }
  // Whether the last request (of Initialize .. SendDeviceData) was sent
  // whole: false when it failed before or while it was sent (the server
  // did not get it), true from then on, whatever came of its reply.
  bool LastRequestSent() const { return lastRequestSent_; }
  // Whether the result of the last request (of Initialize .. SendDeviceData)
  // is the server's own refusal, carried in its reply's header: false for a
  // result the client made itself (nothing sent, no reply, an unreadable
  // one), and for Success.
  bool LastResultFromServer() const { return lastResultFromServer_; }
  std::int32_t mode() const { return mode_; }
  const ClientProtocol& protocol() const { return protocol_; }
  const std::string& host() const { return host_; }
  const std::string& port() const { return port_; }

 protected:
  // One request: takes the next message id, makes a message of `baseSize`
  // bytes, lets `prepare` fill it (a non-zero code is returned as it is),
  // sends it and receives with `waitMs` per piece until ParseReply accepts
  // or refuses the whole reply. On 0 the reply is protocol().reply().
  template <typename Prepare>
  std::int32_t Exchange(std::size_t baseSize, Prepare&& prepare, std::int32_t waitMs) {
    lastRequestSent_ = false;
    lastResultFromServer_ = false;
    const std::int32_t id = nextMessageId_;
    // Wraps instead of overflowing after 2^31 requests.
    nextMessageId_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(nextMessageId_) + 1u);
    SocketMessage message = MakeSocketMessage(id, static_cast<std::int32_t>(baseSize));
    const std::int32_t prepared = prepare(protocol_, message);
    if (prepared != Success) return prepared;
    return SendAndReceive(message, waitMs);
  }
  std::int32_t SendAndReceive(const SocketMessage& message, std::int32_t waitMs);

  // A snapshot of the current log stream (never null).
  std::shared_ptr<safe_ostream> Log();

  // Resolution and connection as logged by the constructor and Connect.
  detail::NativeSocket CreateConnectSocket(const std::string& host, const std::string& port);

 private:
  void ConnectAndLog();
  void DiscardStaleInput();
  // Receive, whose wait also ends when `wake` (when not -1) is signalled.
  std::optional<SocketMessage> ReceiveUntil(std::int32_t id, std::int32_t timeoutMs, int wake);
  // The late wait of a request whose receive with `waitMs` ended with
  // nothing while the connection stands (see Waits, above): the piece that
  // came within it, or none.
  std::optional<SocketMessage> AwaitLateReply(std::int32_t id, std::int32_t waitMs);
  // A request whose reply is awaited: its reply is an init's (no header),
  // or its header echoes the request's state and command.
  struct AwaitedReply {
    bool init = false;
    std::uint32_t state = 0;
    std::uint32_t command = 0;
  };
  // Whether replies to `a` and `b` look alike (no byte tells them apart).
  static bool SameKind(const AwaitedReply& a, const AwaitedReply& b);
  // Whether `data` begins the whole header of the reply to `request` from
  // this client's server (false while fewer bytes have come).
  bool BeginsReplyTo(const AwaitedReply& request, const std::uint8_t* data, std::size_t size) const;
  // Takes the bytes of late replies from the front of `data` and gives how
  // many it took; `awaited` (may be null) is the request now waited for,
  // whose reply shows late ones that are not coming. Bytes that begin no
  // reply it can frame close the connection: all of them are taken.
  std::size_t SkipLateReplies(const std::uint8_t* data, std::size_t size, const AwaitedReply* awaited);
  // The reply to `request` is owed from now on, with `received` of it
  // already read (may be null).
  void OweReply(const AwaitedReply& request, const std::shared_ptr<ByteBuffer>& received);
  // Closes the connection where the reply just read whole to `answered`
  // came with bytes behind it.
  void DropConnectionPastReply(const AwaitedReply& answered);
  // Forgets the first late reply, or all of them.
  void ForgetLateReply();
  void ForgetLateReplies();

  const std::string host_;
  const std::string port_;
  detail::NativeSocket socket_ = detail::kInvalidSocket;
  std::int32_t nextMessageId_ = 0;
  bool lastRequestSent_ = false;
  bool lastResultFromServer_ = false;
  const std::int32_t mode_;
  ClientProtocol protocol_;
  Timeouts timeouts_;
  SocketLog log_;
  std::string connectFailure_;
  // The requests whose replies are late, in order.
  std::deque<AwaitedReply> late_;
  // The first late reply's bytes read while its length is not known yet.
  ByteBuffer lateHead_;
  bool lateLengthKnown_ = false;
  // Bytes of the first late reply still to skip once its length is known.
  std::uint64_t lateLeft_ = 0;
  // The first late reply came in part, then nothing for a whole wait.
  bool lateCut_ = false;
  // The request now waited for skipped a late reply that began in its wait
  // and looked like its own, and no byte has come behind it.
  bool skippedOneLikeAwaited_ = false;
  // The late waits' length, and the server's silence: a late wait on this
  // connection ran out without a byte, and none came since.
  utilities::LateReplies lateWaits_;
  // Signalled as end_ is stopped (wakeAtEnd_): the late wait under way ends.
  // None is taken where no wake could be made (fd() -1).
  const detail::OwnedWake wake_;
  StopSource end_;
  // Declared last: gone (and no longer running) before the wake is closed.
  std::optional<StopCallback> wakeAtEnd_;
};

}  // namespace bexlon::utilities::socket_library
