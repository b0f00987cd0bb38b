// Mock connections under concurrent use: facades of one file saving at
// once, the mock-file monitor walked while its directories, files and
// filter change, and a session monitor listing while agents exchange.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "KelmockSession.h"
#include "MockConnectionSupport.h"
#include "mock/channel/File.h"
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

}  // namespace
}  // namespace bexlon::testing
