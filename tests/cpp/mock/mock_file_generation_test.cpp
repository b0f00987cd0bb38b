// Writing new mock device files: the document of every product type, the
// generated product ids, paths that write nothing, the parent directory,
// and the component counts taken from a ZEP file's name.
#include <gtest/gtest.h>

#include <atomic>

#include "MockConnectionSupport.h"
#include "mock/connection/MockFileGeneration.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

using mock::GenerateMockDeviceFile;

// Runs GenerateMockDeviceFile on paths in temporary directories and checks three results together:
// the value returned, what is on disk afterwards, and what was said. Diagnostics and trace lines
// are captured separately, because a refusal may be printed while component counts may only be
// traced. Tests that generate files pass in their own product id counter, so the expected ids do
// not depend on which tests ran before. ParseCountTriple and MockFileRefusal are also called
// directly, to cover names and type/build pairs without writing a file for each.
TEST(MockFileGeneration, EachProductTypeGetsItsIdentityDocument) {
  struct Case {
    int code;
    std::string name;
    int buildType;
    json document;
    // The whole diagnostic text, compared exactly: an empty string means that the case must print
    // nothing.
    std::string printed;
  };
  // The call's version parts 1, 4 and 67187 joined by dots. The generic-uvc document does not take
  // them: it expects 0.0.0.
  const json version = {{"firmwareVersion", "1.4.67187"}};
  // The file name can decide the product within one code: code 1 gives krn150 for single.json but
  // dual-krn for dual-room.json, and code 2 gives krn160 for krn160-test.json but krn190 for
  // big.json. Code 4 expects release although build type 2 is passed, and its friendly name is the
  // part before the dash. Code 9 with build type 7 is still written and returns true, with only
  // the state in it and one diagnostic for each unknown value.
  const std::vector<Case> cases = {
      {0, "bar.json", 0, {{"type", "krn120"}, {"buildType", "release"}, {"state", version}}, ""},
      {1, "single.json", 1, {{"type", "krn150"}, {"buildType", "development"}, {"state", version}}, ""},
      {1, "dual-room.json", 0, {{"type", "dual-krn"}, {"buildType", "release"}, {"state", version}}, ""},
      {2, "big-m.json", 2, {{"type", "krn190"}, {"buildType", "manufacturing"}, {"state", version}}, ""},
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
       ""},  // the counts are traced, not printed
      {6,
       "anything.json",
       0,
       {{"type", "ZEP_AudioBar"},
        {"buildType", "release"},
        {"ZEP_SystemHub_count", 0},
        {"ZEP_AudioBar_count", 1},
        {"ZEP_MicPod_count", 0},
        {"state", version}},
       ""},  // the counts are traced, not printed
      {7,
       "pod.json",
       0,
       {{"type", "ZEP_MicPod"},
        {"buildType", "release"},
        {"ZEP_SystemHub_count", 0},
        {"ZEP_AudioBar_count", 0},
        {"ZEP_MicPod_count", 1},
        {"state", version}},
       ""},  // the counts are traced, not printed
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
    // The 44 before the counter is an explicit product id. Only the generic-uvc document shows it,
    // as the string "44".
    EXPECT_TRUE(GenerateMockDeviceFile(c.code, 1, 4, 67187, c.buildType, dir / c.name, 44, pids));
    // Compared as text, not as parsed JSON, so the two-space indentation is checked too.
    EXPECT_EQ(ReadText(dir / c.name), c.document.dump(2));
    EXPECT_EQ(printed.Text(), c.printed);
  }
}

TEST(MockFileGeneration, ProductIdsAreGeneratedFromTheCounterEvenWhenNothingIsWritten) {
  TempDir dir;
  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  // A product id of 0 asks for a generated one. The .txt path is refused, yet the call has already
  // taken an id by then, so the first file written gets 34.
  EXPECT_FALSE(GenerateMockDeviceFile(4, 0, 0, 0, 0, dir / "skipped.txt", 0, pids));  // uses 33
  EXPECT_TRUE(GenerateMockDeviceFile(4, 0, 0, 0, 0, dir / "a.json", 0, pids));
  EXPECT_TRUE(GenerateMockDeviceFile(4, 0, 0, 0, 0, dir / "b.json", 0, pids));
  EXPECT_EQ(ReadJsonFile(dir / "a.json")["state"]["pid"], "34");
  EXPECT_EQ(ReadJsonFile(dir / "b.json")["state"]["pid"], "35");
  // The counter holds the last id given out, not the next one: three calls took 33, 34 and 35.
  EXPECT_EQ(pids.load(), 35);
}

