// The connection facades of mock files and mock-server devices: their
// channel facades, the product type, build type and default-audio answers
// they give from the file or the device record, and whether a mock file
// reads whole.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "../platform/FileReads.h"
#include "MockConnectionSupport.h"
#include "mock/channel/SockChannelFacade.h"
#include "mock/connection/MockConnectionFacades.h"
#include "network/transport/FileChannel.h"
#include "network/transport/SocketChannel.h"

namespace bexlon::testing {
namespace {

namespace physical = network::physical;
namespace connection = protocol::connection;
using Record = utilities::socket_library::MockDeviceRecord;

// Keys come out in the map's own iteration order and the tests compare whole vectors, so a missing
// key, an extra one or a changed order fails.
std::vector<std::string> Keys(const connection::ChannelMap& map) {
  std::vector<std::string> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

// A record with raw texts at the type and build-type offsets.
Record MakeRecord(const std::string& type, const std::string& build, std::uint8_t seed = 1) {
  Record record;
  // The first 16 bytes are the id, each one different so that a swapped byte shows: seed 1 gives
  // 0x10 to 0x1f.
  for (int i = 0; i < 16; ++i) record.bytes[i] = static_cast<std::uint8_t>(seed * 16 + i);
  // The type field is bytes 17 to 48 and the build field 49 to 80, so they touch. A longer text is
  // cut at 32 bytes, and one that fills its field leaves no terminator before the next.
  std::memcpy(record.bytes.data() + 17, type.data(), std::min<std::size_t>(type.size(), 32));
  std::memcpy(record.bytes.data() + 49, build.data(), std::min<std::size_t>(build.size(), 32));
  return record;
}

TEST(MockConnectionFacades, FileMocksHaveFourFacadesAndServerMocksFiveOverTheOneChannel) {
  TempDir dir;
  WriteText(dir / "a.json", "{}");
  auto fileConnection = std::make_shared<physical::FileConnection>((dir / "a.json").wstring());
  EXPECT_EQ(fileConnection->type_, 2);
  EXPECT_EQ(fileConnection->name_, (dir / "a.json").wstring());
  connection::File file(fileConnection);
  EXPECT_EQ(Keys(file.GetChannels()),
            (std::vector<std::string>{"config", "fw-file", "fw-load", "fw-version"}));

  // A null client is enough, since the test looks only at the record, the names and the facade
  // maps and exchanges nothing with a server.
  auto socketConnection = physical::MakeSocketMockDeviceConnection(nullptr, MakeRecord("krn120", "release"));
  EXPECT_EQ(socketConnection->type_, 3);
  // The id's first three groups are little-endian numbers, so bytes 10 11 12 13 print as 13121110,
  // 14 15 as 1514 and 16 17 as 1716; the last eight bytes print in stored order.
  EXPECT_EQ(socketConnection->name_, L"{13121110-1514-1716-1819-1a1b1c1d1e1f}");
  connection::SockConnectionFacade server(socketConnection);
  EXPECT_EQ(Keys(server.GetChannels()),
            (std::vector<std::string>{"config", "fw-file", "fw-load", "fw-version", "quorlink"}));

  for (const auto* map : {&file.channels_, &server.channels_}) {
    const auto channel = map->begin()->second->transport_;
    ASSERT_TRUE(channel);
    for (const auto& [key, facade] : *map) {
      EXPECT_EQ(facade->transport_, channel) << key;  // one transport for all
      EXPECT_TRUE(facade->protocol_.empty()) << key;
      // Sharing the transport must not mean sharing the facade: a facade object may stand under
      // one key only. The init-capture is needed because C++17 lambdas cannot capture a structured
      // binding directly.
      EXPECT_EQ(
          std::count_if(map->begin(), map->end(), [&one = facade](const auto& e) { return e.second == one; }),
          1);
    }
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<protocol::channel::File>(file.channels_["config"]));
  EXPECT_TRUE(std::dynamic_pointer_cast<protocol::channel::SockChannelFacade>(server.channels_["quorlink"]));
}

// One facade serves the whole table while the file under it is rewritten, so an answer kept from
// an earlier call would fail at the next case that differs.
TEST(MockConnectionFacades, FileMockIdentityComesFromTheFileAtEveryCall) {
  struct Case {
    const char* document;
    int product;
    int build;
  };
  // Counts in the document outweigh the type text: ZEP_AudioBar alone gives 5, but with 0 hubs, 0
  // pods and 1 bar it gives 6. A document that parses but has no usable buildType gives build 0,
  // even when it is an array, while text that does not parse gives 3.
  const std::vector<Case> cases = {
      {R"({"type": "krn190", "buildType": "release"})", 2, 0},
      {R"({"type": "krn160", "buildType": "development"})", 2, 1},
      {R"({"type": "krn150", "buildType": "manufacturing"})", 1, 2},
      {R"({"type": "dual-krn", "buildType": "beta"})", 1, 3},
      {R"({"type": "krn120"})", 0, 0},
      {R"({"type": "vyc70", "buildType": 7})", 3, 0},
      {R"({"type": "generic-uvc"})", 4, 0},
      {R"({"type": "ZEP_AudioBar"})", 5, 0},
      {R"({"type": "ZEP_AudioBar", "ZEP_SystemHub_count": 0, "ZEP_MicPod_count": 0, "ZEP_AudioBar_count": 1})",
       6, 0},
      {R"({"type": "morlind", "ZEP_SystemHub_count": 0, "ZEP_MicPod_count": 1, "ZEP_AudioBar_count": 0})", 7,
       0},
      {R"({"type": "morlind", "ZEP_SystemHub_count": 2, "ZEP_MicPod_count": 1, "ZEP_AudioBar_count": 1})", 5,
       0},
      {R"({"type": "morlind", "ZEP_SystemHub_count": 0, "ZEP_MicPod_count": 0, "ZEP_AudioBar_count": 0})", 8,
       0},
      // Without a hub, a pod count of 1 makes a microphone pod whatever the bars (its default
      // status makes one bar and that pod); other counts make a lone audio bar or nothing.
      {R"({"type": "morlind", "ZEP_SystemHub_count": 0, "ZEP_MicPod_count": 1, "ZEP_AudioBar_count": 1})", 7,
       0},
      {R"({"type": "morlind", "ZEP_SystemHub_count": 0, "ZEP_MicPod_count": 0, "ZEP_AudioBar_count": 2})", 8,
       0},
      {R"({"type": "morlind", "ZEP_SystemHub_count": 0, "ZEP_MicPod_count": 2, "ZEP_AudioBar_count": 1})", 6,
       0},
      {R"({"type": "ZEP_x", "ZEP_SystemHub_count": "1", "ZEP_MicPod_count": 0, "ZEP_AudioBar_count": 0})", 8,
       0},
      {R"({"type": "ZEP_SP", "ZEP_MicPod_count": 1})", 6, 0},
      {R"({"type": "morlindMP"})", 7, 0},
      {R"({"type": "morlind"})", 5, 0},
      {R"({"type": "toaster"})", 8, 0},
      {R"({"type": 5})", 8, 0},
      {R"({})", 8, 0},
      {R"([1, 2])", 8, 0},
      {R"({"type": "krn1)", 8, 3},
  };
  TempDir dir;
  const fs::path path = dir / "m.json";
  WriteText(path, "{}");
  const connection::File file(std::make_shared<physical::FileConnection>(path.wstring()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    WriteText(path, c.document);
    EXPECT_EQ(file.GetProductType(), c.product);
    EXPECT_EQ(file.GetBuildType(), c.build);
  }
  // A missing file answers like one that does not parse, and neither call throws.
  fs::remove(path);
  EXPECT_EQ(file.GetProductType(), 8);
  EXPECT_EQ(file.GetBuildType(), 3);
}

TEST(MockConnectionFacades, AFileReadsWholeOnlyAsADocumentAndWaitingHelpsOnlyWhileItDoesNot) {
  using Reading = connection::File::Reading;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Reading reading;
    // What happens to the file as its reading starts.
    std::function<void(const fs::path&)> whileRead = nullptr;
  };
  const std::string whole = R"({"type": "krn160", "state": {"firmwareVersion": "1.2.3"}})";
  const auto writeWhole = [&](const fs::path& p) { WriteText(p, whole); };
  // Unfinished covers a file caught in the middle of a change, and an empty one too; Unreadable
  // covers a path with no file to read. The half-written case keeps 28 of the 57 bytes and ends
  // right after the "state" key, so it cannot parse.
  const std::vector<Case> cases = {
      {"whole", writeWhole, Reading::Whole},
      {"written again while read (the same text, a later time)", writeWhole, Reading::Unfinished,
       [](const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1)); }},
      // The text read is not the one that its version's size tells.
      {"written over with less while read, and put back within its clock tick", writeWhole,
       Reading::Unfinished,
       [&](const fs::path& p) {
         // The time is saved before the overwrite and given to the copy before the rename, so the
         // path ends with the size and time it began with. Only the text read, 18 bytes against
         // 57, can betray the change.
         const auto written = fs::last_write_time(p);
         WriteText(p, R"({"type": "krn160"})");
         const fs::path back = p.string() + ".back";
         WriteText(back, whole);
         fs::last_write_time(back, written);
         // Renaming puts another file under the path instead of refilling the old one. On POSIX
         // systems a reader that already has the old file open goes on reading the short text,
         // while the path shows the whole one.
         fs::rename(back, p);
       }},
      {"half-written", [&](const fs::path& p) { WriteText(p, whole.substr(0, whole.size() / 2)); },
       Reading::Unfinished},
      {"empty", [](const fs::path& p) { WriteText(p, ""); }, Reading::Unfinished},
      {"gone", [](const fs::path&) {}, Reading::Unreadable},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }, Reading::Unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "m.json";
    c.make(path);
    const connection::File file(std::make_shared<physical::FileConnection>(path.wstring()));
    connection::File::DocumentVersion version;
    {
      // The hook must be in place before ReadWhole runs, and the inner scope ends it before the
      // second reading further down.
      FileReads reads(path);
      if (c.whileRead) reads.BeforeReading(1, [&] { c.whileRead(path); });
      EXPECT_EQ(file.ReadWhole(version), c.reading);
    }
    if (c.reading != Reading::Whole) continue;
    EXPECT_EQ(version.size, whole.size());
    EXPECT_EQ(version.written, fs::last_write_time(path));
    // Another version is told apart, even of the same size.
    fs::last_write_time(path, version.written - std::chrono::seconds(5));
    // The 57 bytes are unchanged and only the time moved, so this fails if versions are compared
    // by size alone.
    connection::File::DocumentVersion older;
    ASSERT_EQ(file.ReadWhole(older), Reading::Whole);
    EXPECT_NE(older, version);
  }
}

