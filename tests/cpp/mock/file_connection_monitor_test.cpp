// The mock-file monitor: watched directories, files that appear, change and
// vanish, the generated file of every product type seen as one connection,
// a restart, files whose names are not UTF-8, generic cameras behind the
// product filter, and directories full of files that are no mock documents.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "../platform/ExchangeRefusal.h"
#include "MockConnectionSupport.h"
#include "mock/channel/File.h"
#include "mock/channel/MockFileText.h"
#include "mock/connection/MockConnectionFacades.h"
#include "mock/connection/MockFileGeneration.h"
#include "network/transport/FileChannel.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

namespace physical = network::physical;
using physical::FileConnectionMonitor;
using std::chrono::milliseconds;

const FileConnectionMonitor::Timing kFast{milliseconds(5), milliseconds(20), milliseconds(0),
                                          milliseconds(5)};
const std::string kKrn120 =
    R"({"type": "krn120", "buildType": "release", "state": {"firmwareVersion": "1.0.0"}})";

std::string Added(const fs::path& path) { return "+" + path.string(); }
std::string Removed(const fs::path& path) { return "-" + path.string(); }

std::unique_ptr<FileConnectionMonitor> MakeMonitor(std::vector<physical::ProductFilter> filters = {}) {
  return std::make_unique<FileConnectionMonitor>(std::move(filters), std::vector<std::wstring>{}, 10, kFast);
}

std::vector<std::string> Names(const std::vector<std::shared_ptr<physical::Connection>>& connections) {
  std::vector<std::string> names;
  for (const auto& c : connections) names.push_back(EventRecorder::Narrow(c->name_));
  std::sort(names.begin(), names.end());
  return names;
}

// The process's current directory is `path` while it lives.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const fs::path& path) : before_(fs::current_path()) { fs::current_path(path); }
  ~CurrentDirectory() {
    std::error_code ec;
    fs::current_path(before_, ec);
  }
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  const fs::path before_;
};

// Waits until two walks of the monitor have looked at the files as they are
// now, and the refreshes they asked for are done.
void Settle(FileConnectionMonitor& monitor) {
  ASSERT_TRUE(monitor.WaitForWalksForTesting(2, std::chrono::seconds(20)));
  ASSERT_TRUE(monitor.WaitUntilIdleForTesting(std::chrono::seconds(20)));
}

TEST(FileConnectionMonitorSetUp, ConstructionRemembersTheMockFilesOfItsDirectories) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  WriteText(dir / "a.json", kKrn120);
  WriteText(dir / "notes.txt", "x");
  WriteText(dir / "sub" / "b.json", "not parsed here");
  fs::create_symlink("loop.json", dir / "loop.json");

  const FileConnectionMonitor empty({}, {}, 10, kFast);
  EXPECT_EQ(empty.Type(), physical::ConnectionType::File);
  EXPECT_TRUE(empty.RememberedFiles().empty());
  EXPECT_EQ(empty.Setting(), 10);

  const FileConnectionMonitor monitor({}, {dir.path().wstring()}, 10, kFast);
  const auto files = monitor.RememberedFiles();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at((dir / "a.json").string()), fs::last_write_time(dir / "a.json"));
  EXPECT_EQ(files.count((dir / "sub" / "b.json").string()), 1u);

  EXPECT_THROW(FileConnectionMonitor({}, {(dir / "missing").wstring()}, 10, kFast), fs::filesystem_error);
}

TEST(FileConnectionMonitorSetUp, DestroyingAnUnstartedMonitorWaitsOnlyForItsStartBound) {
  FileConnectionMonitor::Timing timing = kFast;
  timing.startWait = milliseconds(60);
  auto monitor = std::make_unique<FileConnectionMonitor>(std::vector<physical::ProductFilter>{},
                                                         std::vector<std::wstring>{}, 10, timing);
  const auto start = std::chrono::steady_clock::now();
  monitor.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, milliseconds(60));
  EXPECT_LT(took, milliseconds(1000));
}

TEST(FileConnectionMonitorDirectories, AddingAndRemovingDirectories) {
  TempDir dir;
  fs::create_directory(dir / "set.two");
  WriteText(dir / "a.json", kKrn120);
  WriteText(dir / "b.json", kKrn120);
  WriteText(dir / "C.JSON", kKrn120);
  WriteText(dir / "broken.json", "{");
  WriteText(dir / "set.two" / "c.json", kKrn120);
  auto monitor = MakeMonitor();

  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  EXPECT_TRUE(found);
  // Capital extensions are no mock files; invalid JSON is not remembered here.
  EXPECT_EQ(monitor->RememberedFiles().size(), 3u);  // a, b and set.two/c
  EXPECT_EQ(monitor->RememberedFiles().count((dir / "broken.json").string()), 0u);

  monitor->AddMockDirectory(dir.path().wstring(), found);
  EXPECT_FALSE(found);
  // A file's path and a doubled separator stand for the same directory.
  monitor->AddMockDirectory((dir / "a.json").wstring(), found);
  monitor->AddMockDirectory(dir.path().parent_path().wstring() + L"//" + dir.path().filename().wstring(),
                            found);
  EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{dir.path().wstring()});
  EXPECT_EQ(Names(monitor->EnumerateConnections()),
            (std::vector<std::string>{(dir / "a.json").string(), (dir / "b.json").string(),
                                      (dir / "set.two" / "c.json").string()}));

  monitor->RemoveMockDirectory(dir.path().wstring());
  EXPECT_TRUE(monitor->RememberedFiles().empty());
  EXPECT_TRUE(monitor->EnumerateConnections().empty());
  // A directory that no longer exists still leaves the list.
  fs::create_directory(dir / "gone");
  monitor->AddMockDirectory((dir / "gone" / "").wstring(), found);
  fs::remove(dir / "gone");
  monitor->RemoveMockDirectory((dir / "gone" / "").wstring());
  EXPECT_TRUE(monitor->WatchedDirectories().empty());
}

