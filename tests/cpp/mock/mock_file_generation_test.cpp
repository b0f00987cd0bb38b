// Writing new mock device files: the document of every product type, the
// generated product ids, paths that write nothing, the parent directory,
// and the component counts taken from a ZEP file's name.
#include <gtest/gtest.h>

#include <atomic>

#include "MockConnectionSupport.h"
#include "mock/connection/MockFileGeneration.h"

namespace bexlon::testing {
namespace {

using mock::GenerateMockDeviceFile;

TEST(MockFileGeneration, EachProductTypeGetsItsIdentityDocument) {
  struct Case {
    int code;
    std::string name;
    int buildType;
    json document;
    std::string printed;
  };
  const json version = {{"firmwareVersion", "1.4.67187"}};
  const std::vector<Case> cases = {
      {0, "bar.json", 0, {{"type", "krn120"}, {"buildType", "release"}, {"state", version}}, ""},
      {1, "single.json", 1, {{"type", "krn150"}, {"buildType", "development"}, {"state", version}}, ""},
      {1,
       "dual-room.json",
       2,
       {{"type", "dual-krn"}, {"buildType", "manufacturing"}, {"state", version}},
       ""},
      {2, "big.json", 0, {{"type", "krn190"}, {"buildType", "release"}, {"state", version}}, ""},
      {2, "krn160-test.json", 0, {{"type", "krn160"}, {"buildType", "release"}, {"state", version}}, ""},
      {3, "cam.json", 0, {{"type", "vyc70"}, {"buildType", "release"}, {"state", version}}, ""},
      {4,
       "Desk Cam-1.json",
       2,
       {{"type", "generic-uvc"},
        {"buildType", "release"},
        {"friendlyName", "Desk Cam"},
        {"state", {{"firmwareVersion", "0.0.0"}, {"vid", "23699"}, {"pid", "44"}}}},
       ""},
      {5,
       "hub-3-2-a.json",
       0,
       {{"type", "ZEP_SystemHub"},
        {"buildType", "release"},
        {"ZEP_SystemHub_count", 1},
        {"ZEP_AudioBar_count", 3},
        {"ZEP_MicPod_count", 2},
        {"state", version}},
       "hub\n3\n2\n\"hub-3-2-a.json\": 3 AudioBars, 2 MicPods.\n"},
      {6,
       "anything.json",
       0,
       {{"type", "ZEP_AudioBar"},
        {"buildType", "release"},
        {"ZEP_SystemHub_count", 0},
        {"ZEP_AudioBar_count", 1},
        {"ZEP_MicPod_count", 0},
        {"state", version}},
       "\"anything.json\": 1 AudioBars, 0 MicPods.\n"},
      {7,
       "pod.json",
       0,
       {{"type", "ZEP_MicPod"},
        {"buildType", "release"},
        {"ZEP_SystemHub_count", 0},
        {"ZEP_AudioBar_count", 0},
        {"ZEP_MicPod_count", 1},
        {"state", version}},
       "\"pod.json\": 0 AudioBars, 1 MicPods.\n"},
      {9,
       "odd.json",
       7,
       {{"state", version}},
       "failed to create mock device: unrecognized product type\n"
       "failed to create mock device: unrecognized firmware build type\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DiagnosticCapture printed;
    std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
    EXPECT_TRUE(GenerateMockDeviceFile(c.code, 1, 4, 67187, c.buildType, dir / c.name, 44, pids));
    EXPECT_EQ(ReadText(dir / c.name), c.document.dump(2));
    EXPECT_EQ(printed.Text(), c.printed);
  }
}

TEST(MockFileGeneration, ProductIdsAreGeneratedFromTheCounterEvenWhenNothingIsWritten) {
  TempDir dir;
  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  EXPECT_FALSE(GenerateMockDeviceFile(4, 0, 0, 0, 0, dir / "skipped.txt", 0, pids));  // uses 33
  EXPECT_TRUE(GenerateMockDeviceFile(4, 0, 0, 0, 0, dir / "a.json", 0, pids));
  EXPECT_TRUE(GenerateMockDeviceFile(4, 0, 0, 0, 0, dir / "b.json", 0, pids));
  EXPECT_EQ(ReadJsonFile(dir / "a.json")["state"]["pid"], "34");
  EXPECT_EQ(ReadJsonFile(dir / "b.json")["state"]["pid"], "35");
  EXPECT_EQ(pids.load(), 35);
}

TEST(MockFileGeneration, PathsThatWriteNothing) {
  TempDir dir;
  WriteText(dir / "existing.json", "keep");
  fs::create_symlink("nowhere.json", dir / "dangling.json");
  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  DiagnosticCapture printed;
  for (const fs::path& path : {dir / "upper.JSON", dir / "notes.txt", dir / "existing.json",
                               dir / "dangling.json", dir.path() / "", dir / "sub" / ".json.d" / ""}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(GenerateMockDeviceFile(0, 1, 0, 0, 0, path, 2, pids));
  }
  EXPECT_EQ(ReadText(dir / "existing.json"), "keep");
  EXPECT_FALSE(fs::exists(dir / "nowhere.json"));
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    entries.push_back(entry.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"dangling.json", "existing.json"}));
  EXPECT_EQ(printed.Text(), "");
}

TEST(MockFileGeneration, AMissingParentIsCreatedOneLevelDeep) {
  TempDir dir;
  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  EXPECT_TRUE(GenerateMockDeviceFile(0, 1, 0, 0, 0, dir / "new" / "bar.json", 2, pids));
  EXPECT_TRUE(fs::is_regular_file(dir / "new" / "bar.json"));
  EXPECT_THROW(GenerateMockDeviceFile(0, 1, 0, 0, 0, dir / "a" / "b" / "bar.json", 2, pids),
               fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(MockFileGeneration, AFileThatCannotBeCreatedIsReported) {
  TempDir dir;
  WriteText(dir / "plain", "x");  // a parent that is no directory
  fs::create_directory(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const std::vector<fs::path> paths = {dir / "plain" / "bar.json", dir / "locked" / "bar.json"};
  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  WithoutAccessOverride unprivileged;  // root too meets the locked directory's permissions
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    DiagnosticCapture printed;
    EXPECT_FALSE(GenerateMockDeviceFile(0, 1, 0, 0, 0, path, 2, pids));
    EXPECT_EQ(printed.Text().rfind("failed to create mock device file " + path.string() + ": ", 0), 0u)
        << printed.Text();
  }
}

TEST(MockFileGeneration, ComponentCountsFromTheName) {
  struct Case {
    std::string name;
    int hub, bars, pods;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"system-2-1-hub.json", 1, 2, 1, "system\n2\n1\n"},
      {"system-2-1.json", 1, 2, 0, "system\n2\nparsing component count failed\nno pod count in the name\n"},
      {"hub.json", 1, 0, 0, "parsing component count failed\nno bar count in the name\n"},
      {"hub-x-1-a.json", 1, 0, 0, "hub\nx\n1\nparsing component count failed\ninvalid stoi argument\n"},
      {"hub- 4-+2-a.json", 1, 4, 2, "hub\n 4\n+2\n"},
      {"hub-99999999999-1-a.json", 1, 0, 0,
       "hub\n99999999999\n1\nparsing component count failed\nstoi argument out of range\n"},
      {"room-SP.json", 0, 1, 0, ""},
      {"a-MP-SP.json", 0, 1, 0, ""},
      {"pod-MP.json", 0, 0, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticCapture printed;
    int hub = -1, bars = -1, pods = -1;
    mock::ParseCountTriple(c.name, hub, bars, pods);
    EXPECT_EQ(hub, c.hub);
    EXPECT_EQ(bars, c.bars);
    EXPECT_EQ(pods, c.pods);
    EXPECT_EQ(printed.Text(), c.printed);
  }
}

}  // namespace
}  // namespace bexlon::testing
