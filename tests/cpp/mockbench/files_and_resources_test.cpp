// Reading files from outside (bounded, regular files only), writing the
// files the mock bench makes, and the resource payloads built from files.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../../support/OtherUsers.h"
#include "TempDir.h"
#include "mockbench/Files.h"
#include "mockbench/Resources.h"

namespace {

namespace mb = bexlon::mockbench;
using bexlon::test::TempDir;
using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(BenchFiles, ReadJsonFileReportsWhyItReadsNothing) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = dir.File("huge.json");
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, mb::kMaxInputFileSize + 1);  // sparse: nothing is written
  const struct {
    std::string path;
    bool ok;
    std::string line;
  } cases[] = {
      {dir.Write("a.json", "{\"x\":1}"), true, ""},
      {"", false, "Invalid json file path.\n"},
      {dir.File("missing.json"), false, "Json file doesn't exist.\n"},
      {dir.path(), false, "Json file doesn't exist.\n"},
      {fifo, false, "Json file doesn't exist.\n"},  // never opened, so never waited on
      {huge, false, "Json file is too large.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::ostringstream log;
    Bytes bytes = {1};
    EXPECT_EQ(mb::ReadJsonFile(log, c.path, bytes), c.ok);
    EXPECT_EQ(log.str(), c.line);
    const Bytes expected = c.ok ? Bytes{1, '{', '"', 'x', '"', ':', '1', '}'} : Bytes{1};
    EXPECT_EQ(bytes, expected) << "appended only when read";
  }
}

TEST(BenchFiles, ParseJsonIsStrictAndBoundsNesting) {
  const auto parse = [](const std::string& text) {
    const Bytes bytes = Text(text);
    return mb::ParseJson(bytes.data(), bytes.size());
  };
  const auto nested = [](std::size_t levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
  };
  std::string wide = "[[";  // 301 objects side by side
  for (int i = 0; i < 300; ++i) wide += "{},";
  wide += "{}]]";
  // No value may lie inside 256 arrays and objects; brackets in texts do
  // not count, and a closed array or object no longer does.
  for (const std::string& good :
       {nested(256, ""), nested(255, "{}"), nested(255, "1"), nested(254, "{\"a\":[]}"),
        nested(255, "\"" + std::string(1000, '[') + "\""), nested(255, R"("\"[[[[\\")"), wide}) {
    SCOPED_TRACE(good.substr(250, 20));
    EXPECT_EQ(parse(good).size(), 1u);
  }
  for (const std::string& bad :
       {nested(257, ""), nested(256, "1"), nested(256, "\"\""), nested(255, "{\"a\":1}"),
        R"(["a\"]\\",)" + nested(256, "") + "]", nested(255, "[true]"), std::string(100000, '['),
        std::string("{\"a\":1} // note"), std::string(""), std::string("{\"a\":1}x")}) {
    SCOPED_TRACE(bad.substr(0, 20));
    EXPECT_THROW(parse(bad), nlohmann::json::parse_error);
  }
  // Of a syntax error and a part nested too deep, the one met first in the
  // text is reported.
  const auto fault = [&](const std::string& text) {
    try {
      parse(text);
    } catch (const nlohmann::json::parse_error& e) {
      return std::string(e.what());
    }
    return std::string("parsed");
  };
  EXPECT_NE(fault("[1 2," + nested(300, "") + "]").find("syntax error"), std::string::npos);
  EXPECT_NE(fault("[" + nested(300, "") + ",1 2]").find("nesting deeper than 256 levels"), std::string::npos);
}

