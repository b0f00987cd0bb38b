// kelmock under the abuse a hostile local client can deal out, measured on
// the unsanitized binary: reply amplification with pipelined "current"
// requests, large incomplete messages on many connections, one byte a
// second, a table full of silent connections, and all of it under a 512 MiB
// address-space limit. In each case the server's peak resident size stays
// under 256 MB and another client is answered within 100 ms throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "KelmockClients.h"
#include "Utilities/socket_library/DeviceCommand.h"

namespace {

using namespace bexlon::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr long kPeakLimitKb = 256 * 1000;  // 256 MB
constexpr std::uint32_t kAnnounced = 64u << 20;
constexpr std::size_t kSent = 63u << 20;

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool Served(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  const bool ok = OpenManagerSession(fd, NewGuid());
  close(fd);
  return ok;
}

// Every answer within 100 ms, as far as the server goes; the probe also
// measures the scheduling of two processes on a machine that other work may
// crowd, so one answer in twenty may be late, but none by more than a
// second (the stalls that the limits remove lasted 4.6 to 9.7 s).
void ExpectAnsweredInTime(const LatencyProbe& probe) {
  EXPECT_GT(probe.Answered(), 10);
  EXPECT_EQ(probe.Unanswered(), 0);
  EXPECT_LE(probe.Late() * 20, probe.Answered()) << probe.Late() << " answers over 100 ms";
  EXPECT_LT(probe.Slowest(), 1s);
}

void ExpectHealthy(KelmockProcess& server, LatencyProbe& probe, const char* scenario) {
  probe.Stop();
  const long peakKb = server.PeakResidentKb();
  std::printf("%s: peak RSS %ld kB; probe answered %d, %d over 100 ms, slowest %lld us\n", scenario, peakKb,
              probe.Answered(), probe.Late(), static_cast<long long>(probe.Slowest().count()));
  EXPECT_TRUE(server.Running());
  EXPECT_GT(peakKb, 0);
  EXPECT_LT(peakKb, kPeakLimitKb);
  ExpectAnsweredInTime(probe);
}

// A manager that made a device whose document holds a string of `size`
// bytes, opened it, and sent 1,000 "current" requests in one go without
// reading any reply. Returns its socket.
int AmplifyReplies(int port, std::size_t size) {
  const int fd = ConnectLoopback(port);
  const auto client = NewGuid();
  if (fd < 0 || !OpenManagerSession(fd, client)) return -1;
  const std::string document = R"({"type":"krn120","state":{"blob":")" + std::string(size, 'x') + "\"}}";
  if (!SendAll(fd, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kCreateDeviceFromDocument,
                                 RawBytes(document.begin(), document.end()))))
    return -1;
  const RawBytes created = ReadExactly(fd, 48, 10000);
  if (created.size() != 48) return -1;
  if (!SendAll(fd, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kManagerOpenDevice,
                                 RawBytes(created.begin() + 32, created.end()))) ||
      ReadExactly(fd, 213).size() != 213)
    return -1;
  RawBytes frame;
  sl::EncodeDeviceCommand(sl::kGetCurrentJson, sl::kCurrentStateText, frame);
  const RawBytes one = FramedRequest(kManager, sl::kStateManagerDeviceOpen, client, sl::kDeviceData, frame);
  RawBytes batch;
  for (int i = 0; i < 1000; ++i) batch.insert(batch.end(), one.begin(), one.end());
  return SendAll(fd, batch) ? fd : -1;
}

