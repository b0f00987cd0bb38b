// FileChannel: whole-document reads and writes of a mock device file, the
// names it makes beside the file whatever the file's own name, and what it
// clears of a killed save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../platform/FileReads.h"
#include "Utilities/StringConversion.h"
#include "network/transport/FileChannel.h"
#include "platform/Files.h"
#include "platform/Guid.h"

namespace fs = std::filesystem;
namespace transport = bexlon::network::transport;

namespace {

class FileChannelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bexlon::platform::Guid g;
    bexlon::platform::CreateGuid(g);
    dir_ = fs::temp_directory_path() / ("file_channel_" + bexlon::platform::GuidToString(g).substr(1, 8));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::size_t EntryCount() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  fs::path dir_;
};

}  // namespace

TEST_F(FileChannelFixture, ListHoldsOneChannelNamedByThePath) {
  const auto list = transport::FileChannel::GetFileChannelList(dir_ / "device.json");
  ASSERT_EQ(list.size(), 1u);
  auto channel = std::dynamic_pointer_cast<transport::FileChannel>(list[0]);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->name_, (dir_ / "device.json").wstring());
  EXPECT_EQ(channel->type_, 3);
  EXPECT_EQ(channel->GetMaxWriteSize(), 64u);
  EXPECT_EQ(channel->GetMaxReadSize(), 64u);
}

TEST_F(FileChannelFixture, WriteReplacesTheWholeDocumentAndLeavesNoTemporaryFile) {
  transport::FileChannel channel(dir_ / "device.json");
  std::stringstream first(std::string(5000, 'a'));
  ASSERT_TRUE(channel.WriteJson(first));
  std::stringstream second("{\"type\":\"krn160\"}");
  ASSERT_TRUE(channel.WriteJson(second));
  EXPECT_EQ(Slurp(dir_ / "device.json"), "{\"type\":\"krn160\"}");
  EXPECT_EQ(channel.ReadJson().str(), "{\"type\":\"krn160\"}");
  EXPECT_EQ(EntryCount(), 1u);
}

TEST_F(FileChannelFixture, MissingFileReadsAsAnEmptyFailedStream) {
  transport::FileChannel channel(dir_ / "absent.json");
  std::stringstream text = channel.ReadJson();
  EXPECT_TRUE(text.str().empty());
  EXPECT_TRUE(text.fail());
  std::string content;
  std::string error;
  EXPECT_FALSE(channel.ReadJson(content, error));
  EXPECT_EQ(error, "cannot open the file");
}

// A pipe that took the file's place (no one writes into it) is read at once
// as what it holds, nothing, instead of waiting for a writer for ever.
TEST_F(FileChannelFixture, APipeAtThePathIsReadWithoutWaitingForAWriter) {
  const fs::path path = dir_ / "pipe.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  transport::FileChannel channel(path);
  std::string content = "old";
  std::string error;
  bexlon::platform::HeldFile file;
  channel.ReadJson(content, file, error);
  EXPECT_EQ(content, "");
}

TEST_F(FileChannelFixture, OversizedFileIsRefusedWithAClearError) {
  const fs::path path = dir_ / "huge.json";
  { std::ofstream(path) << "{"; }
  fs::resize_file(path, transport::FileChannel::kMaxDocumentBytes + 1);
  transport::FileChannel channel(path);
  std::string content;
  std::string error;
  {
    const bexlon::testing::FileReads reads(path);
    EXPECT_FALSE(channel.ReadJson(content, error));
    EXPECT_EQ(reads.Calls(), 0) << "refused from its size, without reading it";
  }
  EXPECT_TRUE(content.empty());
  EXPECT_NE(error.find("more than the limit of 16777216"), std::string::npos) << error;
  EXPECT_TRUE(channel.ReadJson().str().empty());

  fs::resize_file(path, transport::FileChannel::kMaxDocumentBytes);
  EXPECT_TRUE(channel.ReadJson(content, error));
  EXPECT_EQ(content.size(), transport::FileChannel::kMaxDocumentBytes);
}