// A directory whose name has a dot in it (a name mkdtemp made, "mocks.d") is
// watched as itself: the ".json" files of its parent's tree are no devices
// of it. Its path leaves the list also once it is gone, and a file's path
// beside it still stands for the parent.
TEST(FileConnectionMonitorDirectories, ADottedDirectoryIsItselfNotItsParent) {
  TempDir dir;
  fs::create_directory(dir / "mocks.d");
  fs::create_directory(dir / "other");
  WriteText(dir / "mocks.d" / "x.json", kKrn120);
  WriteText(dir / "other" / "y.json", kKrn120);
  WriteText(dir / "z.json", kKrn120);
  auto monitor = MakeMonitor();
  bool found = false;
  monitor->AddMockDirectory((dir / "mocks.d").wstring(), found);
  EXPECT_TRUE(found);
  EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{(dir / "mocks.d").wstring()});
  EXPECT_EQ(Names(monitor->EnumerateConnections()),
            std::vector<std::string>{(dir / "mocks.d" / "x.json").string()});

  fs::remove_all(dir / "mocks.d");
  monitor->RemoveMockDirectory((dir / "mocks.d").wstring());
  EXPECT_TRUE(monitor->WatchedDirectories().empty());
  EXPECT_TRUE(monitor->RememberedFiles().empty());

  monitor->AddMockDirectory((dir / "z.json").wstring(), found);
  EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{dir.path().wstring()});
  monitor->RemoveMockDirectory((dir / "z.json").wstring());
  EXPECT_TRUE(monitor->WatchedDirectories().empty());

  // What a path stands for: the directory that holds the mock file it
  // names (a ".json" name that is no directory), else the directory itself,
  // existing or not (another file too); always absolute.
  fs::create_directory(dir / "box.json");
  WriteText(dir / "notes", "x");
  const CurrentDirectory inDir(dir.path());
  const std::vector<std::pair<std::wstring, fs::path>> rows = {
      {(dir / "fresh.d").wstring(), dir / "fresh.d"},
      {(dir / "fresh.d" / "").wstring(), dir / "fresh.d"},
      {L"fresh.d", dir / "fresh.d"},
      {L"./fresh.d/.", dir / "fresh.d"},
      {(dir / "new.json").wstring(), dir.path()},
      {L"new.json", dir.path()},
      {(dir / "new.json" / "").wstring(), dir / "new.json"},
      {(dir / "notes").wstring(), dir / "notes"},
      {(dir / "box.json").wstring(), dir / "box.json"},
      {L"../" + dir.path().filename().wstring(), dir.path()},
  };
  for (const auto& [path, meant] : rows) {
    EXPECT_EQ(FileConnectionMonitor::NormaliseDirectory(path), meant) << EventRecorder::Narrow(path);
  }
  // A file that is no mock file is no directory: nothing of its parent's
  // tree is watched.
  monitor->AddMockDirectory((dir / "notes").wstring(), found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(monitor->RememberedFiles().empty());
  // Decided as it is added: the same path removes it, whatever stands there
  // by then.
  monitor->AddMockDirectory((dir / "new.json").wstring(), found);
  fs::create_directory(dir / "new.json");
  monitor->AddMockDirectory(L"fresh.d", found);
  fs::create_directory(dir / "fresh.d");
  EXPECT_EQ(monitor->WatchedDirectories(),
            (std::vector<std::wstring>{(dir / "notes").wstring(), dir.path().wstring(),
                                       (dir / "fresh.d").wstring()}));
  monitor->RemoveMockDirectory((dir / "notes").wstring());
  monitor->RemoveMockDirectory((dir / "new.json").wstring());
  monitor->RemoveMockDirectory(L"fresh.d");
  EXPECT_TRUE(monitor->WatchedDirectories().empty());
}

// A dotted directory added before it exists (an application adds its
// folder, then lets the generator make it) is watched as itself once made:
// the JSON files beside it and in its parent's tree are neither remembered
// nor read.
TEST(FileConnectionMonitorDirectories, ADottedDirectoryAddedBeforeItExistsIsItself) {
  TempDir dir;
  fs::create_directories(dir / "other-app" / "mocks");
  WriteText(dir / "other-app" / "mocks" / "y.json", kKrn120);
  WriteText(dir / "settings.json", R"({"type": "krn160", "theme": "dark"})");
  auto monitor = MakeMonitor();
  bool found = true;
  monitor->AddMockDirectory((dir / "app-mocks.d").wstring(), found);
  EXPECT_FALSE(found);
  EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{(dir / "app-mocks.d").wstring()});
  monitor->Start();
  {
    DiagnosticCapture quiet;
    std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
    ASSERT_TRUE(mock::GenerateMockDeviceFile(2, 1, 4, 67187, 0, dir / "app-mocks.d" / "room.json", 3, pids));
  }
  Settle(*monitor);
  EXPECT_EQ(monitor->RememberedFiles().size(), 1u);
  EXPECT_EQ(Names(monitor->EnumerateConnections()),
            std::vector<std::string>{(dir / "app-mocks.d" / "room.json").string()});
  monitor->RemoveMockDirectory((dir / "app-mocks.d").wstring());
  EXPECT_TRUE(monitor->WatchedDirectories().empty());
}

