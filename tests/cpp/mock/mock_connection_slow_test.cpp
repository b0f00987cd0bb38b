// Mock connections with their real waits: the mock-file monitor's 100 ms
// walk and 500 ms pause, a mock file's 5 s restart, and the session
// monitor's 2 s listing. Each test prints what it measured.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "KelmockSession.h"
#include "MockConnectionSupport.h"
#include "mock/channel/File.h"
#include "mock/connection/MockConnectionFacades.h"

namespace bexlon::testing {
namespace {

namespace physical = network::physical;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The cast cuts fractions off, so 499.9 ms counts as 499 and fails a lower bound of 500.
long Since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count());
}

TEST(MockConnectionTiming, AMockFileAppearsAndVanishesWithinTheWalkAndThePause) {
  TempDir dir;
  physical::FileConnectionMonitor monitor({}, {}, 10);
  EventRecorder events(monitor);
  bool found = false;
  monitor.AddMockDirectory(dir.path().wstring(), found);
  monitor.Start();
  // The walk of the still empty directory must be over first, so that the time measured belongs to
  // the new file alone.
  ASSERT_TRUE(monitor.WaitUntilIdleForTesting(std::chrono::seconds(5)));

  const auto created = Clock::now();
  WriteText(dir / "bar.json", R"({"type": "krn120"})");
  // Counts add up over the recorder's life: 1 is the addition, 2 the removal.
  ASSERT_TRUE(events.WaitForCount(1));
  const long appeared = Since(created);
  const auto deleted = Clock::now();
  fs::remove(dir / "bar.json");
  ASSERT_TRUE(events.WaitForCount(2));
  const long vanished = Since(deleted);
  std::printf("mock file appeared after %ld ms, vanished after %ld ms\n", appeared, vanished);
  // The pause alone sets the floor of 500 ms. A walk interval and a pause make 600 ms, so the
  // ceiling leaves about 900 ms for a slow machine.
  EXPECT_GE(appeared, 500);
  EXPECT_LE(appeared, 1500);
  EXPECT_GE(vanished, 500);
  EXPECT_LE(vanished, 1500);
}

TEST(MockConnectionTiming, AMockFileRestartLastsFiveSeconds) {
  TempDir dir;
  const fs::path path = dir / "bar.json";
  WriteText(path, R"({"type": "krn120", "buildType": "release"})");
  physical::FileConnectionMonitor monitor({}, {}, 10);
  EventRecorder events(monitor);
  bool found = false;
  monitor.AddMockDirectory(dir.path().wstring(), found);
  monitor.Start();
  ASSERT_TRUE(events.WaitForCount(1));
  protocol::connection::File facade(
      std::dynamic_pointer_cast<physical::FileConnection>(events.Connections()[0]));
  const auto start = Clock::now();
  // Reboot blocks until the restart is over, so it runs on its own thread while this one watches
  // for the removal. The 3 s limit below requires the removal to be reported while Reboot is still
  // running.
  std::thread restart(
      [&] { std::dynamic_pointer_cast<protocol::channel::File>(facade.channels_["config"])->Reboot(); });
  ASSERT_TRUE(events.WaitForCount(2, std::chrono::seconds(3)));
  const long gone = Since(start);
  restart.join();
  const long rebooted = Since(start);
  ASSERT_TRUE(events.WaitForCount(3, std::chrono::seconds(3)));
  const long back = Since(start);
  std::printf("restart: gone after %ld ms, file back after %ld ms, reported back after %ld ms\n", gone,
              rebooted, back);
  EXPECT_LE(gone, 1500);
  EXPECT_GE(rebooted, 5000);
  // The restart's 5000 ms and up to 600 ms for the walk and the pause make 5600 ms, which again
  // leaves about 900 ms to spare.
  EXPECT_LE(back, 6500);
}

TEST(MockConnectionTiming, SessionDevicesAreListedEveryTwoSeconds) {
  KelmockSession session;
  const auto id = session.CreateDevice("krn120");
  physical::SocketConnectionMonitor monitor({});
  EventRecorder events(monitor);
  std::ostringstream out;
  ASSERT_TRUE(monitor.OpenSession({"localhost", session.Port(), session.Token()}, out));
  const auto started = Clock::now();
  monitor.Start();
  ASSERT_TRUE(events.WaitForCount(1));
  const long first = Since(started);
  const auto deleted = Clock::now();
  EXPECT_EQ(session.Delete(id), 0);
  ASSERT_TRUE(events.WaitForCount(2));
  const long gone = Since(deleted);
  std::printf("session device listed after %ld ms, gone %ld ms after its deletion\n", first, gone);
  // The first listing comes a full interval after Start, hence the floor of 2000 ms. A deletion
  // can fall anywhere between two listings, so the time to its removal has only a ceiling.
  EXPECT_GE(first, 2000);
  EXPECT_LE(first, 2500);
  EXPECT_LE(gone, 2500);
}

}  // namespace
}  // namespace bexlon::testing