TEST(MockFileGeneration, PathsThatWriteNothing) {
  TempDir dir;
  WriteText(dir / "existing.json", "keep");
  // An existence check that follows links reports a dangling link as absent, and writing through
  // it would then create nowhere.json. The link itself has to count as something already there.
  fs::create_symlink("nowhere.json", dir / "dangling.json");
  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  DiagnosticCapture printed;
  // The extension is matched with its case, so upper.JSON is refused. The last two paths end in a
  // separator and so have no file name; the .json inside the directory name .json.d must not count
  // as an extension.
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
  // A directory iterator gives its entries in no specified order.
  std::sort(entries.begin(), entries.end());
  // The full listing also shows that the missing directory sub was not created for a path that was
  // then refused.
  EXPECT_EQ(entries, (std::vector<std::string>{"dangling.json", "existing.json"}));
  // These refusals are silent, unlike the refused manufacturing build, which says why.
  EXPECT_EQ(printed.Text(), "");
}

// A KRN150 or dual KRN has no manufacturing defaults, so no identity: a file
// of one would never be listed. It is refused, and nothing is made, not even
// the missing parent directory.
TEST(MockFileGeneration, AManufacturingKrn150IsRefused) {
  TempDir dir;
  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  for (const char* name : {"single.json", "dual-room.json"}) {
    SCOPED_TRACE(name);
    const fs::path path = dir / "new" / name;
    DiagnosticCapture printed;
    EXPECT_FALSE(GenerateMockDeviceFile(1, 1, 0, 0, 2, path, 1, pids));
    EXPECT_EQ(printed.Text(),
              "failed to create mock device file " + path.string() +
                  ": 'krn150' and 'dual-krn' have no 'manufacturing' mock file: the kit has no "
                  "manufacturing defaults for these products, so such a device would have no box "
                  "address and could never be listed\n");
  }
  // The refusal has to come before the parent directory is made, or an empty directory would be
  // left behind.
  EXPECT_FALSE(fs::exists(dir / "new"));
  // Of these 24 pairs only type 1 with build 2 gives a reason; the others give null. The file name
  // plays no part, so single and dual devices are refused alike.
  for (int type = 0; type <= 7; ++type) {
    for (int build = 0; build <= 2; ++build) {
      const bool refused = type == 1 && build == 2;
      EXPECT_EQ(mock::MockFileRefusal(type, build) != nullptr, refused) << type << " " << build;
    }
  }
}