// Any spelling of a watched directory removes it: with or without a
// trailing separator, relative or absolute, through a symbolic link or not,
// the path of a mock file in it; also once the directory (and so the link's
// target) is gone, and once a link on its way leads elsewhere: the link
// pointed at a sibling, or the directory itself replaced by a link to it.
// The directory is the one decided as it was added: nothing of the sibling
// is remembered, the file of a directory replaced by a link is taken as
// gone, and a link spelling that did not add it no longer names it once
// pointed elsewhere. Every pair of spellings, both ways.
TEST(FileConnectionMonitorDirectories, AnySpellingOfAWatchedDirectoryRemovesIt) {
  TempDir dir;
  const fs::path mocks = dir / "mocks.d";
  const fs::path sib = dir / "sib";
  fs::create_directory_symlink(mocks, dir / "link");
  // Another application's folder, with files of the same names.
  fs::create_directory(sib);
  WriteText(sib / "a.json", kKrn120);
  WriteText(sib / "b.json", R"({"type": "krn160", "theme": "dark"})");
  const CurrentDirectory inDir(dir.path());
  struct Spelling {
    std::string name;
    std::wstring path;
    bool throughTheLink;
  };
  const std::vector<Spelling> spellings = {
      {"absolute", mocks.wstring(), false},
      {"slash", (mocks / "").wstring(), false},
      {"relative", L"mocks.d", false},
      {"relative slash", L"mocks.d/", false},
      {"dots", (dir.path() / "." / "mocks.d" / ".").wstring(), false},
      {"up and down", (mocks / ".." / "mocks.d").wstring(), false},
      {"link", (dir / "link").wstring(), true},
      {"link slash", (dir / "link" / "").wstring(), true},
      {"file", (mocks / "a.json").wstring(), false},
      {"relative file", L"./mocks.d/a.json", false},
      {"file through the link", (dir / "link" / "a.json").wstring(), true},
  };
  enum class Then { kNothing, kGone, kLinkPointedAtTheSibling, kReplacedByALinkToTheSibling };
  const std::map<Then, std::string> thens = {
      {Then::kNothing, ""},
      {Then::kGone, " once gone"},
      {Then::kLinkPointedAtTheSibling, " once the link leads to sib"},
      {Then::kReplacedByALinkToTheSibling, " once replaced by a link"}};
  // One walking monitor for every row: a row that passes leaves it
  // watching nothing.
  const auto walking = [] {
    auto made = MakeMonitor();
    made->Start();
    return made;
  };
  auto monitor = walking();
  const auto walked = [&] { return monitor->WaitForWalksForTesting(1, std::chrono::seconds(20)); };
  bool found = false;
  std::vector<std::string> kept;
  for (const auto& [then, thenText] : thens) {
    for (const Spelling& added : spellings) {
      for (const Spelling& removed : spellings) {
        fs::create_directory(mocks);
        WriteText(mocks / "a.json", kKrn120);
        monitor->AddMockDirectory(added.path, found);
        const std::string row = added.name + ", removed as " + removed.name + thenText;
        // Watched as mocks.d, its file named by its real path.
        if (monitor->WatchedDirectories() != std::vector<std::wstring>{mocks.wstring()} ||
            monitor->RememberedFiles().size() != 1 ||
            monitor->RememberedFiles().count((mocks / "a.json").string()) != 1) {
          kept.push_back(row + ": not watched");
          monitor = walking();
          continue;
        }
        // What the monitor remembers once a walk has seen the change.
        std::map<std::string, fs::file_time_type> remembered;
        if (then == Then::kGone) fs::remove_all(mocks);
        if (then == Then::kLinkPointedAtTheSibling) {
          fs::remove(dir / "link");
          fs::create_directory_symlink(sib, dir / "link");
        }
        if (then == Then::kReplacedByALinkToTheSibling) {
          fs::rename(mocks, dir / "mocks.old");
          fs::create_directory_symlink(sib, mocks);
        }
        if (then == Then::kLinkPointedAtTheSibling || then == Then::kReplacedByALinkToTheSibling) {
          if (!walked()) kept.push_back(row + ": no walk");
          remembered = monitor->RememberedFiles();
        }
        // A link spelling that did not add it names the sibling now.
        const bool named =
            then != Then::kLinkPointedAtTheSibling || added.throughTheLink || !removed.throughTheLink;
        monitor->RemoveMockDirectory(removed.path);
        const bool gone = monitor->WatchedDirectories().empty() && monitor->RememberedFiles().empty();
        if (gone != named) kept.push_back(row + (named ? "" : ": removed"));
        // The watch stayed on mocks.d, and took nothing of sib; a file whose
        // directory is a link to sib now was taken as gone.
        const bool keptToMocks = remembered.size() == 1 && remembered.count((mocks / "a.json").string()) == 1;
        if (then == Then::kLinkPointedAtTheSibling && !keptToMocks) kept.push_back(row + ": moved");
        if (then == Then::kReplacedByALinkToTheSibling && !remembered.empty())
          kept.push_back(row + ": moved");
        if (!gone) monitor = walking();
        if (then == Then::kLinkPointedAtTheSibling) {
          fs::remove(dir / "link");
          fs::create_directory_symlink(mocks, dir / "link");
        }
        if (then == Then::kReplacedByALinkToTheSibling) {
          fs::remove(mocks);
          fs::rename(dir / "mocks.old", mocks);
        }
      }
    }
  }
  EXPECT_EQ(kept, std::vector<std::string>{});

  // One directory added by its path and through a link to it is watched
  // once: its file is one connection, named by its real path, and either
  // spelling ends the watch.
  for (const fs::path& second : {dir / "link", mocks}) {
    const fs::path first = second == mocks ? dir / "link" : mocks;
    monitor->AddMockDirectory(first.wstring(), found);
    monitor->AddMockDirectory(second.wstring(), found);
    EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{mocks.wstring()});
    EXPECT_EQ(Names(monitor->EnumerateConnections()), std::vector<std::string>{(mocks / "a.json").string()});
    monitor->RemoveMockDirectory(second.wstring());
    EXPECT_TRUE(monitor->WatchedDirectories().empty()) << second;
  }

  // A directory added before anything stands at its name, where a link to a
  // directory is made then, is that directory from the walk that finds it:
  // its files are named by their real paths, and the target's path removes
  // it.
  fs::create_directory(dir / "target");
  WriteText(dir / "target" / "t.json", kKrn120);
  monitor->AddMockDirectory((dir / "later").wstring(), found);
  fs::create_directory_symlink(dir / "target", dir / "later");
  ASSERT_TRUE(walked());
  EXPECT_EQ(Names(monitor->EnumerateConnections()),
            std::vector<std::string>{(dir / "target" / "t.json").string()});
  monitor->RemoveMockDirectory((dir / "target").wstring());
  EXPECT_TRUE(monitor->WatchedDirectories().empty());
  EXPECT_TRUE(monitor->RememberedFiles().empty());

  // Other directories are not it: its parent, a directory below it, a
  // directory beside it with a name alike.
  fs::create_directories(mocks / "sub");
  monitor->AddMockDirectory(mocks.wstring(), found);
  for (const fs::path& other :
       {dir.path(), mocks / "sub", mocks / "sub" / "a.json", dir / "mocks", dir / "mocks.d.json"}) {
    monitor->RemoveMockDirectory(other.wstring());
  }
  EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{mocks.wstring()});

  // A link's ".." is the system's: "alias/up", the link "../mocks.d" in
  // x/inner reached through the link "alias", names x/mocks.d and removes
  // it, never the mocks.d beside "alias".
  const fs::path named = dir / "x" / "mocks.d";
  fs::create_directories(dir / "x" / "inner");
  fs::create_directory(named);
  fs::create_directory_symlink(dir / "x" / "inner", dir / "alias");
  fs::create_directory_symlink("../mocks.d", dir / "x" / "inner" / "up");
  monitor->AddMockDirectory(named.wstring(), found);
  monitor->RemoveMockDirectory((dir / "alias" / "up").wstring());
  EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{mocks.wstring()});

  // An empty path, added and removed, has no files below it.
  WriteText(mocks / "a.json", kKrn120);
  monitor->AddMockDirectory(mocks.wstring(), found);
  monitor->AddMockDirectory(L"", found);
  monitor->RemoveMockDirectory(L"");
  EXPECT_EQ(monitor->RememberedFiles().size(), 1u);
}