TEST(BenchFiles, WriteTextFileCreatesTruncatesAndReportsFailure) {
  TempDir dir;
  const std::string file = dir.File("out.json");
  ASSERT_TRUE(mb::WriteTextFile(file, "a long first text", true));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(mb::WriteTextFile(file, "short"));
  EXPECT_EQ(TempDir::Read(file), "short");
  // A file there is written over in place, keeping its permissions.
  std::filesystem::permissions(file, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  ASSERT_TRUE(mb::WriteTextFile(file, "tiny", true));
  EXPECT_EQ(TempDir::Read(file), "tiny");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_FALSE(mb::WriteTextFile(dir.path(), "x")) << "a directory";
  EXPECT_FALSE(mb::WriteTextFile(dir.File("no/such/dir/out.json"), "x"));
  // A file for its owner alone is not made through a link to nothing, which
  // may name a place that someone else chose.
  std::filesystem::create_symlink(dir.File("elsewhere.json"), dir.File("link.json"));
  EXPECT_FALSE(mb::WriteTextFile(dir.File("link.json"), "token", true));
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere.json")));
}

// Starts `body` in a child process as the user `uid` (its group `uid`, no
// other); the child ends with body's result, or 100 when it could not
// become that user.
pid_t StartAs(uid_t uid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  return child;
}

// The exit status of `child`, or -1 when it did not end normally.
int ExitOf(pid_t child) {
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A file for its owner alone (a session's token), written again and again
// by user 1000 in a directory anyone may read, while another user tries to
// open it all the time: that user never gets it open.
TEST(BenchFiles, AFileForItsOwnerAloneIsNeverOpenedByAnotherUser) {
  ASSERT_TRUE(bexlon::testing::CanActAsOtherUsers()) << bexlon::testing::kOtherUsersNeeded;
  TempDir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.File("session.json");
  const std::string done = dir.File("done");
  constexpr int kWrites = 3000;
  const pid_t other = StartAs(65534, [&] {
    int opened = 0;
    while (::access(done.c_str(), F_OK) != 0) {
      const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (descriptor >= 0) {
        ++opened;
        ::close(descriptor);
      }
    }
    return std::min(opened, 99);
  });
  const pid_t owner = StartAs(1000, [&] {
    ::umask(022);
    for (int i = 0; i < kWrites; ++i) {
      if (!mb::WriteTextFile(file, "{\"session\": \"token\"}", true) || ::unlink(file.c_str()) != 0) return 1;
    }
    return 0;
  });
  EXPECT_EQ(ExitOf(owner), 0);
  std::ofstream(done).close();
  EXPECT_EQ(ExitOf(other), 0) << "times the other user opened it";
}

// A file for its owner alone written again and again while another thread
// keeps making one at its path (for its owner alone too) and removing it: a
// file that goes between the two tries, to make it and to write over it, is
// never made with the default permissions (0644 under umask 022) instead,
// and is written all the same: the tries are made again (one write in ten
// or so meets the other thread between them once; sixteen times in a row,
// never).
TEST(BenchFiles, AFileForItsOwnerAloneThatGoesMeanwhileIsNotMadeForOthers) {
  TempDir dir;
  const std::string file = dir.File("session.json");
  const mode_t umask = ::umask(022);
  std::atomic<bool> done{false};
  std::atomic<int> forOthers{0};
  const auto check = [&](const struct stat& status) {
    if ((status.st_mode & 077) != 0) ++forOthers;
  };
  std::thread other([&] {
    while (!done) {
      const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      struct stat status {};
      if (descriptor >= 0) {
        ::close(descriptor);
      } else if (::lstat(file.c_str(), &status) == 0) {
        check(status);
      }
      ::unlink(file.c_str());
    }
  });
  int written = 0;
  for (int i = 0; i < 2000; ++i) {
    if (mb::WriteTextFile(file, "{\"session\": \"token\"}", true)) ++written;
    struct stat status {};
    if (::lstat(file.c_str(), &status) == 0) check(status);
  }
  done = true;
  other.join();
  ::umask(umask);
  EXPECT_EQ(forOthers.load(), 0) << "files readable by others";
  EXPECT_EQ(written, 2000);
}

TEST(BenchResources, NamedEntryHoldsTheNameAndTheFile) {
  TempDir dir;
  const std::string file = dir.Write("audio.bin", "\xAA\xBB\xCC");
  const std::string longName(300, 'n');
  const struct {
    std::string name;
    std::string path;
    Bytes entry;  // empty: none
  } cases[] = {
      {"0", file, {1, '0', 0xAA, 0xBB, 0xCC}},
      {"0", dir.Write("empty.bin", ""), {1, '0'}},
      {"", file, {}},
      {"0", "", {}},
      {"0", dir.File("missing.bin"), {}},
      {"0", dir.path(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto entry = mb::ReadNamedResourceFile(c.name, c.path);
    if (c.entry.empty()) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(*entry, c.entry);
    }
  }
  const auto named = mb::ReadNamedResourceFile(longName, file);
  ASSERT_NE(named, nullptr);
  ASSERT_EQ(named->size(), 1u + 255u + 3u);
  EXPECT_EQ((*named)[0], 255);
  EXPECT_EQ(std::string(named->begin() + 1, named->begin() + 256), std::string(255, 'n'));
}

TEST(BenchResources, RequestsCarryTheResourceNameAndData) {
  Bytes audio = {0x52, 0, 0, 0, 22, 0, 0, 0, 5};
  const Bytes name = Text("audio_streaming_buffer");
  audio.insert(audio.end(), name.begin(), name.end());
  audio.insert(audio.end(), {0x01, 0x30, 0xAA, 0xBB, 0xCC});
  EXPECT_EQ(mb::MakeAudioResourceRequest({0x01, 0x30, 0xAA, 0xBB, 0xCC}), audio);

  Bytes bubble = {0x52, 0, 0, 0, 16, 0, 0, 0, 2};
  const Bytes bubbleName = Text("bubble_locations");
  bubble.insert(bubble.end(), bubbleName.begin(), bubbleName.end());
  bubble.insert(bubble.end(), {7, 8});
  EXPECT_EQ(mb::MakeBubbleResourceRequest({7, 8}), bubble);
}

}  // namespace