TEST(MockFileGeneration, AMissingParentIsCreatedOneLevelDeep) {
  TempDir dir;
  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  EXPECT_TRUE(GenerateMockDeviceFile(0, 1, 0, 0, 0, dir / "new" / "bar.json", 2, pids));
  EXPECT_TRUE(fs::is_regular_file(dir / "new" / "bar.json"));
  // Only the last missing directory is made. With two levels missing the filesystem error reaches
  // the caller as an exception, whereas a file that cannot be created gives false and a
  // diagnostic.
  EXPECT_THROW(GenerateMockDeviceFile(0, 1, 0, 0, 0, dir / "a" / "b" / "bar.json", 2, pids),
               fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// A new mock file is any new file of the process: readable by whoever the
// umask lets read it (a shared mock folder read by another user or a
// service), not its owner's alone.
TEST(MockFileGeneration, ANewFileHasThePermissionsTheUmaskLeaves) {
  // The expected permissions are 0666 without the umask's bits: 022 leaves 0644, 002 leaves 0664
  // and 077 leaves 0600.
  const struct {
    mode_t umask;
    fs::perms expected;
  } cases[] = {
      {022, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
      {002, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                fs::perms::others_read},
      {077, fs::perms::owner_read | fs::perms::owner_write},
  };
  TempDir dir;
  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    // Each case needs a name of its own, since an existing file is never overwritten. The mask is
    // printed in decimal, so 022 gives bar-18.json.
    const fs::path path = dir / ("bar-" + std::to_string(c.umask) + ".json");
    // The umask belongs to the whole process, so it is changed only around the one call.
    const mode_t before = ::umask(c.umask);
    // The result is kept until the umask is restored: a failing ASSERT here would leave the test
    // with the changed mask still set.
    const bool written = GenerateMockDeviceFile(0, 1, 0, 0, 0, path, 2, pids);
    ::umask(before);
    ASSERT_TRUE(written);
    EXPECT_EQ(fs::status(path).permissions(), c.expected);
  }
}

TEST(MockFileGeneration, AFileThatCannotBeCreatedIsReported) {
  TempDir dir;
  WriteText(dir / "plain", "x");  // a parent that is no directory
  fs::create_directory(dir / "locked");
  // Read and execute let the directory be listed and entered, but without write permission no file
  // can be created in it.
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const std::vector<fs::path> paths = {dir / "plain" / "bar.json", dir / "locked" / "bar.json"};
  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  WithoutAccessOverride unprivileged;  // root too meets the locked directory's permissions
  for (const fs::path& path : paths) {
    SCOPED_TRACE(path.string());
    DiagnosticCapture printed;
    EXPECT_FALSE(GenerateMockDeviceFile(0, 1, 0, 0, 0, path, 2, pids));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reason after the colon is left open.
    EXPECT_EQ(printed.Text().rfind("failed to create mock device file " + path.string() + ": ", 0), 0u)
        << printed.Text();
  }
}

TEST(MockFileGeneration, ComponentCountsFromTheName) {
  struct Case {
    std::string name;
    int hub, bars, pods;
    std::vector<std::string> traced;  // trace lines, in order
  };
  // A count is read only when a dash follows it: system-2-1.json has a bar count but no pod count.
  // If either number fails to parse, both counts stay 0 while the hub stays 1. Conversion follows
  // std::stoi, which accepts a leading blank or plus sign, so " 4" and "+2" give 4 and 2. A name
  // ending in -SP or -MP stands for a single bar or pod with no hub and traces nothing expected
  // here; a-MP-SP.json counts as a bar.
  const std::vector<Case> cases = {
      {"system-2-1-hub.json", 1, 2, 1, {"system", "2", "1"}},
      {"system-2-1.json",
       1,
       2,
       0,
       {"system", "2", "parsing component count failed: no pod count in the name"}},
      {"hub.json", 1, 0, 0, {"parsing component count failed: no bar count in the name"}},
      {"hub-x-1-a.json", 1, 0, 0, {"hub", "x", "1", "parsing component count failed: invalid stoi argument"}},
      {"hub- 4-+2-a.json", 1, 4, 2, {"hub", " 4", "+2"}},
      {"hub-99999999999-1-a.json",
       1,
       0,
       0,
       {"hub", "99999999999", "1", "parsing component count failed: stoi argument out of range"}},
      {"room-SP.json", 0, 1, 0, {}},
      {"a-MP-SP.json", 0, 1, 0, {}},
      {"pod-MP.json", 0, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticCapture printed;
    TraceCapture traces;
    // Starting at -1 shows that all three counts are set, also when parsing fails.
    int hub = -1, bars = -1, pods = -1;
    mock::ParseCountTriple(c.name, hub, bars, pods);
    EXPECT_EQ(hub, c.hub);
    EXPECT_EQ(bars, c.bars);
    EXPECT_EQ(pods, c.pods);
    const std::string log = traces.Text();
    std::size_t at = 0;
    for (const std::string& line : c.traced) {
      // Each search starts at the previous match, which checks the order and allows other trace
      // text in between.
      at = log.find(line, at);
      // Stops the case here, because npos would be no use as the start of the next search.
      ASSERT_NE(at, std::string::npos) << line << " in\n" << log;
    }
    EXPECT_EQ(printed.Text(), "");
  }
}

TEST(MockFileGeneration, AZepFileIsWrittenWithoutPrintingAnything) {
  TempDir dir;
  std::atomic<std::int32_t> counter{mock::kFirstMockPidCounter};
  for (const std::int32_t type : {device::ProductType::ZEPSystemHub, device::ProductType::ZEPAudioBar}) {
    SCOPED_TRACE(type);
    // No sink installed: what the host process would see.
    ::testing::internal::CaptureStdout();
    // Kept in a variable so that the capture has ended before any assertion can print its own
    // message.
    const bool written =
        GenerateMockDeviceFile(type, 1, 0, 0, 0, dir / ("zep" + std::to_string(type) + ".json"), 0, counter);
    const std::string standardOutput = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(written);
    EXPECT_EQ(standardOutput, "");
  }
}

TEST(MockFileGeneration, TheComponentLineQuotesTheFileNameEscapedOnce) {
  // The expected lines are raw strings, so their backslashes are the very characters traced. The
  // second name holds a single quote mark, a single backslash and the byte 1; escaping it twice
  // would double the backslashes and break the match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zep-bar.json", R"("zep-bar.json": 1 AudioBars, 0 MicPods.)"},
      // A quote and a backslash as std::quoted escapes them, a control
      // character as every echo does; none of them twice.
      {"q\"u\\o\x01te.json", R"("q\"u\\o\x01te.json": 1 AudioBars, 0 MicPods.)"},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(line);
    TempDir dir;
    TraceCapture traces;
    std::atomic<std::int32_t> counter{mock::kFirstMockPidCounter};
    EXPECT_TRUE(GenerateMockDeviceFile(device::ProductType::ZEPAudioBar, 1, 0, 0, 0, dir / name, 0, counter));
    EXPECT_TRUE(traces.Contains(line)) << traces.Text();
  }
}

}  // namespace
}  // namespace bexlon::testing