// Each add is the directory it is found to be once it is a directory, never
// the one another add's path led to before: "ln", a link whose target "a" is
// not made yet, and "a" itself, are two directories once "ln" is pointed at
// "b" before "a" is made; while "a" is still not made, "a"'s own path
// removes "a", not "ln" that led there. Added through a link to a directory
// watched already, a path is that directory: the path it named (the link,
// for the path of a mock file in it) removes it, also once the link leads
// elsewhere.
TEST(FileConnectionMonitorDirectories, EachAddIsTheDirectoryItIsFoundToBe) {
  TempDir dir;
  fs::create_directory(dir / "b");
  WriteText(dir / "b" / "y.json", kKrn120);
  fs::create_directory_symlink(dir / "a", dir / "ln");
  auto monitor = MakeMonitor();
  monitor->Start();
  const auto walked = [&] { return monitor->WaitForWalksForTesting(1, std::chrono::seconds(20)); };
  bool found = false;
  monitor->AddMockDirectory((dir / "ln").wstring(), found);
  monitor->AddMockDirectory((dir / "a").wstring(), found);
  monitor->RemoveMockDirectory((dir / "a").wstring());
  EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{(dir / "ln").wstring()});
  monitor->RemoveMockDirectory((dir / "ln").wstring());
  EXPECT_TRUE(monitor->WatchedDirectories().empty());
  monitor->AddMockDirectory((dir / "ln").wstring(), found);
  monitor->AddMockDirectory((dir / "a").wstring(), found);
  fs::remove(dir / "ln");
  fs::create_directory_symlink(dir / "b", dir / "ln");
  ASSERT_TRUE(walked());
  fs::create_directory(dir / "a");
  WriteText(dir / "a" / "x.json", kKrn120);
  ASSERT_TRUE(walked());
  EXPECT_EQ(monitor->WatchedDirectories(),
            (std::vector<std::wstring>{(dir / "b").wstring(), (dir / "a").wstring()}));
  EXPECT_EQ(Names(monitor->EnumerateConnections()),
            (std::vector<std::string>{(dir / "a" / "x.json").string(), (dir / "b" / "y.json").string()}));
  monitor->RemoveMockDirectory((dir / "a").wstring());
  EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{(dir / "b").wstring()});
  monitor->RemoveMockDirectory((dir / "ln").wstring());
  EXPECT_TRUE(monitor->WatchedDirectories().empty());

  fs::create_directory(dir / "mocks.d");
  fs::create_directory_symlink(dir / "mocks.d", dir / "link");
  for (const fs::path& added : {dir / "link" / "a.json", dir / "link"}) {
    monitor->AddMockDirectory((dir / "mocks.d").wstring(), found);
    monitor->AddMockDirectory(added.wstring(), found);
    EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{(dir / "mocks.d").wstring()});
    fs::remove(dir / "link");
    fs::create_directory_symlink(dir / "b", dir / "link");
    monitor->RemoveMockDirectory((dir / "link").wstring());
    EXPECT_TRUE(monitor->WatchedDirectories().empty()) << added;
    fs::remove(dir / "link");
    fs::create_directory_symlink(dir / "mocks.d", dir / "link");
  }

  // Added again once it leads elsewhere, a path watched already walks the
  // directory decided for it, nothing of where it leads now: a restart copy
  // left there stays as it is.
  WriteText(dir / "mocks.d" / "m.json", kKrn120);
  WriteText(dir / "b" / ".z.json.rebooting", kKrn120);
  monitor->AddMockDirectory((dir / "link").wstring(), found);
  fs::remove(dir / "link");
  fs::create_directory_symlink(dir / "b", dir / "link");
  monitor->AddMockDirectory((dir / "link").wstring(), found);
  EXPECT_FALSE(found);
  EXPECT_TRUE(fs::exists(dir / "b" / ".z.json.rebooting"));
  EXPECT_FALSE(fs::exists(dir / "b" / "z.json"));
  EXPECT_EQ(monitor->WatchedDirectories(), std::vector<std::wstring>{(dir / "mocks.d").wstring()});
  EXPECT_EQ(Names(monitor->EnumerateConnections()),
            std::vector<std::string>{(dir / "mocks.d" / "m.json").string()});
}

// A symbolic link put in the place of the watched directory, or of one
// below it (to another application's folder, to nothing, or to itself),
// leaves that directory unwalked: its files are taken as gone by the next
// walk, and nothing where the link leads is remembered or touched (a
// restart copy there is not put back). Put back, it is walked again.
TEST(FileConnectionMonitorDirectories, ADirectoryALinkTakesThePlaceOfIsNotWalked) {
  struct Row {
    const char* swapped;  // below mine.d: "" for mine.d itself
    const char* to;       // "sib", "nothing" or "itself"
  };
  const Row rows[] = {{"", "sib"},    {"", "nothing"},    {"", "itself"},
                      {"sub", "sib"}, {"sub", "nothing"}, {"sub", "itself"}};
  const auto entries = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  };
  std::vector<std::string> wrong;
  for (const Row& row : rows) {
    const std::string name = std::string(*row.swapped != '\0' ? "mine.d/sub" : "mine.d") + " to " + row.to;
    TempDir dir;
    const fs::path mine = dir / "mine.d";
    const fs::path swapped = *row.swapped != '\0' ? mine / row.swapped : mine;
    fs::create_directories(mine / "sub");
    fs::create_directory(dir / "sib");
    WriteText(mine / "x.json", kKrn120);
    WriteText(mine / "sub" / "y.json", kKrn120);
    WriteText(dir / "sib" / "x.json", kKrn120);
    WriteText(dir / "sib" / "y.json", kKrn120);
    WriteText(dir / "sib" / ".z.json.rebooting", kKrn120);
    const std::set<std::string> sib = entries(dir / "sib");
    auto monitor = MakeMonitor();
    monitor->Start();
    bool found = false;
    monitor->AddMockDirectory(mine.wstring(), found);
    const auto remembered = [&] {
      std::set<std::string> names;
      for (const auto& [path, written] : monitor->RememberedFiles()) {
        names.insert(fs::path(path).lexically_relative(dir.path()).string());
      }
      return names;
    };
    const std::set<std::string> both{"mine.d/sub/y.json", "mine.d/x.json"};
    if (remembered() != both) wrong.push_back(name + ": not watched");
    fs::rename(swapped, dir / "old");
    const std::string to = row.to;
    fs::create_directory_symlink(to == "sib"       ? dir / "sib"
                                 : to == "nothing" ? dir / "nothing"
                                                   : swapped,
                                 swapped);
    if (!monitor->WaitForWalksForTesting(1, std::chrono::seconds(20))) wrong.push_back(name + ": no walk");
    const std::set<std::string> kept =
        *row.swapped != '\0' ? std::set<std::string>{"mine.d/x.json"} : std::set<std::string>{};
    if (remembered() != kept) wrong.push_back(name + ": still remembered");
    if (entries(dir / "sib") != sib) wrong.push_back(name + ": sib changed");
    fs::remove(swapped);
    fs::rename(dir / "old", swapped);
    if (!monitor->WaitForWalksForTesting(1, std::chrono::seconds(20))) wrong.push_back(name + ": no walk");
    if (remembered() != both) wrong.push_back(name + ": not watched once put back");
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

// Removing a directory forgets every file remembered below it, also one
// that was not there as the directory was removed (deleted, and written
// again right after): no file of a directory no longer watched stays listed.
// A file found gone then is reported removed by the refresh it asks for, as
// a walk that found it gone would.
TEST(FileConnectionMonitorDirectories, RemovingADirectoryForgetsEveryFileRememberedBelowIt) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  WriteText(dir / "a.json", kKrn120);
  WriteText(dir / "sub" / "b.json", kKrn120);
  WriteText(dir / "stays.json", kKrn120);
  auto monitor = MakeMonitor();
  EventRecorder events(*monitor);
  bool found = false;
  // Not walking yet: no walk finds the files gone before the removal does.
  monitor->AddMockDirectory(dir.path().wstring(), found);
  ASSERT_TRUE(events.WaitForCount(3));
  ASSERT_TRUE(monitor->WaitUntilIdleForTesting(std::chrono::seconds(20)));
  events.Clear();
  fs::remove(dir / "a.json");
  fs::remove(dir / "sub" / "b.json");
  monitor->RemoveMockDirectory(dir.path().wstring());
  WriteText(dir / "a.json", kKrn120);
  WriteText(dir / "sub" / "b.json", kKrn120);
  EXPECT_TRUE(monitor->RememberedFiles().empty());
  monitor->Start();
  Settle(*monitor);
  std::vector<std::string> seen = events.Events();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{Removed(dir / "a.json"), Removed(dir / "stays.json"),
                                            Removed(dir / "sub" / "b.json")}));
  EXPECT_TRUE(monitor->EnumerateConnections().empty());
}