TEST_F(FileChannelFixture, FailedWritesReportFailureAndKeepTheOldDocument) {
  std::string error;
  std::stringstream text("{}");
  transport::FileChannel noDirectory(dir_ / "missing" / "device.json");
  EXPECT_FALSE(noDirectory.WriteJson(text, error));
  EXPECT_FALSE(error.empty());

  transport::FileChannel directory(dir_);
  EXPECT_FALSE(directory.WriteJson(text, error));
  EXPECT_EQ(error, "not a regular file");

  const fs::path readOnly = dir_ / "locked.json";
  { std::ofstream(readOnly) << "old"; }
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  transport::FileChannel locked(readOnly);
  EXPECT_FALSE(locked.WriteJson(text, error));
  EXPECT_EQ(error, "the file is read-only");
  EXPECT_FALSE(locked.WriteJson(text));
  EXPECT_EQ(Slurp(readOnly), "old");
  EXPECT_EQ(EntryCount(), 1u);  // no temporary file left behind
}

// ReplaceJson writes only into the very file that was read, while it may be
// written: one that is missing, also behind a link, is not made; one made
// again at its path or made read-only keeps its content; each says why, and
// nothing is left beside it.
TEST_F(FileChannelFixture, ReplaceWritesOnlyIntoTheFileThatWasRead) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> act;  // between the read and the write
    const char* error;                         // null: written
    const char* kept;                          // the file's text when not written
  } cases[] = {
      {"left alone", [](const fs::path&) {}, nullptr, nullptr},
      {"removed", [](const fs::path& p) { fs::remove(p); }, transport::FileChannel::kGoneText, nullptr},
      {"written anew at its path",
       [](const fs::path& p) {
         fs::remove(p);
         std::ofstream(p) << "fresh";
       },
       transport::FileChannel::kReplacedText, "fresh"},
      {"made read-only", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read); },
       transport::FileChannel::kReadOnlyText, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path present = dir_ / "present.json";
    { std::ofstream(present) << "old"; }
    transport::FileChannel channel(present);
    std::string read;
    std::string error;
    bexlon::platform::HeldFile file;
    ASSERT_TRUE(channel.ReadJson(read, file, error)) << error;
    EXPECT_EQ(read, "old");
    c.act(present);
    std::stringstream text("{\"new\":true}");
    EXPECT_EQ(channel.ReplaceJson(text, file, error), c.error == nullptr) << error;
    if (c.error == nullptr) {
      EXPECT_EQ(Slurp(present), "{\"new\":true}");
      // The file written is the one held now: it takes the next write.
      std::stringstream again("{}");
      EXPECT_TRUE(channel.ReplaceJson(again, file, error)) << error;
      EXPECT_EQ(Slurp(present), "{}");
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(fs::exists(present), c.kept != nullptr);
      if (c.kept != nullptr) {
        EXPECT_EQ(Slurp(present), c.kept);
      }
    }
    EXPECT_EQ(EntryCount(), c.kept != nullptr || c.error == nullptr ? 1u : 0u);  // no temporary file
    fs::remove(present);
  }

  fs::create_symlink("absent.json", dir_ / "link.json");
  for (const char* name : {"absent.json", "link.json"}) {
    SCOPED_TRACE(name);
    transport::FileChannel gone(dir_ / name);
    std::string read;
    std::string error;
    bexlon::platform::HeldFile file;
    EXPECT_FALSE(gone.ReadJson(read, file, error));
    EXPECT_FALSE(file.Held());
    std::stringstream again("{}");
    EXPECT_FALSE(gone.ReplaceJson(again, file, error));
    EXPECT_EQ(error, transport::FileChannel::kGoneText);
    EXPECT_FALSE(fs::exists(dir_ / "absent.json"));
  }
  EXPECT_EQ(EntryCount(), 1u);  // the link: no temporary file
}

// A rewrite keeps the file's permissions, narrower or wider than a new
// file's.
TEST_F(FileChannelFixture, RewriteKeepsTheFilePermissions) {
  for (const int mode : {0600, 0664}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    const fs::path path = dir_ / "device.json";
    { std::ofstream(path) << "old"; }
    fs::permissions(path, static_cast<fs::perms>(mode));
    transport::FileChannel channel(path);
    std::stringstream text("new");
    ASSERT_TRUE(channel.WriteJson(text));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, static_cast<fs::perms>(mode));
    fs::remove(path);
  }
}

