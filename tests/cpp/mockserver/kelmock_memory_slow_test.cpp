// Resident memory of kelmock across 10,000 create-and-delete cycles of
// sessions and devices stays where it was after a warm-up; a client that
// stores large documents and values is held to the store budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "KelmockClients.h"
#include "KelmockProcess.h"
#include "RawRequests.h"
#include "Utilities/socket_library/DeviceCommand.h"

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

// Creates devices whose documents each hold a 16 MiB string until one is
// refused or `most` are made; the reply that ended it in `last`.
int CreateLargeDocuments(int fd, const bexlon::platform::Guid& client, int most, RawBytes& last) {
  const std::string document = R"({"type":"krn120","state":{"blob":")" + std::string(16u << 20, 'x') + "\"}}";
  const RawBytes create =
      FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kCreateDeviceFromDocument,
                    RawBytes(document.begin(), document.end()));
  int created = 0;
  for (; created < most; ++created) {
    last = SendAll(fd, create) ? ReadExactly(fd, 48, 30000) : RawBytes{};
    if (last.size() != 48) break;
  }
  return created;
}

TEST(KelmockMemory, AClientStoringLargeDocumentsIsHeldToTheStoreBudget) {
  constexpr long kUnboundedDocuments = 24;  // 384 MiB of strings, beyond the budget
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool bounded;
  };
  const Case cases[] = {
      {"store budget 256 MiB (the default)", {}, true},
      {"no store budget", {"--store-budget-mib", "1048576"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KelmockProcess server(c.args, {}, KelmockBuild::kMeasured);
    ASSERT_TRUE(server.Running());
    const int fd = ConnectLoopback(server.port());
    const auto client = NewGuid();
    bexlon::platform::Guid token;
    ASSERT_TRUE(OpenManagerSession(fd, client, &token));
    RawBytes last;
    const int created = CreateLargeDocuments(fd, client, kUnboundedDocuments, last);
    const long peakKb = server.PeakResidentKb();
    std::printf("%s: %d documents of 16 MiB stored, peak RSS %ld kB\n", c.name, created, peakKb);
    if (!c.bounded) {
      EXPECT_EQ(created, kUnboundedDocuments);
      EXPECT_GT(peakKb, 384L * 1024) << "the load goes beyond the budget when nothing holds it";
      close(fd);
      continue;
    }
    ASSERT_EQ(last.size(), 32u);
    EXPECT_EQ(Fields(last).result, sl::CommandFailed);
    EXPECT_GE(created, 12);
    EXPECT_LE(created, 16);
    EXPECT_LT(peakKb, 400L * 1000);

    // Values of 1 MiB written under ever new keys of one device of a new
    // session: refused once the store is full, the connection going on.
    ASSERT_TRUE(SendAll(fd, ServerRequest(kManager, client, sl::kDeleteSession, token)));
    ASSERT_EQ(Fields(ReadExactly(fd, 32)).result, 0u);
    ASSERT_TRUE(OpenManagerSession(fd, client, &token));
    ASSERT_TRUE(SendAll(fd, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kCreateDevice,
                                          TextPayload("krn160"))));
    const RawBytes device = ReadExactly(fd, 48);
    ASSERT_EQ(device.size(), 48u);
    ASSERT_TRUE(SendAll(fd, FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kManagerOpenDevice,
                                          RawBytes(device.begin() + 32, device.end()))));
    ASSERT_EQ(ReadExactly(fd, 213).size(), 213u);
    const RawBytes value(1u << 20, 'v');
    int written = 0;
    RawBytes reply;
    for (; written < 400; ++written) {
      RawBytes frame;
      sl::EncodeResourceCommand(sl::kSetString, "state\\v" + std::to_string(written), value, frame);
      if (!SendAll(fd, FramedRequest(kManager, sl::kStateManagerDeviceOpen, client, sl::kDeviceData, frame)))
        break;
      reply = ReadExactly(fd, 32);
      if (Fields(reply).result != 0) break;
      ASSERT_EQ(ReadExactly(fd, 6).size(), 6u);
    }
    const long valuesPeakKb = server.PeakResidentKb();
    std::printf("%s: %d values of 1 MiB stored, peak RSS %ld kB\n", c.name, written, valuesPeakKb);
    EXPECT_EQ(Fields(reply).result, sl::CommandFailed);
    EXPECT_GE(written, 200);
    EXPECT_LT(written, 256);
    EXPECT_LT(valuesPeakKb, 400L * 1000);

    // Deleting the session gives the room back.
    ASSERT_TRUE(SendAll(fd, ServerRequest(kManager, client, sl::kDeleteSession, token)));
    ASSERT_EQ(Fields(ReadExactly(fd, 32)).result, 0u);
    ASSERT_TRUE(OpenManagerSession(fd, client, &token));
    EXPECT_EQ(CreateLargeDocuments(fd, client, 2, last), 2);
    close(fd);
    EXPECT_EQ(server.Stop(), 0);
  }
}

TEST(KelmockMemory, TheStoreBudgetMatchesResidentMemoryForProductDevices) {
  // The largest product form, 256 to a session, until the budget refuses
  // one: the estimate behind the budget is close to what the server holds.
  KelmockProcess server({}, {}, KelmockBuild::kMeasured);
  ASSERT_TRUE(server.Running());
  const int fd = ConnectLoopback(server.port());
  const auto client = NewGuid();
  int created = 0;
  RawBytes reply;
  for (bool full = false; !full && created < 4096;) {
    ASSERT_TRUE(OpenManagerSession(fd, client));
    const RawBytes create = FramedRequest(kManager, sl::kStateSessionOpen, client, sl::kCreateDevice,
                                          TextPayload("ZEP_SystemHub-4-2"));
    for (int i = 0; i < 256; ++i) {
      ASSERT_TRUE(SendAll(fd, create));
      reply = ReadExactly(fd, 32);
      full = Fields(reply).result != 0;
      if (full) break;
      ASSERT_EQ(ReadExactly(fd, 16).size(), 16u);
      ++created;
    }
  }
  const long residentKb = server.ResidentKb();
  std::printf("store budget 256 MiB: %d hub devices stored, then result %u; VmRSS %ld kB\n", created,
              Fields(reply).result, residentKb);
  EXPECT_EQ(Fields(reply).result, sl::CommandFailed);
  EXPECT_LT(created, 4096);
  EXPECT_GT(residentKb, 200L * 1000) << "the estimate is far above what the devices take";
  EXPECT_LT(residentKb, 320L * 1000) << "the devices take far more than the estimate";
  close(fd);
}

}  // namespace