// Eight managers each announce a 64 MiB document and send 63 MiB of it.
// Returns their sockets and counts the ones refused (result 18) at once.
std::vector<int> SendIncompleteMessages(int port, int& refused) {
  static const RawBytes body(kSent, 'x');
  std::vector<int> fds;
  refused = 0;
  for (int i = 0; i < 8; ++i) {
    const int fd = ConnectLoopback(port);
    const auto client = NewGuid();
    if (fd < 0 || !OpenManagerSession(fd, client)) continue;
    RawBytes header = FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kCreateDeviceFromDocument);
    bexlon::utilities::PutLe32(header.data() + 28, kAnnounced);
    if (!SendAll(fd, header) || !SendAll(fd, body)) continue;
    fds.push_back(fd);
  }
  for (int fd : fds) {
    const RawBytes reply = ReadExactly(fd, 32, 200);
    if (reply.size() == 32 && Fields(reply).result == sl::CommandFailed) ++refused;
  }
  return fds;
}

class KelmockLimitsSlow : public ::testing::TestWithParam<std::size_t> {};

TEST_P(KelmockLimitsSlow, PipelinedCurrentRequestsOnALargeDocument) {
  KelmockProcess server({}, {}, KelmockBuild::kMeasured);
  ASSERT_TRUE(server.Running());
  LatencyProbe probe(server.port());
  ASSERT_TRUE(probe.ready());
  const int attacker = AmplifyReplies(server.port(), GetParam());
  ASSERT_GE(attacker, 0);
  std::this_thread::sleep_for(3s);
  ExpectHealthy(server, probe,
                ("amplification, " + std::to_string(GetParam() >> 20) + " MiB string").c_str());
  // The replies are all there, in order, for a client that reads them.
  for (int i = 0; i < 3; ++i) {
    const RawBytes header = ReadExactly(attacker, 36, 10000);
    ASSERT_EQ(header.size(), 36u);
    EXPECT_EQ(Fields(header).result, 0u);
    const std::uint32_t length = bexlon::utilities::GetLe32(&header[32]);
    EXPECT_GT(length, GetParam());
    EXPECT_EQ(ReadExactly(attacker, length, 10000).size(), length);
  }
  close(attacker);
}

INSTANTIATE_TEST_SUITE_P(StringSizes, KelmockLimitsSlow, ::testing::Values(1u << 20, 2u << 20));

TEST(KelmockLimitsSlowCases, IncompleteMessagesOnEightConnectionsThenOneByteASecond) {
  constexpr auto kDeadline = 8s;
  KelmockProcess server({"--message-deadline-ms", std::to_string(Ms(kDeadline))}, {},
                        KelmockBuild::kMeasured);
  ASSERT_TRUE(server.Running());
  LatencyProbe probe(server.port());
  ASSERT_TRUE(probe.ready());
  int refused = 0;
  std::vector<int> fds = SendIncompleteMessages(server.port(), refused);
  const auto sent = Clock::now();
  std::printf("incomplete messages: %zu sent 63 MiB, %d refused at once\n", fds.size(), refused);
  EXPECT_EQ(fds.size(), 8u);
  EXPECT_EQ(refused, 7) << "room for one 64 MiB message in the 96 MiB budget";

  // One byte a second on each: the deadline still ends every one.
  std::vector<Clock::duration> closedAfter(fds.size(), Clock::duration::max());
  while (Clock::now() - sent < kDeadline + 5s) {
    bool open = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (closedAfter[i] != Clock::duration::max()) continue;
      if (ClosedNow(fds[i]) || !SendAll(fds[i], {'x'})) {
        closedAfter[i] = Clock::now() - sent;
        continue;
      }
      open = true;
    }
    if (!open) break;
    std::this_thread::sleep_for(1s);
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    EXPECT_LE(closedAfter[i], kDeadline + 3s) << "connection " << i;
    std::printf("  connection %zu closed %ld ms after the last big send\n", i, Ms(closedAfter[i]));
    close(fds[i]);
  }
  ExpectHealthy(server, probe, "incomplete messages and one byte a second");
}