// A mock file that is a symbolic link: a write, and a save of what was read
// through the link, replace the file the link names and the link stays a
// link, wherever that file lies.
TEST_F(FileChannelFixture, WriteThroughASymbolicLinkReplacesTheFileItNames) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  const struct {
    const char* name;
    fs::path target;                  // the real file
    std::vector<fs::path> links;      // links[0] is the channel's path; each names the next
    std::vector<fs::path> linkTexts;  // what each link holds
  } cases[] = {
      {"relative link beside the file", dir_ / "a.json", {dir_ / "a-link.json"}, {"a.json"}},
      {"absolute link into another directory",
       elsewhere / "b.json",
       {dir_ / "b-link.json"},
       {elsewhere / "b.json"}},
      {"chain of two links",
       elsewhere / "c.json",
       {dir_ / "c-link.json", elsewhere / "c-mid.json"},
       {elsewhere / "c-mid.json", "c.json"}},
      {"dangling link", elsewhere / "d.json", {dir_ / "d-link.json"}, {"elsewhere/d.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "dangling link") std::ofstream(c.target) << "old";
    for (std::size_t i = 0; i < c.links.size(); ++i) fs::create_symlink(c.linkTexts[i], c.links[i]);

    transport::FileChannel channel(c.links.front());
    std::stringstream text("{\"new\":true}");
    std::string error;
    ASSERT_TRUE(channel.WriteJson(text, error)) << error;
    EXPECT_EQ(Slurp(c.target), "{\"new\":true}");
    // A save of what was read through the link goes into the file it names.
    std::string read;
    bexlon::platform::HeldFile file;
    ASSERT_TRUE(channel.ReadJson(read, file, error));
    EXPECT_EQ(read, "{\"new\":true}");
    std::stringstream saved("{\"saved\":true}");
    ASSERT_TRUE(channel.ReplaceJson(saved, file, error)) << error;
    EXPECT_EQ(Slurp(c.target), "{\"saved\":true}");
    for (std::size_t i = 0; i < c.links.size(); ++i) {
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(c.links[i])));
      EXPECT_EQ(fs::read_symlink(c.links[i]), c.linkTexts[i]);
    }
  }
  // A link turned to another file between the read and the save: neither
  // file is written.
  {
    std::ofstream(dir_ / "first.json") << "first";
    std::ofstream(dir_ / "second.json") << "second";
    fs::create_symlink("first.json", dir_ / "turned.json");
    transport::FileChannel channel(dir_ / "turned.json");
    std::string read;
    std::string error;
    bexlon::platform::HeldFile file;
    ASSERT_TRUE(channel.ReadJson(read, file, error));
    fs::remove(dir_ / "turned.json");
    fs::create_symlink("second.json", dir_ / "turned.json");
    std::stringstream saved("{\"saved\":true}");
    EXPECT_FALSE(channel.ReplaceJson(saved, file, error));
    EXPECT_EQ(error, transport::FileChannel::kReplacedText);
    EXPECT_EQ(Slurp(dir_ / "first.json"), "first");
    EXPECT_EQ(Slurp(dir_ / "second.json"), "second");
  }
  for (const fs::path& directory : {dir_, elsewhere}) {
    for (const auto& entry : fs::directory_iterator(directory)) {
      EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".json") << entry.path();
    }
  }
}

TEST_F(FileChannelFixture, LinkLoopIsRefused) {
  fs::create_symlink("loop-b.json", dir_ / "loop-a.json");
  fs::create_symlink("loop-a.json", dir_ / "loop-b.json");
  transport::FileChannel channel(dir_ / "loop-a.json");
  std::stringstream text("{}");
  std::string error;
  EXPECT_FALSE(channel.WriteJson(text, error));
  EXPECT_EQ(error, "too many levels of symbolic links");
  EXPECT_EQ(EntryCount(), 2u);
}

namespace {

// A mock file's name of `bytes` bytes, starting with `first`.
std::string NameOf(std::size_t bytes, char first) {
  return first + std::string(bytes - 1 - 5, 'n') + ".json";
}

// The names below `dir` that are not valid UTF-8 or longer than a file name
// may be.
std::vector<std::string> BadNames(const fs::path& dir) {
  std::vector<std::string> bad;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 255 || bexlon::utilities::ToUtf8(bexlon::utilities::ToWide(name)) != name) {
      bad.push_back(name);
    }
  }
  return bad;
}

}  // namespace

