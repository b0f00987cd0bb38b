// Resident memory of kelmock across 10,000 create-and-delete cycles of
// sessions and devices stays where it was after a warm-up.
#include <gtest/gtest.h>

#include <cstdio>

#include "KelmockProcess.h"
#include "RawRequests.h"

namespace {

using namespace bexlon::testing;

RawBytes Exchange(int fd, const RawBytes& request, std::size_t replySize) {
  if (!SendAll(fd, request)) return {};
  return ReadExactly(fd, replySize);
}

// One cycle: create and open a session, create two devices (product and
// document form), delete one, close and delete the session.
bool Cycle(int fd, const bexlon::platform::Guid& client) {
  const RawBytes created = Exchange(fd, ServerRequest(kManager, client, 1), 48);
  if (created.size() != 48) return false;
  const auto token = wire::GetGuid(&created[32]);
  if (Fields(Exchange(fd, ServerRequest(kManager, client, 3, token), 32)).result != 0) return false;
  const RawBytes device =
      Exchange(fd, FramedRequest(kManager, 2, client, 2, TextPayload("krn160\\1.2.3")), 48);
  if (device.size() != 48) return false;
  const std::string doc = R"({"type":"krn120","state":{"firmwareVersion":"2.0.0","speakerVolume":"7"}})";
  if (Exchange(fd, FramedRequest(kManager, 2, client, 4, RawBytes(doc.begin(), doc.end())), 48).size() != 48)
    return false;
  if (Fields(Exchange(fd, FramedRequest(kManager, 2, client, 5, RawBytes(device.begin() + 32, device.end())),
                      32))
          .result != 0)
    return false;
  if (Fields(Exchange(fd, FramedRequest(kManager, 2, client, 0), 32)).result != 0) return false;
  return Fields(Exchange(fd, ServerRequest(kManager, client, 2, token), 32)).result == 0;
}

TEST(KelmockMemory, TenThousandSessionAndDeviceCyclesLeaveResidentMemoryFlat) {
  // The unsanitized binary: a sanitizer's quarantine and shadow memory would
  // be measured instead of the server.
  KelmockProcess server({}, {}, KelmockBuild::kMeasured);
  ASSERT_TRUE(server.Running());
  const int fd = ConnectLoopback(server.port());
  const auto client = NewGuid();
  ASSERT_TRUE(SendAll(fd, InitRequest(kManager, client)));
  ASSERT_EQ(ReadExactly(fd, 36).size(), 36u);
  const long atStart = server.ResidentKb();
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(Cycle(fd, client)) << i;
  const long warm = server.ResidentKb();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(Cycle(fd, client)) << i;
  const long after = server.ResidentKb();
  std::printf(
      "kelmock VmRSS: start %ld kB, after 500 warm-up cycles %ld kB, after 10000 more cycles %ld kB\n",
      atStart, warm, after);
  EXPECT_LT(after - warm, 4 * 1024) << "resident memory grew by " << (after - warm) << " kB";
  close(fd);
}

}  // namespace
