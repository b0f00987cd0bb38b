// The real kelmock binary with short deadlines: connections that never
// complete a request, or trickle one, lose their place; a full connection
// table frees up; clients between requests keep theirs.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "KelmockClients.h"

namespace {

using namespace bexlon::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A fresh manager on a fresh connection lists sessions; false when refused.
bool Served(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  const auto client = NewGuid();
  const bool ok = SendAll(fd, InitRequest(kManager, client)) && ReadExactly(fd, 36, 1000).size() == 36 &&
                  SendAll(fd, ServerRequest(kManager, client, sl::kListSessions)) &&
                  Fields(ReadExactly(fd, 36, 1000)).result == 0;
  close(fd);
  return ok;
}

TEST(KelmockDeadlines, SilentConnectionsThatFillTheTableAreClosedAndNewClientsGetIn) {
  constexpr int kTable = 512;  // kelmock's connection limit
  constexpr int kSilent = 600;
  // A deadline long enough for the connections to be made, counted and
  // tried against a full table before it ends, also on a busy machine.
  KelmockProcess server({"--first-request-deadline-ms", "8000"});
  ASSERT_TRUE(server.Running());
  const int idle = ConnectLoopback(server.port());
  ASSERT_TRUE(OpenManagerSession(idle, NewGuid()));

  // In batches, so that none waits in the listen queue past the others.
  const auto start = Clock::now();
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    silent.push_back(ConnectLoopback(server.port()));
    ASSERT_GE(silent.back(), 0);
    if (i % 100 == 99) std::this_thread::sleep_for(20ms);
  }
  // The table takes 511 of them; the others are hung up on at once.
  int surplus = 0;
  while (Clock::now() - start < 6s) {
    surplus = 0;
    for (int fd : silent) surplus += ClosedNow(fd) ? 1 : 0;
    if (surplus == kSilent - (kTable - 1)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(surplus, kSilent - (kTable - 1));
  EXPECT_FALSE(Served(server.port())) << "the table is full";

  bool servedAgain = false;
  while (!servedAgain && Clock::now() - start < 40s) {
    std::this_thread::sleep_for(100ms);
    servedAgain = Served(server.port());
  }
  EXPECT_TRUE(servedAgain);
  EXPECT_GE(Clock::now() - start, 7900ms);
  int closed = 0;
  for (int fd : silent) {
    if (PeerClosed(fd, 1000)) ++closed;
    close(fd);
  }
  EXPECT_EQ(closed, kSilent);
  // The connection that completed requests is kept, however long it idles.
  EXPECT_FALSE(ClosedNow(idle));
  EXPECT_TRUE(SendAll(idle, InitRequest(kManager, NewGuid())));
  EXPECT_EQ(ReadExactly(idle, 36).size(), 36u);
  close(idle);
}

TEST(KelmockDeadlines, ATrickledRequestIsCutOffAtTheMessageDeadline) {
  KelmockProcess server({"--message-deadline-ms", "600"});
  ASSERT_TRUE(server.Running());
  LatencyProbe probe(server.port());
  ASSERT_TRUE(probe.ready());
  const int fd = ConnectLoopback(server.port());
  const auto client = NewGuid();
  ASSERT_TRUE(SendAll(fd, InitRequest(kManager, client)));
  ASSERT_EQ(ReadExactly(fd, 36).size(), 36u);

  // One byte every 50 ms: the 44 bytes would take 2.2 s.
  const RawBytes request = ServerRequest(kManager, client, sl::kListSessions);
  const auto first = Clock::now();
  bool cut = false;
  for (std::size_t i = 0; i < request.size() && !cut; ++i) {
    if (!SendAll(fd, {request[i]})) break;
    cut = PeerClosed(fd, 50);
  }
  const auto after = Clock::now() - first;
  close(fd);
  EXPECT_TRUE(cut) << "the request was neither answered nor cut off";
  EXPECT_GE(after, 550ms);
  EXPECT_LT(after, 5000ms);  // at this deadline, with room for a busy machine
  // The other client is answered meanwhile (its first answer may come late
  // on a busy machine).
  const auto until = Clock::now() + 30s;
  while (probe.Answered() == 0 && probe.Unanswered() == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  probe.Stop();
  EXPECT_EQ(probe.Unanswered(), 0);
  EXPECT_GT(probe.Answered(), 0);
}

}  // namespace