// Any name a file may have (up to 255 bytes, in UTF-8 characters of any
// width) works for a mock file: writes, saves of what was read and the lock
// among processes, and every name made beside it fits in a file name and
// stays valid UTF-8. Where it fits, each name is the file's own with the
// kind's suffix, as other processes of the kit look for it.
TEST_F(FileChannelFixture, AFileOfAnyNameIsWrittenSavedAndLocked) {
  // Four bytes, from the second byte on: one of them spans the cut of a
  // shortened name.
  const std::string wide = "\xF0\x9F\x98\x80";
  const std::string names[] = {"room.json",
                               NameOf(170, 'a'),
                               NameOf(180, 'b'),
                               NameOf(213, 'c'),
                               NameOf(214, 'd'),
                               NameOf(240, 'e'),
                               NameOf(249, 'f'),
                               NameOf(250, 'g'),
                               NameOf(255, 'h'),
                               [&wide] {
                                 std::string name = "x";
                                 while (name.size() < 246) name += wide;
                                 return name + ".json";
                               }()};
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    const fs::path path = dir_ / name;
    transport::FileChannel channel(path);
    std::stringstream first("{\"n\":1}");
    std::string error;
    ASSERT_TRUE(channel.WriteJson(first, error)) << error;
    std::string read;
    bexlon::platform::HeldFile file;
    ASSERT_TRUE(channel.ReadJson(read, file, error)) << error;
    bexlon::platform::AdvisoryLock lock;
    ASSERT_EQ(channel.LockAcrossProcesses(std::chrono::steady_clock::now(), lock, error),
              bexlon::platform::AdvisoryLockResult::kHeld)
        << error;
    // The lock file, under the file's own name where that fits.
    ASSERT_EQ(EntryCount(), 2u);
    if (name.size() + 6 <= 255) {
      EXPECT_TRUE(fs::exists(dir_ / ("." + name + ".lock")));
    }
    std::stringstream second("{\"n\":2}");
    ASSERT_TRUE(channel.ReplaceJson(second, file, error)) << error;
    EXPECT_EQ(BadNames(dir_), std::vector<std::string>{});
    channel.RemoveLeftoverTemporaries();
    lock.Release();
    EXPECT_EQ(Slurp(path), "{\"n\":2}");
    EXPECT_EQ(EntryCount(), 1u);
    fs::remove(path);
  }
  // The names made beside a file: the file's own where they fit, else one
  // of its own that fits.
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    const std::string suffix =
        ".0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0.18446744073709551615.18446744073709551615."
        "18446744073709551615.18446744073709551615.tmp";
    for (const std::string& kind : {std::string(".lock"), std::string(".rebooting"), suffix}) {
      const std::string made = transport::FileChannel::PathBeside(dir_ / name, kind).filename().string();
      EXPECT_LE(made.size(), 255u);
      if (1 + name.size() + kind.size() <= 255) {
        EXPECT_EQ(made, "." + name + kind);
      }
      // Another name's differs, however alike the two are.
      std::string other = name;
      other[other.size() - 6] ^= 1;
      EXPECT_NE(transport::FileChannel::PathBeside(dir_ / other, kind).filename().string(), made);
    }
  }
}