TEST(FileConnectionMonitorRun,
     EveryGeneratedProductAppearsOnceChangesAreNoEventsAndRemovalsArePublishedOnce) {
  TempDir dir;
  auto monitor = MakeMonitor();
  EventRecorder events(*monitor);
  bool found = true;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  EXPECT_FALSE(found);
  monitor->Start();

  std::atomic<std::int32_t> pids{mock::kFirstMockPidCounter};
  // Product ids as the device manager passes them; the camera's is generated.
  struct Product {
    int code;
    std::string name;
    int pid;
  };
  const std::vector<Product> products = {
      {0, "bar-120.json", 2},    {1, "dual-room.json", 1}, {2, "krn160-a.json", 3}, {3, "cam.json", 17},
      {4, "Desk Cam-1.json", 0}, {5, "hub-2-1-x.json", 0}, {6, "room-SP.json", 0},  {7, "pod-MP.json", 0}};
  monitor->AddProductFilter({23699, 33});  // the generated camera's ids
  std::vector<std::string> expected;
  {
    DiagnosticCapture quiet;
    for (const Product& p : products) {
      ASSERT_TRUE(mock::GenerateMockDeviceFile(p.code, 1, 4, 67187, 0, dir / p.name, p.pid, pids));
      expected.push_back(Added(dir / p.name));
    }
  }
  ASSERT_TRUE(events.WaitForCount(products.size()));
  Settle(*monitor);
  std::vector<std::string> seen = events.Events();
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);

  // Each connection's facade tells its product type.
  for (const auto& connection : events.Connections()) {
    const auto file = std::dynamic_pointer_cast<physical::FileConnection>(connection);
    ASSERT_TRUE(file);
    const protocol::connection::File facade(file);
    const std::string name = file->FilePath().filename().string();
    const auto product =
        std::find_if(products.begin(), products.end(), [&](const Product& p) { return p.name == name; });
    ASSERT_NE(product, products.end());
    EXPECT_EQ(facade.GetProductType(), product->code) << name;
  }

  events.Clear();
  WriteText(dir / "cam.json", R"({"type": "vyc70", "buildType": "development"})");
  Settle(*monitor);
  EXPECT_TRUE(events.Events().empty());

  fs::remove(dir / "cam.json");
  ASSERT_TRUE(events.WaitForCount(1));
  Settle(*monitor);
  EXPECT_EQ(events.Events(), std::vector<std::string>{Removed(dir / "cam.json")});
}

TEST(FileConnectionMonitorRun, ARestartMakesTheDeviceVanishAndComeBack) {
  TempDir dir;
  const fs::path path = dir / "bar.json";
  WriteText(path, kKrn120);
  auto monitor = MakeMonitor();
  EventRecorder events(*monitor);
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  monitor->Start();
  ASSERT_TRUE(events.WaitForCount(1));
  const auto connection = std::dynamic_pointer_cast<physical::FileConnection>(events.Connections()[0]);
  ASSERT_TRUE(connection);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  protocol::connection::File facade(connection, {milliseconds(5000), [&](milliseconds) { released.wait(); }});
  auto config = std::dynamic_pointer_cast<protocol::channel::File>(facade.channels_["config"]);
  ASSERT_TRUE(config);
  std::thread restart([&] { config->Reboot(); });
  EXPECT_TRUE(events.WaitForCount(2));
  EXPECT_EQ(events.Events(), (std::vector<std::string>{Added(path), Removed(path)}));
  release.set_value();
  restart.join();
  ASSERT_TRUE(events.WaitForCount(3));
  EXPECT_EQ(events.Events().back(), Added(path));
  EXPECT_EQ(ReadText(path), kKrn120);
}

// Another program that sets a mock file aside under its restart name again
// as soon as it stands at its name (taking no restart lock, so every walk
// puts it back), faster than any walk goes on: no walk keeps going after
// its put-back, and another directory added meanwhile is taken in while
// that program still renames, long before it has made 500 renames.
TEST(FileConnectionMonitorRun, AFileKeptBeingSetAsideHoldsUpNoWalkNorAnotherDirectory) {
  constexpr int kRenames = 500;
  TempDir busy;
  TempDir other;
  const fs::path path = busy / "room.json";
  const fs::path aside = protocol::channel::File::RebootingPath(path);
  WriteText(aside, kKrn120);
  WriteText(other / "bar.json", kKrn120);
  std::atomic<int> renames{0};
  const AfterRenames renamer([&](const char* from, const char* to) {
    if (fs::path(to) == path && renames < kRenames && ::rename(to, from) == 0) ++renames;
  });
  auto monitor = MakeMonitor();
  bool found = false;
  monitor->AddMockDirectory(busy.path().wstring(), found);
  monitor->Start();
  std::atomic<bool> added{false};
  std::thread adder([&] {
    bool foundThere = false;
    monitor->AddMockDirectory(other.path().wstring(), foundThere);
    added = foundThere;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!added && renames < kRenames && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_TRUE(added) << renames << " renames";
  EXPECT_LT(renames, kRenames);
  adder.join();
  EXPECT_EQ(monitor->RememberedFiles().count((other / "bar.json").string()), 1u);
  monitor.reset();  // before the renamer goes
}

// The names of `files`, without their directory.
std::set<std::string> FileNames(const std::map<std::string, fs::file_time_type>& files) {
  std::set<std::string> names;
  for (const auto& file : files) names.insert(fs::path(file.first).filename().string());
  return names;
}

// A walk that puts back the restart copies that processes ended in their
// gaps left lists the files it put back itself, wherever the directory's
// order puts their names (before or after the copy): the walk of a monitor
// being made, and the one of AddMockDirectory, which resolves with them.
TEST(FileConnectionMonitorRun, AWalkListsTheFilesItPutsBack) {
  TempDir dir;
  std::set<std::string> names;
  const auto leaveCopies = [&] {
    for (int i = 0; i < 16; ++i) {
      const std::string name = "room-" + std::to_string(i) + ".json";
      WriteText(protocol::channel::File::RebootingPath(dir / name), kKrn120);
      names.insert(name);
    }
  };
  leaveCopies();
  EXPECT_EQ(FileNames(FileConnectionMonitor({}, {dir.path().wstring()}, 10, kFast).RememberedFiles()), names);
  for (const auto& name : names) fs::remove(dir / name);
  leaveCopies();
  auto monitor = MakeMonitor();
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  EXPECT_TRUE(found);
  EXPECT_EQ(FileNames(monitor->RememberedFiles()), names);
}

// A directory taken off the watch while a walk goes through it (here as the
// walk puts a copy back) has nothing of that walk taken in.
TEST(FileConnectionMonitorRun, ADirectoryRemovedDuringAWalkHasNothingOfItTakenIn) {
  TempDir dir;
  WriteText(dir / "bar.json", kKrn120);
  auto monitor = MakeMonitor();
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  std::atomic<bool> removed{false};
  const AfterRenames removal([&](const char*, const char* to) {
    if (fs::path(to) == dir / "room.json" && !removed.exchange(true)) {
      monitor->RemoveMockDirectory(dir.path().wstring());
    }
  });
  monitor->Start();
  WriteText(protocol::channel::File::RebootingPath(dir / "room.json"), kKrn120);
  Settle(*monitor);
  EXPECT_TRUE(removed);
  EXPECT_TRUE(monitor->RememberedFiles().empty());
  EXPECT_TRUE(monitor->EnumerateConnections().empty());
  monitor.reset();  // before the removal's action goes
}

// Files whose names are not UTF-8, and differ only in such a byte, are two
// connections: each one's facade reads its own file, and the one removed is
// the one published gone.
TEST(FileConnectionMonitorRun, FilesNamedInBytesThatAreNotUtf8AreConnectionsOfTheirOwn) {
  TempDir dir;
  const fs::path krn120 = dir / "\xE9\xFF.json";
  const fs::path vyc70 = dir / "\xE8\xFF.json";
  WriteText(krn120, kKrn120);
  WriteText(vyc70, R"({"type": "vyc70", "buildType": "release"})");
  auto monitor = MakeMonitor();
  EventRecorder events(*monitor);
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  EXPECT_TRUE(found);
  monitor->Start();
  ASSERT_TRUE(events.WaitForCount(2));
  std::map<fs::path, std::int32_t> products;
  for (const auto& connection : events.Connections()) {
    const auto file = std::dynamic_pointer_cast<physical::FileConnection>(connection);
    ASSERT_TRUE(file);
    products[file->FilePath()] = protocol::connection::File(file).GetProductType();
  }
  EXPECT_EQ(products, (std::map<fs::path, std::int32_t>{{krn120, device::ProductType::KRN120},
                                                        {vyc70, device::ProductType::VYC70}}));

  fs::remove(krn120);
  ASSERT_TRUE(events.WaitForCount(3));
  Settle(*monitor);
  ASSERT_EQ(events.Events().size(), 3u);
  EXPECT_EQ(events.Events()[2].front(), '-');
  EXPECT_EQ(std::dynamic_pointer_cast<physical::FileConnection>(events.Connections()[2])->FilePath(), krn120);
}

// Files that are no usable mock documents, each made in the directory.
struct Unusable {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* reason;
};

std::function<void(const fs::path&)> Text(std::string text) {
  return [text](const fs::path& p) { WriteText(p, text); };
}

// The lines of `text` that name `path` followed by a blank.
std::size_t CountLines(const std::string& text, const fs::path& path) {
  std::istringstream lines(text);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);)
    count += line.find(path.string() + " ") != std::string::npos;
  return count;
}