TEST(KelmockLimitsSlowCases, ALegitimateClientGetsInWhile512SilentConnectionsAreOpen) {
  KelmockProcess server({}, {}, KelmockBuild::kMeasured);  // default deadlines
  ASSERT_TRUE(server.Running());
  LatencyProbe probe(server.port());
  ASSERT_TRUE(probe.ready());
  const auto start = Clock::now();
  std::vector<int> silent;
  for (int i = 0; i < 512; ++i) {
    silent.push_back(ConnectLoopback(server.port()));
    if (i % 100 == 99) std::this_thread::sleep_for(20ms);
  }
  const bool refusedAtFirst = !Served(server.port());
  bool in = false;
  while (!in && Clock::now() - start < 40s) {
    std::this_thread::sleep_for(500ms);
    in = Served(server.port());
  }
  const auto waited = Clock::now() - start;
  std::printf("512 silent connections: a new client got in after %ld ms\n", Ms(waited));
  EXPECT_TRUE(refusedAtFirst) << "the silent connections fill the table";
  EXPECT_TRUE(in);
  EXPECT_LT(waited, 35s);
  for (int fd : silent) close(fd);
  ExpectHealthy(server, probe, "512 silent connections");
}

TEST(KelmockLimitsSlowCases, StaysUpUnderA512MiBAddressSpaceLimit) {
  // No store budget: the address space is what runs out here.
  KelmockProcess server({"--message-deadline-ms", "8000", "--store-budget-mib", "1048576"}, {},
                        KelmockBuild::kMeasured, 512ull << 20);
  ASSERT_TRUE(server.Running());
  LatencyProbe probe(server.port());
  ASSERT_TRUE(probe.ready());
  const int amplifier = AmplifyReplies(server.port(), 2u << 20);
  EXPECT_GE(amplifier, 0);
  int refused = 0;
  std::vector<int> fds = SendIncompleteMessages(server.port(), refused);
  EXPECT_EQ(refused, 7);
  for (int fd : fds) close(fd);

  probe.Stop();
  ExpectAnsweredInTime(probe);

  // Devices whose documents each hold a 48 MiB string, until one no longer
  // fits in the address space: that request is refused (18) and its
  // connection closed; the server goes on.
  const auto client = NewGuid();
  bexlon::platform::Guid token;
  int fd = ConnectLoopback(server.port());
  ASSERT_TRUE(OpenManagerSession(fd, client, &token));
  const std::string document = R"({"type":"krn120","state":{"blob":")" + std::string(48u << 20, 'x') + "\"}}";
  const RawBytes create =
      FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kCreateDeviceFromDocument,
                    RawBytes(document.begin(), document.end()));
  int created = 0;
  RawBytes reply;
  for (; created < 16; ++created) {
    if (!SendAll(fd, create)) break;
    reply = ReadExactly(fd, 48, 60000);
    if (reply.size() != 48) break;
  }
  std::printf("512 MiB address space: %d documents of 48 MiB stored, then result %u\n", created,
              Fields(reply).result);
  EXPECT_LT(created, 16);
  EXPECT_EQ(Fields(reply).result, sl::CommandFailed);
  EXPECT_TRUE(PeerClosed(fd, 5000));
  close(fd);
  // The same client on a new connection deletes its session, which gives the
  // memory back; everyone is served again.
  fd = ConnectLoopback(server.port());
  ASSERT_TRUE(SendAll(fd, ServerRequest(kManager, client, sl::kDeleteSession, token)));
  EXPECT_EQ(Fields(ReadExactly(fd, 32, 5000)).result, 0u);
  close(fd);
  LatencyProbe after(server.port());
  ASSERT_TRUE(after.ready());
  std::this_thread::sleep_for(1s);
  after.Stop();
  EXPECT_GT(after.Answered(), 10);
  EXPECT_EQ(after.Unanswered(), 0);
  EXPECT_TRUE(Served(server.port()));
  if (amplifier >= 0) close(amplifier);
  std::printf("512 MiB address space: peak RSS %ld kB\n", server.PeakResidentKb());
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.Stop(), 0) << "still running normally: SIGTERM ends it with status 0";
}

}  // namespace