// What a save killed on the way left beside a file, in the names it gives
// them for a short and for a long file name: the text, and the file the
// save read as it read it, go; the file read but written anew in place
// since (its size changed, its time put back) is its user's and stays, as
// does any lock file of a file that is there; the lock file of a file gone
// goes.
TEST_F(FileChannelFixture, LeftoversOfAKilledSaveGoAndWhatIsNotTheirsStays) {
  // What to make beside the file, from a file holding "old" at `made`
  // (`version`, its version); true when it must stay.
  struct Leftover {
    const char* name;
    bool kept;
    std::function<fs::path(const fs::path& target, const fs::path& made,
                           const bexlon::platform::FileVersion& version)>
        make;
  };
  const auto exchanged = [](const fs::path& target, char first, std::uint64_t text,
                            const bexlon::platform::FileVersion& read) {
    return transport::FileChannel::PathBeside(
        target, "." + std::string(1, first) + "f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0." + std::to_string(text) +
                    "." + std::to_string(read.number) + "." + std::to_string(read.size) + "." +
                    std::to_string(static_cast<std::uint64_t>(read.written)) + ".tmp");
  };
  const Leftover leftovers[] = {
      {"a text being written", false,
       [](const fs::path& target, const fs::path&, const bexlon::platform::FileVersion&) {
         return transport::FileChannel::PathBeside(target, ".1f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0.tmp");
       }},
      {"a text about to be exchanged", false,
       [&](const fs::path& target, const fs::path&, const bexlon::platform::FileVersion& version) {
         return exchanged(target, '2', version.number, {1, 2, 3, true});
       }},
      {"the file read, as read", false,
       [&](const fs::path& target, const fs::path&, const bexlon::platform::FileVersion& version) {
         return exchanged(target, '3', 1, version);
       }},
      {"the file read, written anew in place in the same time", true,
       [&](const fs::path& target, const fs::path& made, const bexlon::platform::FileVersion& version) {
         const auto time = fs::last_write_time(made);
         { std::ofstream(made, std::ios::app) << "new"; }
         fs::last_write_time(made, time);
         return exchanged(target, '4', 1, version);
       }},
      {"the lock file of a file gone", false,
       [](const fs::path& target, const fs::path&, const bexlon::platform::FileVersion&) {
         const std::string name = target.filename().string();
         return transport::FileChannel::PathBeside(target.parent_path() / ("g" + name.substr(1)), ".lock");
       }},
      {"the lock file of a file there", true,
       [](const fs::path& target, const fs::path&, const bexlon::platform::FileVersion&) {
         const std::string name = target.filename().string();
         const fs::path there = target.parent_path() / ("t" + name.substr(1));
         std::ofstream(there) << "{}";
         return transport::FileChannel::PathBeside(there, ".lock");
       }},
  };
  for (const std::size_t bytes : {9u, 200u, 255u}) {
    for (const Leftover& leftover : leftovers) {
      SCOPED_TRACE(std::to_string(bytes) + " bytes, " + leftover.name);
      const fs::path target = dir_ / NameOf(bytes, 'r');
      { std::ofstream(target) << "{}"; }
      const fs::path made = dir_ / "made";
      { std::ofstream(made) << "old"; }
      bexlon::platform::FileVersion version;
      std::error_code ec;
      ASSERT_TRUE(bexlon::platform::FileVersionAt(made, version, ec));
      const fs::path left = leftover.make(target, made, version);
      fs::rename(made, left);
      transport::FileChannel(target).RemoveLeftoverTemporaries();
      EXPECT_EQ(fs::exists(left), leftover.kept);
      fs::remove_all(dir_);
      fs::create_directories(dir_);
    }
  }
}

namespace {

// The name the names made beside `file` start with (after their "."): its
// own, or the shortened form PathBeside gives it.
std::string StemBeside(const fs::path& file) {
  const std::string lock = transport::FileChannel::PathBeside(file, ".lock").filename().string();
  return lock.substr(1, lock.size() - 1 - std::string(".lock").size());
}

}  // namespace