TEST(FileConnectionMonitorRun, FilesThatAreNoMockDocumentsAreSkippedAndTraced) {
  const std::vector<Unusable> cases = {
      {"malformed.json", Text(R"({"type": krn120})"), "parse error"},
      {"empty.json", Text(""), "empty"},
      {"half.json", Text(R"({"type": "krn120", "state": {"firm)"), "parse error"},
      {"huge.json",
       [](const fs::path& p) {
         WriteText(p, "{}");
         fs::resize_file(p, network::transport::FileChannel::kMaxDocumentBytes + 1);
       },
       "limit"},
      {"deep.json", Text(std::string(100000, '[')), "nested deeper"},
      {"dense.json", Text(DenseDocument(400000)), "in memory"},
      {"loop.json", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, "symbolic links"},
      {"pipe.json", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"folder.json", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"typed.json", Text(R"({"type": 120})"), "\"type\" must be a string"},
      {"cam.json", Text(R"({"type": "generic-uvc", "state": {"vid": "x1", "pid": "2"}})"),
       "not a decimal number"},
  };
  TempDir dir;
  TraceCapture traces;
  DiagnosticCapture diagnostics;
  WriteText(dir / "good.json", kKrn120);
  WriteText(dir / "array.json", "[1, 2]");         // a connection: no "type"
  WriteText(dir / "untyped.json", R"({"a": 1})");  // likewise
  for (const Unusable& c : cases) c.make(dir / c.name);

  auto monitor = MakeMonitor();
  EventRecorder events(*monitor);
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  EXPECT_TRUE(found);
  monitor->Start();
  Settle(*monitor);
  Settle(*monitor);
  std::vector<std::string> seen = events.Events();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{Added(dir / "array.json"), Added(dir / "good.json"),
                                            Added(dir / "untyped.json")}));
  const std::string trace = traces.Text();
  for (const Unusable& c : cases) {
    const std::string path = (dir / c.name).string();
    const auto at = trace.find(path + " ");
    EXPECT_NE(at, std::string::npos) << c.name << "\n" << trace;
    if (at != std::string::npos) {
      EXPECT_NE(trace.substr(at, trace.find('\n', at) - at).find(c.reason), std::string::npos)
          << c.name << "\n"
          << trace;
    }
    // Only traced: nothing on the diagnostics sink.
    EXPECT_EQ(CountLines(diagnostics.Text(), dir / c.name), 0u) << c.name << "\n" << diagnostics.Text();
  }

  // A file deleted before it is read is skipped; the others stay.
  fs::remove(dir / "untyped.json");
  EXPECT_EQ(Names(monitor->EnumerateConnections()),
            (std::vector<std::string>{(dir / "array.json").string(), (dir / "good.json").string()}));
}

TEST(FileConnectionMonitorRun, JsonThatDescribesNoDeviceIsAConnectionMarkedSoAndNamedOnce) {
  const std::vector<Unusable> cases = {
      {"null.json", Text("null"), "the document is not an object but null"},
      {"array.json", Text(R"([{"type": "krn120"}])"), "the document is not an object but an array"},
      {"number.json", Text("42"), "the document is not an object but a number"},
      {"text.json", Text(R"("krn120")"), "the document is not an object but a string"},
      {"true.json", Text("true"), "the document is not an object but a Boolean"},
      {"untyped.json", Text(R"({"a": 1})"), "the document has no \"type\""},
      {"unknown.json", Text(R"({"type": "krn999", "state": {}})"), "its \"type\" names no product"},
      {"zep.json", Text(R"({"type": "ZEP_Room", "ZEP_SystemHub_count": 0, "ZEP_MicPod_count": 2,
                "ZEP_AudioBar_count": 0})"),
       "its \"type\" names no product"},
  };
  TempDir dir;
  DiagnosticCapture diagnostics;
  WriteText(dir / "good.json", kKrn120);
  for (const Unusable& c : cases) c.make(dir / c.name);
  auto monitor = MakeMonitor();
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  EXPECT_EQ(monitor->RememberedFiles().size(), cases.size() + 1);

  for (int refresh = 0; refresh < 2; ++refresh) {
    const auto connections = monitor->EnumerateConnections();
    ASSERT_EQ(connections.size(), cases.size() + 1);
    for (const auto& connection : connections) {
      const fs::path path = EventRecorder::Narrow(connection->name_);
      EXPECT_EQ(connection->DescribesNoDevice(), path.filename() != "good.json") << path;
    }
  }
  const std::string printed = diagnostics.Text();
  EXPECT_EQ(CountLines(printed, dir / "good.json"), 0u) << printed;
  for (const Unusable& c : cases) {
    EXPECT_EQ(CountLines(printed, dir / c.name), 1u) << c.name << "\n" << printed;
    const std::string line = "Mock file " + (dir / c.name).string() + " skipped: " + c.reason + "\n";
    EXPECT_NE(printed.find(line), std::string::npos) << printed;
  }
}

