// A session of the real kelmock server seen as connections: opening the
// session, devices that appear and vanish, writes through the mock-server
// facade read back from the server, the client mutex after failures, and
// the same answers from a file mock and a server mock of one document.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "KelmockSession.h"
#include "MockConnectionSupport.h"
#include "Utilities/socket_library/MockClientMutex.h"
#include "mock/DefaultStatus.h"
#include "mock/DynamicProperties.h"
#include "mock/channel/File.h"
#include "mock/channel/SockChannelFacade.h"
#include "mock/connection/MockConnectionFacades.h"
#include "network/transport/FileChannel.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

namespace physical = network::physical;
namespace sl = utilities::socket_library;
using physical::SocketConnectionMonitor;
using std::chrono::milliseconds;

// The client mutex can be taken (a running monitor holds it only briefly).
bool ClientMutexFree() {
  bool free = false;
  std::thread([&] {
    std::unique_lock<utilities::StoppableMutex> lock(sl::MockClientMutex(), std::defer_lock);
    free = Eventually([&] { return lock.try_lock(); }, std::chrono::seconds(2));
  }).join();
  return free;
}

std::unique_ptr<SocketConnectionMonitor> MakeMonitor(milliseconds poll = milliseconds(20)) {
  return std::make_unique<SocketConnectionMonitor>(std::vector<physical::ProductFilter>{},
                                                   SocketConnectionMonitor::Timing{poll, {}});
}

std::string Id(const sl::Guid& id) { return sl::GuidToString(id); }

// The connection of device `id` among the events' connections.
std::shared_ptr<physical::SocketMockDeviceConnection> ConnectionOf(EventRecorder& events,
                                                                   const sl::Guid& id) {
  for (const auto& c : events.Connections()) {
    auto socket = std::dynamic_pointer_cast<physical::SocketMockDeviceConnection>(c);
    if (socket && socket->deviceId() == Id(id)) return socket;
  }
  return nullptr;
}

TEST(SocketConnectionMonitorSession, OpeningASessionReportsItsStepsWithoutTheToken) {
  KelmockSession session;
  auto monitor = MakeMonitor();
  {
    std::ostringstream out;
    EXPECT_FALSE(
        monitor->OpenSession({"localhost", std::to_string(FreeLoopbackPort()), session.Token()}, out));
    EXPECT_EQ(out.str().find("Connection"), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("Session"), std::string::npos) << out.str();
  }
  {
    std::ostringstream out;
    EXPECT_FALSE(monitor->OpenSession({"localhost", session.Port(), "not-a-guid"}, out));
    const std::string text = out.str();
    const auto started = text.find("Connection to server started and initialized.\n");
    ASSERT_NE(started, std::string::npos) << text;
    EXPECT_NE(text.find("Invalid session token.\n", started), std::string::npos) << text;
  }
  {
    std::ostringstream out;
    EXPECT_FALSE(
        monitor->OpenSession({"localhost", session.Port(), "{00000000-0000-0000-0000-000000000001}"}, out));
    EXPECT_NE(out.str().find("Open session failed. Error: "), std::string::npos) << out.str();
    EXPECT_FALSE(monitor->HasSession());
  }
  std::ostringstream out;
  ASSERT_TRUE(monitor->OpenSession({"localhost", session.Port(), session.Token()}, out));
  const std::string token = session.Token();
  const std::string shortened = "{" + token.substr(1, 4) + "..." + token.substr(token.size() - 5, 4) + "}";
  EXPECT_NE(out.str().find("Session opened - token: \n\t" + shortened + "\n"), std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find(token.substr(1, 8)), std::string::npos) << out.str();
  EXPECT_TRUE(monitor->HasSession());

  // A failed second opening keeps the session it had.
  std::ostringstream again;
  EXPECT_FALSE(monitor->OpenSession({"localhost", session.Port(), "bad"}, again));
  EXPECT_TRUE(monitor->HasSession());
}

