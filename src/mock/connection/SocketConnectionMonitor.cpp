#include "mock/connection/SocketConnectionMonitor.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "Utilities/StringConversion.h"
#include "Utilities/logging/TraceAgent.h"
#include "Utilities/socket_library/ClientError.h"
#include "Utilities/socket_library/MockClientMutex.h"
#include "Utilities/socket_library/MockGuid.h"
#include "network/transport/SocketChannel.h"

namespace bexlon::network::physical {

namespace sl = utilities::socket_library;
using utilities::logging::g_traceAgent;

namespace {

constexpr const char* kGenericUvc = "generic-uvc";

// The pause before the next listing after `failures` failed ones in a row:
// the poll period after a good one, else the retry pause doubled for each
// failure after the first, never above the poll period.
std::chrono::milliseconds PauseAfter(int failures, const SessionMonitorTiming& timing) {
  if (failures == 0) return timing.poll;
  std::chrono::milliseconds pause = std::max(timing.retry, std::chrono::milliseconds(1));
  for (int i = 1; i < failures && pause < timing.poll; ++i) pause *= 2;
  return std::min(pause, timing.poll);
}

}  // namespace

// ------------------------------------------------------------------ connection

SocketMockDeviceConnection::SocketMockDeviceConnection(std::shared_ptr<Client> client, const Record& record)
    : client_(std::move(client)), deviceId_(sl::GuidToString(record.DeviceId())), record_(record) {
  name_ = utilities::ToWide(deviceId_);
  type_ = static_cast<std::int32_t>(ConnectionType::Socket);
  RefreshChannels();
}

std::size_t SocketMockDeviceConnection::GetChannelCount() const {
  return transport::SocketChannel::GetSocketChannelList(client_, deviceId_).size();
}

std::vector<std::shared_ptr<transport::Channel>> SocketMockDeviceConnection::GetChannels() {
  return transport::SocketChannel::GetSocketChannelList(client_, deviceId_);
}

std::string SocketMockDeviceConnection::RecordText(std::size_t offset) const {
  const auto* begin = record_.bytes.data() + offset;
  const auto* end = std::find(begin, begin + kTextField, std::uint8_t{0});
  return std::string(begin, end);
}

std::shared_ptr<SocketMockDeviceConnection> MakeSocketMockDeviceConnection(
    std::shared_ptr<sl::TcpMockClient> client, const sl::MockDeviceRecord& record) {
  return std::make_shared<SocketMockDeviceConnection>(std::move(client), record);
}

std::string ShortenedToken(const std::string& token) {
  std::string digits;
  for (const char c : token) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  if (digits.size() < 16) return "{...}";
  return "{" + digits.substr(0, 4) + "..." + digits.substr(digits.size() - 4) + "}";
}

// ------------------------------------------------------------------ monitor

SocketConnectionMonitor::SocketConnectionMonitor(std::vector<ProductFilter> filters, Timing timing)
    : ConnectionMonitor(ConnectionType::Socket), timing_(timing), filters_(filters) {}

SocketConnectionMonitor::~SocketConnectionMonitor() {
  // A listing under way must not wait for a late reply, nor for the client
  // mutex, while the monitor thread is joined.
  lateWaitsEnd_.RequestStop();
  Shutdown();
  std::shared_ptr<sl::TcpMockClient> client;
  {
    // Taken when free; not waited for (another manager's session may hold
    // it for a late wait): with the monitor thread joined, no one else uses
    // the pointer.
    const utilities::StoppableLock lock(sl::MockClientMutex(), lateWaitsEnd_.Token());
    client.swap(client_);
  }
  // The connection closes here unless connections or channels still hold it.
}

bool SocketConnectionMonitor::OpenSession(const MockSession& session, std::ostream& out, std::string* failure,
                                          const std::function<bool()>& abandoned) {
  // Each failure prints its line; `failure` gets the same text without its
  // line end.
  const auto fail = [&](const std::string& line) {
    out << line << "\n" << std::flush;
    if (failure != nullptr) *failure = line;
    return false;
  };
  // Asked after each step that waits (connecting, each exchange, the
  // client's lock): a start given up meanwhile goes no further, and the
  // client it made closes its connection as it is let go of here, also once
  // the server has opened the session for it.
  const auto givenUp = [&abandoned] { return abandoned && abandoned(); };
  auto client = std::make_shared<sl::TcpMockClient>(session.address, session.port, 1, timing_.client);
  // Before the first exchange: an end that began already ends its late
  // waits at once. The client follows the end; nothing of the end's owns it.
  client->EndLateWaitsWith(lateWaitsEnd_.Token());
  client->SetLogStream(out, true);
  if (!client->IsConnected()) {
    if (failure != nullptr) *failure = client->ConnectFailure();
    return false;
  }
  if (givenUp()) return false;
  const std::int32_t initialized = client->Initialize();
  if (initialized != sl::Success) {
    return fail("Connection initialization message failed. " + sl::GetClientErrorName(initialized));
  }
  if (givenUp()) return false;
  out << "Connection to server started and initialized.\n" << std::flush;
  sl::Guid token;
  if (sl::GetMockUuidFromString(session.session, token) != 0) return fail("Invalid session token.");
  const std::int32_t opened = client->OpenSession(token);
  if (opened != sl::Success) return fail("Open session failed. " + sl::GetClientErrorName(opened));
  if (givenUp()) return false;
  // The token opens the session to anyone who has it: only a shortened form
  // is shown.
  out << "Session opened - token: \n\t" << ShortenedToken(sl::GuidToString(token)) << "\n" << std::flush;
  std::shared_ptr<sl::TcpMockClient> previous;
  {
    // Another manager's session may hold the lock for a late wait: the
    // wait ends with the monitor's end, and the start then opens nothing;
    // nor does one given up during it.
    const utilities::StoppableLock lock(sl::MockClientMutex(), lateWaitsEnd_.Token());
    if (!lock || givenUp()) return false;
    previous = std::exchange(client_, client);
    client->SetLogStream(out, false);
  }
  return true;
}

bool SocketConnectionMonitor::HasSession() {
  const utilities::StoppableLock lock(sl::MockClientMutex(), lateWaitsEnd_.Token());
  return lock && client_ && client_->IsConnected();
}

void SocketConnectionMonitor::EndLateWaitsWith(const utilities::StopToken& end) { lateWaitsEnd_.Follow(end); }

void SocketConnectionMonitor::Run() {
  SignalListening();
  int failures = 0;
  for (;;) {
    const std::chrono::milliseconds pause = PauseAfter(failures, timing_);
    if (timing_.wait) {
      if (timing_.wait(pause)) return;
    } else {
      // Wake-ups before the deadline do not move it.
      const auto deadline = std::chrono::steady_clock::now() + pause;
      for (auto now = std::chrono::steady_clock::now(); now < deadline;
           now = std::chrono::steady_clock::now()) {
        if (WaitForStop(deadline - now)) return;
      }
    }
    if (StopRequested()) return;
    if (Refresh(true)) {
      failures = 0;
    } else if (failures < 64) {
      ++failures;
    }
  }
}

void SocketConnectionMonitor::ScheduleRefresh() { Refresh(false); }

bool SocketConnectionMonitor::Refresh(bool recover) {
  std::lock_guard<std::mutex> lock(refreshMutex_);
  try {
    std::vector<std::shared_ptr<Connection>> fresh;
    const Listing listed = List(fresh, recover);
    // A listing that the monitor's end cut short tells nothing of the
    // devices: none is reported gone for it.
    if (listed == Listing::kEnded) return false;
    PublishRemoved(fresh);
    PublishAdded(fresh);
    return listed == Listing::kListed;
  } catch (const std::exception& e) {
    try {
      g_traceAgent.Trace(utilities::logging::kTraceError, utilities::logging::kTraceComponentBase, nullptr,
                         "Mock session refresh failed: %s", std::string(e.what()));
    } catch (...) {
      // Nothing more to report with.
    }
  }
  return false;
}

std::vector<std::shared_ptr<Connection>> SocketConnectionMonitor::EnumerateConnections() {
  std::vector<std::shared_ptr<Connection>> connections;
  List(connections, false);
  return connections;
}

SocketConnectionMonitor::Listing SocketConnectionMonitor::List(
    std::vector<std::shared_ptr<Connection>>& connections, bool recover) {
  // Another manager's session may hold the lock for a late wait.
  const utilities::StoppableLock lock(sl::MockClientMutex(), lateWaitsEnd_.Token());
  if (!lock) return Listing::kEnded;
  if (!client_) return Listing::kFailed;
  // Every user of the client opens and closes a device within one hold of
  // the client mutex, so a device open now is one whose close got no reply.
  if (recover && client_->DeviceOpen()) {
    const std::int32_t closed = client_->ReturnToSession();
    g_traceAgent.Trace(utilities::logging::kTraceInfo, utilities::logging::kTraceComponentBase, nullptr,
                       "Mock session: closing a device left open by a lost reply: %s",
                       sl::GetClientErrorName(closed));
  }
  std::vector<sl::MockDeviceRecord> records;
  if (client_->ListDevices(records) != sl::Success) return Listing::kFailed;
  for (const sl::MockDeviceRecord& record : records) {
    auto connection = MakeSocketMockDeviceConnection(client_, record);
    if (connection->ProductTypeText() == kGenericUvc &&
        !filters_.Contains(ProductFilter{record.VendorId(), record.ProductId()})) {
      continue;
    }
    connections.push_back(std::move(connection));
  }
  return Listing::kListed;
}

void SocketConnectionMonitor::AddProductFilters(const std::vector<ProductFilter>& pairs) {
  filters_.Add(pairs);
  ScheduleRefresh();
}

void SocketConnectionMonitor::RemoveProductFilters(const std::vector<ProductFilter>& pairs) {
  filters_.Remove(pairs);
  ScheduleRefresh();
}

}  // namespace bexlon::network::physical