TEST(FileConnectionMonitorRun, AFileNamePrintedWithControlCharactersCannotFakeALine) {
  TempDir dir;
  DiagnosticCapture diagnostics;
  WriteText(dir / "a\nMock file b.json skipped: c\\x0A\t\x01.json", "null");
  auto monitor = MakeMonitor();
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  EXPECT_EQ(diagnostics.Text(),
            "Mock file " + dir.path().string() +
                "/a\\nMock file b.json skipped: c\\\\x0A\\t\\x01.json skipped: the document "
                "is not an object but null\n");
}

TEST(FileConnectionMonitorRun, JsonThatIsNoDeviceIsNamedOncePerVersionAndReplacedOnceGood) {
  // Read too soon after its write, a file is read once more later: that
  // reading of the same version prints nothing new. The first version
  // carries a time 2 s ahead of the clock, so that its first reading comes
  // within the tick of the write even when a loaded machine delays the test.
  TempDir dir;
  TraceCapture traces;
  DiagnosticCapture diagnostics;
  const fs::path path = dir / "bar.json";
  // Each later version replaces the file whole: a walk that came while a
  // write in place had emptied the file would find no document and drop
  // the connection.
  const auto replace = [&](const std::string& text) {
    WriteText(dir / "bar.json.part", text);
    fs::rename(dir / "bar.json.part", path);
  };
  WriteText(path, "null");
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(2));
  FileConnectionMonitor::Timing timing = kFast;
  timing.clockGranularity = milliseconds(100);
  FileConnectionMonitor monitor({}, {}, 10, timing);
  EventRecorder events(monitor);
  bool found = false;
  monitor.AddMockDirectory(dir.path().wstring(), found);
  EXPECT_TRUE(found);
  monitor.Start();
  // A later reading (the refresh that lists it) reads the version again.
  EXPECT_TRUE(Eventually([&] { return CountLines(traces.Text(), path) >= 2; }, std::chrono::seconds(20)))
      << traces.Text();
  Settle(monitor);
  for (int refresh = 0; refresh < 3; ++refresh) {
    const auto connections = monitor.EnumerateConnections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(connections.front()->DescribesNoDevice());
  }
  EXPECT_EQ(CountLines(diagnostics.Text(), path), 1u) << diagnostics.Text();
  EXPECT_EQ(events.Events(), std::vector<std::string>{Added(path)});

  // Another version that is still no device: one more line, no event.
  replace("[]");
  EXPECT_TRUE(Eventually([&] { return CountLines(diagnostics.Text(), path) >= 2; })) << diagnostics.Text();
  // Past the clock's tick this version is read again, which prints nothing.
  EXPECT_TRUE(Eventually([&] {
    return fs::file_time_type::clock::now() - fs::last_write_time(path) > timing.clockGranularity;
  }));
  Settle(monitor);
  EXPECT_EQ(CountLines(diagnostics.Text(), path), 2u) << diagnostics.Text();
  EXPECT_NE(diagnostics.Text().find("Mock file " + path.string() +
                                    " skipped: the document is not an object but "
                                    "an array\n"),
            std::string::npos)
      << diagnostics.Text();
  EXPECT_EQ(events.Events().size(), 1u);

  // Finished, it is added anew as a connection that describes a device.
  std::this_thread::sleep_for(milliseconds(20));
  replace(kKrn120);
  ASSERT_TRUE(events.WaitForCount(2, std::chrono::seconds(10)));
  Settle(monitor);
  EXPECT_EQ(events.Events(), (std::vector<std::string>{Added(path), Added(path)}));
  EXPECT_FALSE(events.Connections().back()->DescribesNoDevice());
  EXPECT_EQ(CountLines(diagnostics.Text(), path), 2u) << diagnostics.Text();

  // A device's file that turns into no device keeps its connection: no event.
  std::this_thread::sleep_for(milliseconds(20));
  replace("[]");
  monitor.ScheduleRefresh();
  EXPECT_TRUE(Eventually([&] { return CountLines(diagnostics.Text(), path) >= 3; })) << diagnostics.Text();
  Settle(monitor);
  EXPECT_EQ(CountLines(diagnostics.Text(), path), 3u) << diagnostics.Text();
  EXPECT_EQ(events.Events().size(), 2u);
  EXPECT_EQ(monitor.KnownConnections().at(0), events.Connections().back());
}

// The document kept for a file's text goes once the monitor finds the file
// gone: a process does not hold the documents of files long removed. Made
// again with the same text, the file is parsed anew.
TEST(FileConnectionMonitorRun, AFileFoundGoneLetsGoOfTheDocumentKeptForIt) {
  TempDir dir;
  const fs::path path = dir / "bar.json";
  WriteText(path, kKrn120);
  auto monitor = MakeMonitor();
  EventRecorder events(*monitor);
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  monitor->Start();
  ASSERT_TRUE(events.WaitForCount(1));
  const auto read = [&path] {
    mock::SharedMockDocument document;
    std::string error;
    EXPECT_TRUE(mock::ReadMockDocument(path, document, error)) << error;
    return document;
  };
  const mock::SharedMockDocument kept = read();
  EXPECT_EQ(read(), kept);
  fs::remove(path);
  ASSERT_TRUE(events.WaitForCount(2));
  EXPECT_EQ(events.Events().back(), Removed(path));
  WriteText(path, kKrn120);
  EXPECT_NE(read(), kept);
}

TEST(FileConnectionMonitorRun, EachVersionOfAFileIsReadOnce) {
  TempDir dir;
  TraceCapture traces;
  const fs::path bad = dir / "bad.json";
  const fs::path dense = dir / "dense.json";
  WriteText(dir / "good.json", kKrn120);
  WriteText(bad, R"({"type": krn120})");
  WriteText(dense, DenseDocument(400000));
  // Files that have been there a while: no later write can share their time.
  for (const fs::path& path : {dir / "good.json", bad, dense}) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  auto monitor = MakeMonitor();
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  monitor->Start();
  Settle(*monitor);
  const auto readings = [&traces](const fs::path& path) {
    const std::string log = traces.Text();
    const std::string line = path.string() + " skipped";
    std::size_t count = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  };
  for (int refresh = 0; refresh < 3; ++refresh) {
    EXPECT_EQ(Names(monitor->EnumerateConnections()), std::vector<std::string>{(dir / "good.json").string()});
    monitor->GetGenericUvcProducts();
  }
  EXPECT_EQ(readings(bad), 1u) << traces.Text();
  EXPECT_EQ(readings(dense), 1u) << traces.Text();

  // A new version is read again.
  std::this_thread::sleep_for(milliseconds(20));
  WriteText(bad, R"({"type": "krn1)");
  Settle(*monitor);
  EXPECT_EQ(readings(bad), 2u) << traces.Text();
  WriteText(bad, kKrn120);
  EXPECT_EQ(Names(monitor->EnumerateConnections()).size(), 2u);
}

