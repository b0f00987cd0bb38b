// Mock connections under concurrent use: facades of one file saving at
// once, the mock-file monitor walked while its directories, files and
// filter change, a session monitor listing while agents exchange, and the
// end of one session's users while another session holds the client mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "FakeDeviceServer.h"
#include "KelmockSession.h"
#include "MockConnectionSupport.h"
#include "Utilities/socket_library/MockClientMutex.h"
#include "mock/channel/File.h"
#include "mock/channel/SockChannelFacade.h"
#include "mock/connection/MockConnectionFacades.h"
#include "network/transport/FileChannel.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

namespace physical = network::physical;
using std::chrono::milliseconds;

// Every name's events alternate, starting with an addition.
void ExpectAlternating(const std::vector<std::string>& events) {
  std::map<std::string, char> last;
  for (const std::string& event : events) {
    const std::string name = event.substr(1);
    const char previous = last.count(name) != 0 ? last[name] : '-';
    EXPECT_NE(previous, event[0]) << event;
    last[name] = event[0];
  }
}

TEST(MockFileFacadeConcurrency, FacadesOfOneFileNeverLoseASave) {
  TempDir dir;
  const fs::path path = dir / "bar.json";
  WriteText(path, R"({"type": "krn160", "state": {}})");
  auto channel = std::make_shared<network::transport::FileChannel>(path);
  constexpr int kWriters = 4;
  constexpr int kRounds = 30;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      protocol::channel::File facade(channel);
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(facade.Open());
        facade.SetInt32({"state", "k" + std::to_string(t)}, i);
        EXPECT_TRUE(facade.Close(true));
      }
    });
  }
  threads.emplace_back([&] {
    protocol::channel::File reader(channel);
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(reader.Open());  // never a half-written file
      reader.Close(false);
    }
  });
  for (auto& t : threads) t.join();
  const json saved = ReadJsonFile(path);
  for (int t = 0; t < kWriters; ++t) EXPECT_EQ(saved["state"]["k" + std::to_string(t)], kRounds - 1) << t;
}

TEST(FileConnectionMonitorConcurrency, DirectoriesFilesAndFiltersChangingWhileTheMonitorWalks) {
  TempDir one;
  TempDir two;
  WriteText(two / "cam.json",
            R"({"type": "generic-uvc", "friendlyName": "C", "state": {"vid": 5, "pid": 6}})");
  WriteText(two / "bar.json", R"({"type": "krn120"})");
  physical::FileConnectionMonitor monitor(
      {}, {}, 10, {milliseconds(1), milliseconds(2), milliseconds(0), milliseconds(1)});
  EventRecorder events(monitor);
  bool found = false;
  monitor.AddMockDirectory(one.path().wstring(), found);
  monitor.Start();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      const fs::path file = one / ("f" + std::to_string(i % 4) + ".json");
      if (fs::exists(file)) {
        fs::remove(file);
      } else {
        WriteText(file, R"({"type": "krn160"})");
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      bool added = false;
      monitor.AddMockDirectory(two.path().wstring(), added);
      monitor.RemoveMockDirectory(two.path().wstring());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      monitor.AddProductFilter({5, 6});
      monitor.RemoveProductFilter({5, 6});
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      monitor.EnumerateConnections();
      monitor.GetGenericUvcProducts();
    }
  });
  for (std::size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(monitor.WaitUntilIdleForTesting(std::chrono::seconds(5)));
  ExpectAlternating(events.Events());
}

TEST(SocketConnectionMonitorConcurrency, ListingsFilterChangesAndExchangesShareTheClient) {
  KelmockSession session;
  using Guid = utilities::socket_library::Guid;
  const Guid bar = session.CreateDevice("krn160");
  const Guid pod = session.CreateDevice("krn160");
  session.CreateDocumentDevice({{"type", "generic-uvc"}, {"state", {{"vid", "5"}, {"pid", "6"}}}});
  physical::SocketConnectionMonitor monitor({}, {milliseconds(2), {}});
  EventRecorder events(monitor);
  std::ostringstream out;
  ASSERT_TRUE(monitor.OpenSession({"localhost", session.Port(), session.Token()}, out));
  monitor.ScheduleRefresh();
  std::shared_ptr<physical::SocketMockDeviceConnection> connections[2];
  for (const auto& c : events.Connections()) {
    auto socket = std::dynamic_pointer_cast<physical::SocketMockDeviceConnection>(c);
    if (socket->deviceId() == utilities::socket_library::GuidToString(bar)) connections[0] = socket;
    if (socket->deviceId() == utilities::socket_library::GuidToString(pod)) connections[1] = socket;
  }
  ASSERT_TRUE(connections[0] && connections[1]);
  monitor.Start();

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      monitor.AddProductFilter({5, 6});
      monitor.RemoveProductFilter({5, 6});
    }
  });
  const std::int32_t products[2] = {device::ProductType::KRN160, device::ProductType::KRN160};
  for (int d = 0; d < 2; ++d) {
    threads.emplace_back([&, d] {
      protocol::connection::SockConnectionFacade facade(connections[d]);
      AgentOver agent(products[d], 1, 1, 3, facade.channels_["config"]);
      for (int i = 0; i < 10; ++i) {
        const auto written = agent.Invoke("microphone_gain", {i});
        ASSERT_TRUE(written);
        EXPECT_EQ(written->statusCode, 200) << written->message;
      }
    });
  }
  for (auto& t : threads) t.join();
  monitor.Stop();
  const std::vector<std::string> all = events.Events();
  ExpectAlternating(all);
  EXPECT_EQ(std::count(all.begin(), all.end(), "+" + utilities::socket_library::GuidToString(bar)), 1);
}