// A missing or non-object state and a missing key count as the default device. A status that is
// not text, a root that is not an object and text that does not parse all throw, although
// GetProductType answers 8 for the last two.
TEST(MockConnectionFacades, DefaultAudioDeviceUnlessTheFileSaysOtherwise) {
  struct Case {
    const char* document;
    int answer;  // 1 true, 0 false, -1 throws
  };
  const std::vector<Case> cases = {
      {R"({"type": "krn160"})", 1},
      {R"({"state": 3})", 1},
      {R"({"state": {}})", 1},
      {R"({"state": {"defaultDeviceStatus": "default"}})", 1},
      {R"({"state": {"defaultDeviceStatus": "other"}})", 0},
      {R"({"state": {"defaultDeviceStatus": 1}})", -1},
      {R"([])", -1},
      {R"({"state": )", -1},
  };
  TempDir dir;
  const fs::path path = dir / "m.json";
  WriteText(path, "{}");
  const connection::File file(std::make_shared<physical::FileConnection>(path.wstring()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    WriteText(path, c.document);
    if (c.answer < 0) {
      EXPECT_THROW(file.IsDefaultAudioDevice(), std::exception);
    } else {
      EXPECT_EQ(file.IsDefaultAudioDevice(), c.answer == 1);
    }
  }
}

// The same text can answer differently than in a file: morlind gives 8 here but 5 from a file
// without counts, and an empty build text gives 3 where a file without buildType gives 0.
TEST(MockConnectionFacades, ServerMockIdentityComesFromTheRecordFieldsOnly) {
  struct Case {
    std::string type;
    std::string build;
    int product;
    int buildCode;
  };
  const std::vector<Case> cases = {
      {"krn120", "release", 0, 0},
      {"krn190", "development", 2, 1},
      {"dual-krn", "manufacturing", 1, 2},
      {"vyc70", "", 3, 3},
      {"generic-uvc", "nightly", 4, 3},
      {"ZEP_MicPod", "release", 7, 0},
      {"ZEP_SystemHub", "release", 5, 0},
      {"ZEP_AudioBar-2", "release", 6, 0},
      {"morlind", "release", 8, 0},
      // A type that fills its 32 bytes is read no further than its field.
      {"krn120" + std::string(26, 'x'), "release", 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const connection::SockConnectionFacade facade(
        physical::MakeSocketMockDeviceConnection(nullptr, MakeRecord(c.type, c.build)));
    EXPECT_EQ(facade.GetProductType(), c.product);
    EXPECT_EQ(facade.GetBuildType(), c.buildCode);
    // The length shows where reading stopped: krn120 gives 6, and the full field gives 32, not the
    // 39 that running on into "release" would give.
    EXPECT_EQ(facade.socketConnection_->ProductTypeText().size(), std::min<std::size_t>(c.type.size(), 32));
  }
}

}  // namespace
}  // namespace bexlon::testing