TEST(FileConnectionMonitorRun, AFileRewrittenWithinOneTickOfTheClockIsReadAgain) {
  // A file system whose clock is coarse gives two writes close together the
  // same last-write time: the half-written version and the finished one,
  // of the same size here, look alike but for their text. Both carry a time
  // 2 s ahead of the clock, so that the first reading comes within the tick
  // of the write even when a loaded machine delays the monitor, and the
  // finished version is in place before the tick ends.
  TempDir dir;
  const fs::path path = dir / "bar.json";
  std::string half = kKrn120;
  half.back() = ' ';
  WriteText(path, half);
  const fs::file_time_type written = fs::file_time_type::clock::now() + std::chrono::seconds(2);
  fs::last_write_time(path, written);
  FileConnectionMonitor::Timing timing = kFast;
  timing.clockGranularity = milliseconds(100);
  FileConnectionMonitor monitor({}, {}, 10, timing);
  EventRecorder events(monitor);
  bool found = false;
  monitor.AddMockDirectory(dir.path().wstring(), found);
  monitor.Start();
  Settle(monitor);
  EXPECT_TRUE(monitor.EnumerateConnections().empty());

  WriteText(path, kKrn120);
  fs::last_write_time(path, written);
  ASSERT_TRUE(events.WaitForCount(1, std::chrono::seconds(10)));
  EXPECT_EQ(events.Events(), std::vector<std::string>{Added(path)});
}

TEST(FileConnectionMonitorRun, AnUnreadableFileIsSkipped) {
  TempDir dir;
  TraceCapture traces;
  WriteText(dir / "good.json", kKrn120);
  WriteText(dir / "locked.json", kKrn120);
  auto monitor = MakeMonitor();
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  fs::permissions(dir / "locked.json", fs::perms::none);
  {
    WithoutAccessOverride unprivileged;  // root too meets the permissions
    EXPECT_EQ(Names(monitor->EnumerateConnections()), std::vector<std::string>{(dir / "good.json").string()});
  }
  EXPECT_TRUE(traces.Contains((dir / "locked.json").string() + " skipped: cannot open")) << traces.Text();
}

TEST(FileConnectionMonitorRun, AFileFinishedAfterItWasSkippedAppearsThen) {
  TempDir dir;
  const fs::path path = dir / "late.json";
  auto monitor = MakeMonitor();
  EventRecorder events(*monitor);
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  monitor->Start();
  WriteText(path, R"({"type": "krn)");
  Settle(*monitor);
  EXPECT_TRUE(events.Events().empty());
  // The writer finishes it (its write time moves on).
  std::this_thread::sleep_for(milliseconds(20));
  WriteText(path, kKrn120);
  ASSERT_TRUE(events.WaitForCount(1));
  EXPECT_EQ(events.Events(), std::vector<std::string>{Added(path)});
}

TEST(FileConnectionMonitorRun, AFileMadeGoodAndReadBetweenWalksIsListedByTheNextWalk) {
  // The camera list reads the good version before the monitor's walk looks
  // at the file: the walk still asks for the refresh that lists the device.
  struct Case {
    const char* text;
    std::size_t listedBefore;  // a document that describes no device is a connection
  };
  for (const Case& c : {Case{"null", 1}, Case{R"({"type": krn120})", 0}}) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    DiagnosticCapture quiet;
    const fs::path path = dir / "bar.json";
    WriteText(path, c.text);
    // Long written: its reading is settled, so no second look is due.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    FileConnectionMonitor monitor({}, {dir.path().wstring()}, 10, kFast);
    EventRecorder events(monitor);
    monitor.ScheduleRefresh();
    ASSERT_TRUE(events.WaitForCount(c.listedBefore));
    ASSERT_TRUE(monitor.WaitUntilIdleForTesting(std::chrono::seconds(5)));
    ASSERT_EQ(events.Events().size(), c.listedBefore);

    WriteText(path, kKrn120);
    monitor.GetGenericUvcProducts();
    monitor.Start();
    ASSERT_TRUE(events.WaitForCount(c.listedBefore + 1));
    EXPECT_EQ(events.Events().back(), Added(path));
    EXPECT_FALSE(events.Connections().back()->DescribesNoDevice());
  }
}

TEST(FileConnectionMonitorRun, GenericCamerasAppearOnlyForManagedProducts) {
  TempDir dir;
  WriteText(dir / "text.json",
            R"({"type": "generic-uvc", "friendlyName": "Desk Cam", "state": {"vid": "123", "pid": " 7"}})");
  WriteText(dir / "numbers.json",
            R"({"type": "generic-uvc", "friendlyName": "Wall", "state": {"vid": 123, "pid": 8}})");
  WriteText(dir / "hex.json",
            R"({"type": "generic-uvc", "friendlyName": "Hex", "state": {"vid": "0x7B", "pid": 9}})");
  WriteText(dir / "nameless.json", R"({"type": "generic-uvc", "state": {"vid": 1, "pid": 1}})");
  auto monitor = MakeMonitor();
  EventRecorder events(*monitor);
  bool found = false;
  monitor->AddMockDirectory(dir.path().wstring(), found);
  ASSERT_TRUE(monitor->WaitUntilIdleForTesting(std::chrono::seconds(5)));
  EXPECT_TRUE(events.Events().empty());

  monitor->AddProductFilter({123, 7});
  ASSERT_TRUE(events.WaitForCount(1));
  monitor->AddProductFilter({0, 9});  // "0x7B" reads as 0
  ASSERT_TRUE(events.WaitForCount(2));
  monitor->RemoveProductFilter({123, 7});
  ASSERT_TRUE(events.WaitForCount(3));
  EXPECT_EQ(events.Events(), (std::vector<std::string>{Added(dir / "text.json"), Added(dir / "hex.json"),
                                                       Removed(dir / "text.json")}));

  TraceCapture traces;
  auto products = monitor->GetGenericUvcProducts();
  std::sort(products.begin(), products.end(), [](const auto& a, const auto& b) { return a.text < b.text; });
  ASSERT_EQ(products.size(), 3u);
  EXPECT_EQ(products[0].text, L"Desk Cam");
  EXPECT_EQ(products[0].first, 123u);
  EXPECT_EQ(products[0].second, 7u);
  EXPECT_EQ(products[1].text, L"Hex");
  EXPECT_EQ(products[1].first, 0u);
  EXPECT_EQ(products[2].text, L"Wall");
  EXPECT_EQ(products[2].second, 8u);
  EXPECT_TRUE(traces.Contains("nameless.json skipped: \"friendlyName\" must be a string")) << traces.Text();
}

}  // namespace
}  // namespace bexlon::testing
