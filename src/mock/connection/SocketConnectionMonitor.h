// The devices of one mock-server session, seen as connections.
//
// OpenSession opens a session of our mock server with a device-client
// TcpMockClient; from then on the monitor asks the server for the session's
// device list every 2 s (the first time 2 s after Start) and reports every
// listed device as one SocketMockDeviceConnection, named by its device id as
// braced lower-case GUID text, whose one transport is a SocketChannel to the
// device. A generic UVC camera ("generic-uvc") is reported only while its
// vendor and product id pair is in the product filter; changing the filter
// refreshes at once. A listing that fails reports no devices (every device
// is then reported removed, and added again by the next good listing).
//
// Recovery: the monitor thread's listings first bring the client back to
// the open session (TcpMockClient::ReturnToSession): an exchange whose
// reply was lost (a server that stalled while a device was open) can leave
// a device open, in which state the client refuses every listing before
// sending it. After a failed listing the next comes sooner: `retry` after
// the first failure, then twice as long after each further one, at most the
// poll period. Every attempt is one bounded exchange or two (the client's
// waits); between attempts nothing is held. Listings that a filter change
// makes on its caller's thread attempt no recovery.
//
// Late replies: the session's client waits for a late reply as the socket
// library's TcpMockClient does in both roles (kLateReplyWaitMs beyond the
// protocol's wait), holding MockClientMutex, which the sessions of every
// device manager of the process share. Those waits end at once, and none
// begins any more, when the monitor's end begins: its destructor, or the
// stop of the token given to EndLateWaitsWith (the device manager's end, and
// its environment's); so do the waits for MockClientMutex of the monitor
// (listings, HasSession, OpenSession) and of its clients' users (the
// devices' exchanges, TcpMockClient::EndToken), so that no end waits for
// another session's late wait either. A listing made on its caller's
// thread (a filter change) still waits for the mutex until then.
//
// Outside input: the server's replies. A device record's texts are read
// within their fields (type 32 bytes from byte 17, build type 32 bytes from
// byte 49, up to the first zero byte). The session token is a credential:
// it is printed only in a shortened form.
//
// Threading: refreshes (the monitor thread's and those that a filter change
// starts on its caller's thread) are serialised by the refresh mutex and
// publish on the thread that refreshed. MockClientMutex guards the client
// pointer and every use of the client (listing and the close before it,
// the open-session check, installing a new client); lock order: refresh
// mutex, then MockClientMutex, then the filter mutex. Subscribers must not
// change the product filter from inside their handler, and no caller may
// hold MockClientMutex while calling into the monitor. The monitor thread
// waits on the server holding only the refresh mutex and MockClientMutex.
//
// Lifetime: the destructor stops the monitor thread (waiting for a refresh
// in progress) before releasing the client; the connection to the server
// closes when its last holder (monitor, connection or channel) lets go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Utilities/StopToken.h"
#include "Utilities/socket_library/MockDeviceRecord.h"
#include "Utilities/socket_library/TcpMockClient.h"
#include "network/physical/ConnectionMonitor.h"

namespace bexlon::network::physical {

// One device of the session. Kind 3.
class SocketMockDeviceConnection : public Connection {
 public:
  using Client = utilities::socket_library::TcpMockClient;
  using Record = utilities::socket_library::MockDeviceRecord;

  static constexpr std::size_t kTypeOffset = 17;
  static constexpr std::size_t kBuildTypeOffset = 49;
  static constexpr std::size_t kTextField = 32;

  SocketMockDeviceConnection(std::shared_ptr<Client> client, const Record& record);
  ~SocketMockDeviceConnection() override = default;

  // Builds the channel list anew and gives its size (1).
  std::size_t GetChannelCount() const override;
  // One new, closed SocketChannel for the device.
  std::vector<std::shared_ptr<transport::Channel>> GetChannels() override;

  // The record's type and build type texts, bounded to their fields.
  std::string ProductTypeText() const { return RecordText(kTypeOffset); }
  std::string BuildTypeText() const { return RecordText(kBuildTypeOffset); }

  const std::string& deviceId() const { return deviceId_; }
  const Record& record() const { return record_; }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::string RecordText(std::size_t offset) const;