// A file named as another file's shortened name (a long name's first 97 to
// 100 bytes, as many as hold whole UTF-8 characters, "~" and 16 hex digits)
// gets names of its own beside it: neither its lock, its restart name nor
// its save's names are the other file's, each file's lock is held at once,
// and neither file's clear-up takes the other's save's text. A name that
// only ends alike, too short to be a shortened one, keeps its own names.
TEST_F(FileChannelFixture, AFileNamedAsAnotherFilesShortenedNameHasNamesOfItsOwn) {
  // A long name with a character of 4, 3, 2 or 1 bytes whose last byte is
  // its 101st: its shortened form keeps the 97, 98, 99 or 100 bytes before
  // that character.
  for (const std::string character : {"\xF0\x9F\x98\x80", "\xE4\xBC\x9A", "\xC3\xA9", "l"}) {
    const std::size_t kept = 101 - character.size();
    SCOPED_TRACE(std::to_string(kept + 17) + "-byte shortened name");
    const fs::path longer =
        dir_ / (std::string(kept, 'l') + character + std::string(250 - 101 - 5, 'n') + ".json");
    ASSERT_EQ(longer.filename().string().size(), 250u);
    const fs::path alike = dir_ / StemBeside(longer);
    ASSERT_EQ(alike.filename().string().size(), kept + 17);
    ASSERT_NE(alike, longer);
    const std::string exchange =
        ".0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0.18446744073709551615.18446744073709551615."
        "18446744073709551615.18446744073709551615.tmp";
    const std::string text = ".1f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0.tmp";
    for (const std::string& kind : {std::string(".lock"), std::string(".rebooting"), text, exchange}) {
      SCOPED_TRACE(kind);
      EXPECT_NE(transport::FileChannel::PathBeside(alike, kind),
                transport::FileChannel::PathBeside(longer, kind));
      EXPECT_LE(transport::FileChannel::PathBeside(alike, kind).filename().string().size(), 255u);
    }
    const fs::path notes = dir_ / "notes~0123456789abcdef";
    EXPECT_EQ(transport::FileChannel::PathBeside(notes, ".lock"), dir_ / ".notes~0123456789abcdef.lock");

    for (const fs::path& file : {longer, alike}) std::ofstream(file) << "{}";
    std::string error;
    bexlon::platform::AdvisoryLock locks[2];
    ASSERT_EQ(
        transport::FileChannel(longer).LockAcrossProcesses(std::chrono::steady_clock::now(), locks[0], error),
        bexlon::platform::AdvisoryLockResult::kHeld)
        << error;
    EXPECT_EQ(
        transport::FileChannel(alike).LockAcrossProcesses(std::chrono::steady_clock::now(), locks[1], error),
        bexlon::platform::AdvisoryLockResult::kHeld)
        << error;
    for (auto& lock : locks) lock.Release();

    // Each file's save writing its text: a clear-up takes only its own file's.
    const fs::path longerText = transport::FileChannel::PathBeside(longer, text);
    const fs::path alikeText = transport::FileChannel::PathBeside(alike, text);
    for (const fs::path& written : {longerText, alikeText}) std::ofstream(written) << "{}";
    transport::FileChannel(alike).RemoveLeftoverTemporaries();
    EXPECT_TRUE(fs::exists(longerText));
    EXPECT_FALSE(fs::exists(alikeText));
    std::ofstream(alikeText) << "{}";
    transport::FileChannel(longer).RemoveLeftoverTemporaries();
    EXPECT_FALSE(fs::exists(longerText));
    EXPECT_TRUE(fs::exists(alikeText));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// What a clear-up does with the lock files in its directory: one that
// another holds stays while its file is gone for a moment (deleted and made
// again), so a third taker waits for it, whether the lock is named after the
// file's own name or its shortened one; one of a file that is there stays,
// also when the file's name looks shortened or may be a shortened one (a
// lock after such a name of a file that is there is not the kit's); such a
// lock of a file gone goes.
TEST_F(FileChannelFixture, ALockFileGoesOnlyOnceItsFileIsGoneAndNoOneHoldsIt) {
  using bexlon::platform::AdvisoryLockResult;
  struct Row {
    const char* name;
    std::string file;
    bool there;  // the file is there as the clear-up runs
    bool held;
    bool kept;
  };
  const std::string mayBeShortened = std::string(100, 'm') + "~0123456789abcdef";
  const Row rows[] = {
      {"a mock file made again, its lock held", "room.json", false, true, true},
      {"a long-named mock file made again, its lock held", NameOf(250, 'l'), false, true, true},
      {"a name that only looks shortened", "notes~0123456789abcdef", true, false, true},
      {"a name that may be a shortened one", mayBeShortened, true, false, true},
      {"a name that may be a shortened one, gone", mayBeShortened, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir_ / row.file;
    // Its lock; for a name that may be a shortened one, a lock named after
    // its own name, which the kit does not make.
    const fs::path lockPath = row.file == mayBeShortened ? dir_ / ("." + row.file + ".lock")
                                                         : transport::FileChannel::PathBeside(file, ".lock");
    std::ofstream(file) << "{}";
    std::ofstream(lockPath).flush();
    bexlon::platform::AdvisoryLock held;
    std::error_code ec;
    if (row.held) {
      ASSERT_EQ(
          bexlon::platform::TakeAdvisoryLock(lockPath, file, std::chrono::steady_clock::now(), held, ec),
          AdvisoryLockResult::kHeld)
          << ec.message();
    }
    if (!row.there) fs::remove(file);
    std::ofstream(dir_ / "other.json") << "{}";
    transport::FileChannel(dir_ / "other.json").RemoveLeftoverTemporaries();
    EXPECT_EQ(fs::exists(lockPath), row.kept);
    if (row.held) {
      std::ofstream(file) << "{}";
      bexlon::platform::AdvisoryLock third;
      std::string error;
      EXPECT_EQ(
          transport::FileChannel(file).LockAcrossProcesses(std::chrono::steady_clock::now(), third, error),
          AdvisoryLockResult::kBusy);
    }
    held.Release();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}