// The pauses before each listing: the poll period first, then, after each
// failed listing (there is no session here), the retry pause, doubled for
// each further failure and never above the poll period, with the monitor's
// own periods and with a retry pause whose doubling passes the poll period.
TEST(SocketConnectionMonitorSession, AFailedListingIsRetriedSoonerThenLessOftenUpToThePollPeriod) {
  // Only the periods vary; each case's timing gets its recording wait below.
  struct Case {
    const char* what;
    milliseconds poll, retry;
    std::vector<int> expectedMs;
  };
  const SocketConnectionMonitor::Timing own;
  const std::vector<Case> cases = {
      {"the monitor's own", own.poll, own.retry, {2000, 250, 500, 1000, 2000, 2000, 2000, 2000, 2000, 2000}},
      {"a doubling past the poll period",
       milliseconds(1000),
       milliseconds(300),
       {1000, 300, 600, 1000, 1000, 1000, 1000, 1000, 1000, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> pausesMs;
    std::promise<void> recorded;
    SocketConnectionMonitor::Timing timing;
    timing.poll = c.poll;
    timing.retry = c.retry;
    timing.wait = [&](milliseconds pause) {
      pausesMs.push_back(static_cast<int>(pause.count()));
      if (pausesMs.size() < c.expectedMs.size()) return false;
      recorded.set_value();
      return true;
    };
    SocketConnectionMonitor monitor({}, timing);
    auto done = recorded.get_future();
    monitor.Start();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(pausesMs, c.expectedMs);
  }
}

TEST(SocketConnectionMonitorDevices, DevicesAppearOnceAndVanishOnce) {
  KelmockSession session;
  const sl::Guid bar = session.CreateDevice("krn120");
  const sl::Guid camera = session.CreateDocumentDevice(
      {{"type", "generic-uvc"}, {"buildType", "release"}, {"state", {{"vid", "1234"}, {"pid", "16"}}}});
  const sl::Guid hub = session.CreateDevice("ZEP_SystemHub-2-1");
  auto monitor = MakeMonitor();
  EventRecorder events(*monitor);
  std::ostringstream out;
  ASSERT_TRUE(monitor->OpenSession({"localhost", session.Port(), session.Token()}, out));
  monitor->Start();
  ASSERT_TRUE(events.WaitForCount(2));
  std::this_thread::sleep_for(milliseconds(100));  // several more listings
  std::vector<std::string> seen = events.Events();
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> expected = {"+" + Id(bar), "+" + Id(hub)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);

  const auto barConnection = ConnectionOf(events, bar);
  ASSERT_TRUE(barConnection);
  EXPECT_EQ(protocol::connection::SockConnectionFacade(barConnection).GetProductType(), 0);
  EXPECT_EQ(protocol::connection::SockConnectionFacade(ConnectionOf(events, hub)).GetProductType(), 5);
  EXPECT_EQ(protocol::connection::SockConnectionFacade(ConnectionOf(events, hub)).GetBuildType(), 1);

  // A generic camera is managed only when its vendor and its product are
  // those of one filter.
  events.Clear();
  monitor->AddProductFilter({1234, 17});
  monitor->AddProductFilter({1235, 16});
  std::this_thread::sleep_for(milliseconds(100));  // several more listings
  EXPECT_TRUE(events.Events().empty());
  monitor->RemoveProductFilter({1234, 17});
  monitor->RemoveProductFilter({1235, 16});

  // A managed camera is reported at once by the filter change.
  monitor->AddProductFilter({1234, 16});
  EXPECT_EQ(events.Events(), std::vector<std::string>{"+" + Id(camera)});

  events.Clear();
  EXPECT_EQ(session.Delete(bar), 0);
  EXPECT_EQ(session.Unplug(camera), 0);
  ASSERT_TRUE(events.WaitForCount(2));
  std::this_thread::sleep_for(milliseconds(100));
  seen = events.Events();
  std::sort(seen.begin(), seen.end());
  expected = {"-" + Id(bar), "-" + Id(camera)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(ClientMutexFree());
}

TEST(SocketConnectionMonitorDevices, WritesThroughTheFacadeReachTheServerAndFailuresFreeTheClient) {
  KelmockSession session;
  const sl::Guid bar = session.CreateDevice("krn160", "1.2.3");
  const sl::Guid doomed = session.CreateDevice("krn160");
  auto monitor = MakeMonitor();
  EventRecorder events(*monitor);
  std::ostringstream out;
  ASSERT_TRUE(monitor->OpenSession({"localhost", session.Port(), session.Token()}, out));
  monitor->ScheduleRefresh();
  ASSERT_EQ(events.Events().size(), 2u);
  monitor->Start();

  protocol::connection::SockConnectionFacade barFacade(ConnectionOf(events, bar));
  protocol::connection::SockConnectionFacade doomedFacade(ConnectionOf(events, doomed));
  AgentOver barAgent(device::ProductType::KRN160, 1, 1, 3, barFacade.channels_["config"]);
  AgentOver doomedAgent(device::ProductType::KRN160, 1, 1, 3, doomedFacade.channels_["config"]);

  const auto written = barAgent.Invoke("microphone_gain", {12});
  ASSERT_TRUE(written);
  EXPECT_EQ(written->statusCode, 200) << written->message;
  EXPECT_EQ(mock::JsonGetInt32({"state", "microphoneGain"}, session.Document(bar)), 12);

  // The other device fails mid-road: its exchanges fail, and the next
  // exchange of any device still gets the client.
  EXPECT_EQ(session.Delete(doomed), 0);
  for (const char* name : {"microphone_gain", "microphone_mute"}) {
    const auto failed = doomedAgent.Invoke(name);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->statusCode, 200) << name;
    EXPECT_TRUE(ClientMutexFree());
    const auto read = barAgent.Invoke("microphone_gain");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->statusCode, 200) << read->message;
    EXPECT_EQ(read->numberValue, 12);
  }

  // A restart takes the device off the list for the server's reboot time.
  events.Clear();
  auto config =
      std::dynamic_pointer_cast<protocol::channel::SockChannelFacade>(barFacade.channels_["config"]);
  {
    protocol::channel::FacadeLock lock(*config);
    config->Reboot();
  }
  // Gone at a listing, back at a later one (the deleted device leaves too).
  const auto position = [&](const std::string& event) {
    const auto list = events.Events();
    return std::find(list.begin(), list.end(), event) - list.begin();
  };
  ASSERT_TRUE(
      Eventually([&] { return position("+" + Id(bar)) < static_cast<long>(events.Events().size()); }));
  EXPECT_LT(position("-" + Id(bar)), position("+" + Id(bar)));
  const std::vector<std::string> all = events.Events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "-" + Id(bar)), 1);
  EXPECT_TRUE(ClientMutexFree());
}