  std::shared_ptr<Client> client_;
  std::string deviceId_;
  Record record_;
};

std::shared_ptr<SocketMockDeviceConnection> MakeSocketMockDeviceConnection(
    std::shared_ptr<utilities::socket_library::TcpMockClient> client,
    const utilities::socket_library::MockDeviceRecord& record);

// Where a session lives: the server's address and port, and the session
// token as braced GUID text.
struct MockSession {
  std::string address;
  std::string port;
  std::string session;
};

// "{1a2b…ef90}": the first and last four hex digits of a token, enough to
// tell sessions apart in a log without giving the token away.
std::string ShortenedToken(const std::string& token);

// The waits of the session monitor.
struct SessionMonitorTiming {
  std::chrono::milliseconds poll{2000};
  // The pause after a failed listing; it doubles with each further failure,
  // up to `poll`.
  std::chrono::milliseconds retry{250};
  utilities::socket_library::TcpMockClient::Timeouts client{};
  // Waits out one pause of the monitor thread before a listing and tells
  // whether the monitor is to stop; a stop asked for meanwhile is seen only
  // once it returns. Empty: the monitor waits on its stop signal. Tests give
  // one that records the pauses instead of waiting.
  std::function<bool(std::chrono::milliseconds)> wait{};
};

class SocketConnectionMonitor : public ConnectionMonitor {
 public:
  using Timing = SessionMonitorTiming;

  explicit SocketConnectionMonitor(std::vector<ProductFilter> filters, Timing timing = {});
  ~SocketConnectionMonitor() override;

  // Opens the session and makes its client the monitor's; prints its
  // progress on `out` (each line flushed). False, with the client kept as
  // it was, when the server cannot be reached, the client cannot initialise,
  // the token is not GUID text or the session does not open. `failure`
  // (when given) then gets why, in one line: the line printed for it
  // without its line end, or for a server that cannot be reached, which
  // prints nothing, the client's ConnectFailure. A start whose wait for
  // MockClientMutex, to make its client the monitor's, ends with the
  // monitor's end (see Late replies) returns false and prints nothing more.
  // So does a start given up: `abandoned` (when given) is asked after
  // connecting, after the first exchange, after the session's opening and
  // once MockClientMutex is taken (holding it: it must not wait, nor call
  // into the monitor); where it says true the start goes no further, the
  // client it made closes its connection (its log says so on `out`), also
  // when the server opened the session for it, and the monitor's client
  // stays as it was.
  bool OpenSession(const MockSession& session, std::ostream& out, std::string* failure = nullptr,
                   const std::function<bool()>& abandoned = {});
  // The monitor has a client whose socket is open (false also when the wait
  // for MockClientMutex ended with the monitor's end).
  bool HasSession();
  // Once `end` is stopped (at once when it is already), every client of the
  // monitor's sessions, those it makes later too, waits no longer for a late
  // reply than the protocol's waits (TcpMockClient::EndLateWaits), and no
  // wait for MockClientMutex, the monitor's or its clients' users', lasts
  // past it. Replaces the token given before.
  void EndLateWaitsWith(const utilities::StopToken& end);

  void Run() override;
  // An immediate refresh on the calling thread: enumerate, publish the
  // removed, then the added connections.
  void ScheduleRefresh() override;
  std::vector<std::shared_ptr<Connection>> EnumerateConnections() override;
  void AddProductFilters(const std::vector<ProductFilter>& pairs) override;
  // Removes the earliest equal pair of each; refreshes either way.
  void RemoveProductFilters(const std::vector<ProductFilter>& pairs) override;
  std::vector<ProductFilter> Filters() const { return filters_.Pairs(); }

 private:
  enum class Listing {
    kListed,
    kFailed,  // no session, or the server did not list
    kEnded,   // the wait for MockClientMutex ended with the monitor's end
  };
  // Lists the session's devices into `connections`; with `recover`, the
  // client is first brought back to the open session.
  Listing List(std::vector<std::shared_ptr<Connection>>& connections, bool recover);
  // Lists and publishes; false when the listing failed. A listing that the
  // monitor's end cut short publishes nothing.
  bool Refresh(bool recover);

  const Timing timing_;
  // Stopped as the monitor's end begins: its clients follow it
  // (TcpMockClient::EndLateWaitsWith), and its own waits for
  // MockClientMutex end with it.
  utilities::StopSource lateWaitsEnd_;
  std::mutex refreshMutex_;
  ProductFilterList filters_;
  std::shared_ptr<utilities::socket_library::TcpMockClient> client_;  // guarded by MockClientMutex
};

}  // namespace bexlon::network::physical