// Session A's exchange waits for a late reply (its server stalled) and holds
// the process-wide client mutex meanwhile; session B's users (another
// device manager's: a device's set, a session check, a listing on its
// caller's thread) wait for that mutex. B's end ends their waits at once,
// and they send nothing, while A's late wait goes on: an end never waits
// for another manager's session.
TEST(SocketConnectionMonitorConcurrency, AnEndEndsItsUsersWaitsForTheClientHeldByAnotherSession) {
  namespace sl = utilities::socket_library;
  using std::chrono::seconds;
  // B: a session of a real server, whose monitor follows B's end.
  KelmockSession session;
  const sl::Guid bar = session.CreateDevice("krn160");
  auto monitorB = std::make_unique<physical::SocketConnectionMonitor>(
      std::vector<physical::ProductFilter>{}, physical::SessionMonitorTiming{std::chrono::hours(1), {}});
  utilities::StopSource endB;
  monitorB->EndLateWaitsWith(endB.Token());
  auto events = std::make_unique<EventRecorder>(*monitorB);
  std::ostringstream out;
  ASSERT_TRUE(monitorB->OpenSession({"localhost", session.Port(), session.Token()}, out));
  monitorB->ScheduleRefresh();
  ASSERT_EQ(events->Events(), std::vector<std::string>{"+" + sl::GuidToString(bar)});
  auto connection = std::dynamic_pointer_cast<physical::SocketMockDeviceConnection>(events->Connections()[0]);
  protocol::connection::SockConnectionFacade facadeB(connection);
  AgentOver agentB(device::ProductType::KRN160, 1, 1, 3, facadeB.channels_["config"]);
  ASSERT_EQ(agentB.Invoke("microphone_gain", {7})->statusCode, 200);

  // A: a device exchange whose reply never comes, with a late wait far
  // longer than the test waits for anything.
  FakeDeviceServer stalled([](const RawFrame&) { return RawFrame{}; });
  stalled.SetSilent([](const RawFrame&) { return true; });
  const auto clientA = stalled.Client();
  sl::TcpMockClient::Timeouts waits;
  waits.replyWaitMs = 5000;
  waits.deviceDataWaitMs = 100;
  waits.lateReplyWaitMs = 60000;
  clientA->SetTimeoutsForTesting(waits);
  protocol::channel::SockChannelFacade facadeA(
      std::make_shared<network::transport::SocketChannel>(clientA, FakeDeviceServer::DeviceId()));
  auto exchangeA = std::async(std::launch::async, [&] {
    protocol::channel::FacadeLock lock(facadeA);
    EXPECT_TRUE(facadeA.Open());
    EXPECT_THROW(facadeA.GetInt32({"state", "speakerVolume"}), std::exception);
  });
  ASSERT_TRUE(Eventually([&] { return !stalled.Frames().empty(); }, seconds(30)));

  // B's users wait for the mutex A holds; B's end comes.
  auto set = std::async(std::launch::async, [&] { return agentB.Invoke("microphone_gain", {12}); });
  auto check = std::async(std::launch::async, [&] { return monitorB->HasSession(); });
  auto listing = std::async(std::launch::async, [&] { monitorB->ScheduleRefresh(); });
  ASSERT_TRUE(Eventually([] { return sl::MockClientMutex().WaitersForTesting() == 3; }, seconds(30)));
  endB.RequestStop();
  // At once; A's late wait, which would free them otherwise, lasts 60 s.
  ASSERT_EQ(set.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_EQ(check.wait_for(seconds(30)), std::future_status::ready);
  ASSERT_EQ(listing.wait_for(seconds(30)), std::future_status::ready);
  const auto setResponse = set.get();
  ASSERT_TRUE(setResponse);
  EXPECT_NE(setResponse->statusCode, 200);
  EXPECT_FALSE(check.get());
  // A listing cut short tells nothing: the device is not reported gone.
  EXPECT_EQ(events->Events(), std::vector<std::string>{"+" + sl::GuidToString(bar)});
  // A later exchange of B does not wait either, nor does B's monitor's end.
  auto later = std::async(std::launch::async, [&] { return agentB.Invoke("microphone_gain", {13}); });
  ASSERT_EQ(later.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_NE(later.get()->statusCode, 200);
  events.reset();
  auto monitorEnd = std::async(std::launch::async, [&] { monitorB.reset(); });
  ASSERT_EQ(monitorEnd.wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(exchangeA.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "A's late wait went on";
  // Nothing of B's was sent: the server keeps the value set before.
  EXPECT_EQ(mock::JsonGetInt32({"state", "microphoneGain"}, session.Document(bar)), 7);

  clientA->EndLateWaits();
  ASSERT_EQ(exchangeA.wait_for(seconds(30)), std::future_status::ready);
  exchangeA.get();
}

}  // namespace
}  // namespace bexlon::testing