// Every readable property of a product, read through a file mock and a
// server mock of the same document, gives the same response.
TEST(SocketConnectionMonitorDevices, AFileMockAndAServerMockOfOneDocumentAnswerAlike) {
  struct Product {
    std::int32_t code;
    const char* type;
  };
  // Values that depend on the moment of the read.
  const std::set<std::string> timeDependent = {"real_time_clock", "time", "up_time", "up_time_chip1"};
  KelmockSession session;
  TempDir dir;
  std::ostringstream out;
  auto monitor = MakeMonitor(milliseconds(60000));
  ASSERT_TRUE(monitor->OpenSession({"localhost", session.Port(), session.Token()}, out));
  for (const Product& product :
       {Product{device::ProductType::KRN160, "krn160"}, Product{device::ProductType::KRN120, "krn120"},
        Product{device::ProductType::KRN150, "krn150"}}) {
    SCOPED_TRACE(product.type);
    json identity = {{"type", product.type},
                     {"buildType", "release"},
                     {"serialNumber", "MK000CROSS00001"},
                     {"boxAddress", "AA0000000001"},
                     {"state", {{"firmwareVersion", "2.1.0"}}}};
    json document;
    ASSERT_TRUE(mock::BuildDefaultStatusForMockFile(identity, document));
    const fs::path path = dir / (std::string(product.type) + ".json");
    WriteText(path, document.dump(2));
    const sl::Guid id = session.CreateDocumentDevice(document);

    EventRecorder events(*monitor);
    monitor->ScheduleRefresh();
    const auto connection = ConnectionOf(events, id);
    ASSERT_TRUE(connection);
    protocol::connection::SockConnectionFacade server(connection);
    AgentOver viaServer(product.code, 0, 2, 1, server.channels_["config"]);
    AgentOver viaFile(
        product.code, 0, 2, 1,
        std::make_shared<protocol::channel::File>(std::make_shared<network::transport::FileChannel>(path)));

    const mock::sim::CommandIdentifiers commands(device::firmware::Firmware{product.code, 2, 1, 0, 0});
    int compared = 0;
    for (const auto& descriptor : commands.Descriptors()) {
      const std::string& name = descriptor.name;
      if (!descriptor.readable || timeDependent.count(name) != 0 ||
          mock::IsDynamicProperty(mock::SnakeToCamelCase(name), document)) {
        continue;
      }
      const auto fromFile = viaFile.Invoke(name);
      const auto fromServer = viaServer.Invoke(name);
      ASSERT_TRUE(fromFile && fromServer) << name;
      EXPECT_EQ(fromServer->statusName, fromFile->statusName) << name;
      EXPECT_EQ(fromServer->payload, fromFile->payload) << name;
      EXPECT_EQ(fromServer->payloadKind, fromFile->payloadKind) << name;
      EXPECT_EQ(fromServer->numberValue, fromFile->numberValue) << name;
      EXPECT_EQ(fromServer->stringValue, fromFile->stringValue) << name;
      ++compared;
    }
    EXPECT_GT(compared, 5);
  }
}

}  // namespace
}  // namespace bexlon::testing
