// The mock facade over a mock device file: brackets that read and save the
// file (and read its new document after any change of its text), refusal of
// files that are not mock documents, the default status kept per facade
// (built only from a document read whole), the simulated restart, what a
// save keeps for its write's reply, and a property written and read through
// the configuration agent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../platform/ExchangeRefusal.h"
#include "../platform/FileReads.h"
#include "MockConnectionSupport.h"
#include "MockFileChildren.h"
#include "MockFileSupport.h"
#include "mock/channel/InMemoryMock.h"
#include "protocol/camera/Packets.h"
#include "protocol/configuration/Packet.h"
#include "protocol/firmware_load/Packets.h"
#include "records/device/ProductType.h"

namespace bexlon::testing {
namespace {

using protocol::channel::File;
using transport = network::transport::FileChannel;

TEST(MockFileFacade, SavesOnlyWhenAskedAndKeepsChangesAcrossANonSavingClose) {
  TempDir dir;
  const fs::path path = dir / "bar.json";
  const std::string original = kKrn160.dump();  // compact: a rewrite shows
  WriteText(path, original);
  auto facade = FacadeOn(path);

  ASSERT_TRUE(facade->Open());
  EXPECT_EQ(facade->GetString({"state", "speakerVolume"}), "10");
  EXPECT_TRUE(facade->SetInt32({"state", "speakerVolume"}, 42));
  EXPECT_TRUE(facade->Close(false));
  EXPECT_EQ(ReadText(path), original);  // byte for byte

  // Read closes without saving before the saving close of its bracket.
  EXPECT_TRUE(facade->Close(true));
  json saved = kKrn160;
  saved["state"]["speakerVolume"] = 42;
  EXPECT_EQ(ReadText(path), saved.dump(2));

  // Another facade of the same file reads the saved state anew.
  auto other = FacadeOn(path);
  ASSERT_TRUE(other->Open());
  EXPECT_EQ(other->GetInt32({"state", "speakerVolume"}), 42);
  EXPECT_EQ(other->Contains({"state", "speakerVolume"}), 6);  // an integer, read back unsigned
  EXPECT_TRUE(other->Close(false));

  // An unchanged document is still rewritten by a saving close.
  WriteText(path, original);
  ASSERT_TRUE(other->Open());
  EXPECT_TRUE(other->Close(true));
  EXPECT_EQ(ReadText(path), kKrn160.dump(2));
}

struct BadFile {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* reason;  // part of the trace line
};

TEST(MockFileFacade, FilesThatAreNoMockDocumentAreNotOpenedAndNeverOverwritten) {
  const std::vector<BadFile> cases = {
      {"empty", [](const fs::path& p) { WriteText(p, ""); }, "empty"},
      {"half-written", [](const fs::path& p) { WriteText(p, R"({"type": "krn1)"); }, "parse error"},
      {"comment", [](const fs::path& p) { WriteText(p, R"({/* c */ "type": "krn120"})"); }, "parse error"},
      {"too deep", [](const fs::path& p) { WriteText(p, std::string(300, '[') + std::string(300, ']')); },
       "nested deeper"},
      {"huge",
       [](const fs::path& p) {
         WriteText(p, "{}");
         fs::resize_file(p, transport::kMaxDocumentBytes + 1);
       },
       "limit"},
      {"dense", [](const fs::path& p) { WriteText(p, DenseDocument(400000)); }, "in memory"},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"pipe", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, "symbolic links"},
      {"missing", [](const fs::path&) {}, "no such file"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TraceCapture traces;
    const fs::path good = dir / "good.json";
    const fs::path path = dir / "bad.json";
    WriteText(good, kKrn160.dump());
    WriteText(path, kKrn160.dump());
    auto facade = FacadeOn(path);
    // The facade holds the document of an earlier good exchange.
    ASSERT_TRUE(facade->Open());
    EXPECT_TRUE(facade->Close(false));
    fs::remove(path);
    c.make(path);
    std::error_code ec;
    const bool regular = fs::is_regular_file(path, ec);
    const std::string bad = regular ? ReadText(path) : "";
    EXPECT_FALSE(facade->Open());
    EXPECT_TRUE(traces.Contains(path.string())) << traces.Text();
    EXPECT_TRUE(traces.Contains(c.reason)) << traces.Text();
    // The stale document is not written over whatever is there now.
    EXPECT_FALSE(facade->Close(true));
    if (regular) {
      EXPECT_EQ(ReadText(path), bad);
    }
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), std::string(c.name) != "missing");
    // Another device's file is untouched by all of it.
    auto other = FacadeOn(good);
    EXPECT_TRUE(other->Open());
    EXPECT_TRUE(other->Close(false));
  }
}

TEST(MockFileFacade, LargeOrdinaryDocumentsOpen) {
  // Documents of a few MiB, of the kinds a device's state is made of: a
  // parsed document takes a few times its text, up to about fifteen times
  // for compact text of two-letter keys and short values.
  const auto list = [](const std::function<std::string(int)>& item) {
    std::string text = "[";
    for (int i = 0; text.size() < (3u << 20); ++i) text += (i == 0 ? "" : ",") + item(i);
    return text + "]";
  };
  const auto setting = [](const std::string& space) {
    return [space](int i) {
      const std::string n = std::to_string(i % 100);
      const std::string sep = "," + space;
      return "{" + space + R"("speakerTrebleLevel": ")" + n + '"' + sep + R"("microphoneGain": ")" + n + '"' +
             sep + R"("echoReductionLevel": "1")" + sep + R"("barAddressPrimary": "A1B2C3D4E5F6")" + sep +
             R"("voiceAmplification": "Off")" + sep + R"("enabled": true)" + sep + R"("level": )" + n +
             space + "}";
    };
  };
  const std::pair<const char*, std::string> cases[] = {
      {"settings, indented", list(setting("\n        "))},
      {"settings, compact", list(setting(""))},
      {"short keys, compact", list([](int i) {
         return R"({"g0":"1","g1":"12","g2":")" + std::to_string(i % 100) + R"(","g3":"0","g4":"5"})";
       })},
      {"numbers", list([](int i) { return std::to_string(static_cast<int>((i * 7919LL) % 65536) - 32768); })},
      {"long texts",
       list([](int i) { return '"' + std::string(1u << 20, static_cast<char>('a' + i)) + '"'; })},
  };
  for (const auto& [name, table] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path path = dir / "big.json";
    const std::string identity = kKrn160.dump();
    // kKrn160 with a "table" member.
    WriteText(path, R"({"table":)" + table + "," + identity.substr(1));
    auto facade = FacadeOn(path);
    ASSERT_TRUE(facade->Open());
    EXPECT_EQ(facade->GetString({"serialNumber"}), "MK000TEST000001");
    EXPECT_EQ(facade->GetString({"state", "speakerVolume"}), "10");
    EXPECT_TRUE(facade->Close(false));
  }
}

TEST(MockFileFacade, AnUnreadableFileIsNotOpened) {
  TempDir dir;
  const fs::path path = dir / "locked.json";
  WriteText(path, kKrn160.dump());
  fs::permissions(path, fs::perms::none);
  TraceCapture traces;
  {
    WithoutAccessOverride unprivileged;  // root too meets the permissions
    EXPECT_FALSE(FacadeOn(path)->Open());
  }
  EXPECT_TRUE(traces.Contains("cannot open")) << traces.Text();
}

TEST(MockFileFacade, DefaultStatusIsBuiltOnceFromTheDocument) {
  TempDir dir;
  const fs::path path = dir / "d.json";

  // Without "type" and "buildType": a development KRN150.
  WriteText(path, R"({"state": {}})");
  auto untyped = FacadeOn(path);
  ASSERT_TRUE(untyped->Open());
  EXPECT_EQ(untyped->GetString({"state", "firmwareVersion"}), "");
  EXPECT_EQ(untyped->Contains({"state", "firmwareVersion"}), 0);
  EXPECT_NE(untyped->DefaultContains({"state", "speakerVolume"}), 0);
  untyped->ResetToDefault();
  EXPECT_EQ(untyped->GetString({"type"}), "krn150");
  EXPECT_EQ(untyped->GetString({"buildType"}), "development");
  // Kept: a later change of the file does not rebuild it.
  EXPECT_TRUE(untyped->SetString({"type"}, "krn120"));
  untyped->ResetToDefault();
  EXPECT_EQ(untyped->GetString({"type"}), "krn150");
  EXPECT_TRUE(untyped->Close(false));

  // A type without a maker: nothing the first time, the partial status after.
  WriteText(path, R"({"type": "toaster", "serialNumber": "S1"})");
  auto unknown = FacadeOn(path);
  ASSERT_TRUE(unknown->Open());
  EXPECT_EQ(unknown->DefaultContains({"serialNumber"}), 0);
  EXPECT_EQ(unknown->DefaultContains({"serialNumber"}), 3);
  EXPECT_FALSE(unknown->IsDefaultDynamicProperty("rt60"));
  EXPECT_TRUE(unknown->Close(false));

  // Identity members of the wrong kind reach the caller.
  WriteText(path, R"({"type": 5})");
  auto malformed = FacadeOn(path);
  ASSERT_TRUE(malformed->Open());
  EXPECT_THROW(malformed->DefaultContains({"state"}), std::runtime_error);
  EXPECT_THROW(malformed->ResetValueToDefault({"state", "speakerVolume"}), std::runtime_error);
  EXPECT_TRUE(malformed->Close(false));

  // Not from a file that did not open (half-written): that holds no
  // document, and a default status built from none would be a KRN150's,
  // kept for good. The document read whole once the file is finished
  // makes it.
  const std::string whole = kKrn160.dump();
  WriteText(path, whole.substr(0, whole.size() / 2));
  auto early = FacadeOn(path);
  EXPECT_FALSE(early->Open());
  EXPECT_EQ(early->DefaultContains({"type"}), 0);
  EXPECT_FALSE(early->ResetValueToDefault({"state", "usbSpeed"}));
  WriteText(path, whole);
  ASSERT_TRUE(early->Open());
  early->ResetToDefault();
  EXPECT_EQ(early->GetString({"type"}), "krn160");
  EXPECT_EQ(early->GetString({"serialNumber"}), "MK000TEST000001");
  EXPECT_TRUE(early->Close(false));
}

TEST(MockFileFacade, RebootTakesTheFileAwayForTheGapAndBringsItBackUnchanged) {
  TempDir dir;
  const fs::path path = dir / "bar.json";
  const std::string original = kKrn160.dump();
  WriteText(path, original);
  std::vector<std::chrono::milliseconds> gaps;
  bool goneDuringGap = false;
  auto facade = FacadeOn(path, {std::chrono::milliseconds(5000), [&](std::chrono::milliseconds gap) {
                                  gaps.push_back(gap);
                                  goneDuringGap = !fs::exists(path) && fs::exists(File::RebootingPath(path));
                                }});
  facade->Reboot();
  EXPECT_EQ(gaps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000)});
  EXPECT_TRUE(goneDuringGap);
  EXPECT_EQ(ReadText(path), original);
  EXPECT_FALSE(fs::exists(File::RebootingPath(path)));

  // A file that is already gone: no gap, nothing created, and it says so.
  fs::remove(path);
  EXPECT_EQ(facade->Reboot(), "Mock file " + path.string() + " cannot restart: No such file or directory");
  EXPECT_EQ(gaps.size(), 1u);
  EXPECT_FALSE(fs::exists(path));
}

// A restart cut short by its stop puts the file back at once, on the
// stopping thread; a restart asked for after the stop does not begin. No
// restart writes over a file: neither one made at the name during the gap
// (the restarted file is kept aside, and the thread's watch told that its
// device does not come back as it was), nor the copy an earlier restart
// left aside (the file does not restart then), nor another restart while
// this one has it aside. One that goes aside tells the thread's watch
// before its gap; one that does not says why.
TEST(MockFileFacade, ARestartCutShortPutsTheFileBackAtOnceAndNoRestartWritesOverAFile) {
  const std::string original = kKrn160.dump();
  struct Case {
    const char* name;
    // Before the restart; `aside` is where it keeps the file.
    std::function<void(const fs::path& path, const fs::path& aside, utilities::StopSource& stop)> before;
    // In the gap (nothing when there is none).
    std::function<void(const fs::path& path, const fs::path& aside, utilities::StopSource& stop)> during;
    bool gap;
    std::string atName;   // after the restart; empty: nothing there
    std::string aside;    // after the restart; empty: nothing there
    std::string refusal;  // Reboot's answer after the path
  };
  const auto none = [](const fs::path&, const fs::path&, utilities::StopSource&) {};
  const Case cases[] = {
      {"stopped in the gap", none,
       [&original](const fs::path& path, const fs::path& aside, utilities::StopSource& stop) {
         stop.RequestStop();
         EXPECT_EQ(ReadText(path), original) << "back before the stop returned";
         EXPECT_FALSE(fs::exists(aside));
       },
       true, original, "", ""},
      {"stopped before",
       [](const fs::path&, const fs::path&, utilities::StopSource& stop) { stop.RequestStop(); }, none, false,
       original, "", " cannot restart: its device manager or the process is ending"},
      {"made again in the gap", none,
       [](const fs::path& path, const fs::path&, utilities::StopSource&) { WriteText(path, "mine"); }, true,
       "mine", original, ""},
      {"made again, then stopped in the gap", none,
       [](const fs::path& path, const fs::path&, utilities::StopSource& stop) {
         WriteText(path, "mine");
         stop.RequestStop();
       },
       true, "mine", original, ""},
      {"an earlier restart's copy aside",
       [](const fs::path&, const fs::path& aside, utilities::StopSource&) { WriteText(aside, "earlier"); },
       none, false, original, "earlier", " cannot restart: an earlier restart's file is kept at "},
      // Another restart in the gap is refused, as the file is held by this
      // one, not gone.
      {"restarted again in the gap", none,
       [](const fs::path& path, const fs::path&, utilities::StopSource&) {
         EXPECT_EQ(FacadeOn(path)->Reboot(),
                   "Mock file " + path.string() + " cannot restart: another restart holds it");
       },
       true, original, "", ""},
      // The restart puts its file back once: a later restart's copy (of
      // another process) stays aside.
      {"stopped in the gap, then restarted by another", none,
       [](const fs::path& path, const fs::path& aside, utilities::StopSource& stop) {
         stop.RequestStop();
         fs::rename(path, aside);
       },
       true, "", original, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TraceCapture traces;
    const fs::path path = dir / "bar.json";
    const fs::path aside = File::RebootingPath(path);
    WriteText(path, original);
    utilities::StopSource stop;
    c.before(path, aside, stop);
    bool gap = false;
    int begun = 0, begunAtGap = -1;
    auto facade = FacadeOn(path, {std::chrono::milliseconds(5000),
                                  [&](std::chrono::milliseconds) {
                                    gap = true;
                                    begunAtGap = begun;
                                    c.during(path, aside, stop);
                                  },
                                  stop.Token()});
    const File::RestartWatch watch([&begun] { ++begun; });
    const std::string refusal = facade->Reboot();
    EXPECT_EQ(gap, c.gap);
    EXPECT_EQ(begun, c.gap ? 1 : 0);
    EXPECT_EQ(begunAtGap, c.gap ? 1 : -1);
    EXPECT_EQ(refusal, c.refusal.empty() ? std::string()
                                         : "Mock file " + path.string() + c.refusal +
                                               (c.aside.empty() ? std::string() : aside.string()));
    // A restart that went aside and found its name taken tells its watch
    // that its device does not come back as it was.
    const bool nameTaken = c.gap && !c.atName.empty() && !c.aside.empty();
    EXPECT_EQ(watch.NotBack(), nameTaken ? "Mock file " + path.string() +
                                               " was made again during its restart: the restarted file is "
                                               "kept at " +
                                               aside.string()
                                         : std::string());
    EXPECT_EQ(ReadText(path), c.atName);
    EXPECT_EQ(fs::exists(path), !c.atName.empty());
    if (c.aside.empty()) {
      EXPECT_EQ(Names(dir.path()), std::set<std::string>{"bar.json"});
    } else {
      EXPECT_EQ(ReadText(aside), c.aside);
      if (!c.atName.empty()) {
        EXPECT_TRUE(traces.Contains(aside.string())) << traces.Text();
      }
    }
  }
}

// Without a sleeper, the gap's wait ends as the stop puts the file back.
TEST(MockFileFacade, AStopEndsTheGapsWait) {
  TempDir dir;
  const fs::path path = dir / "bar.json";
  WriteText(path, kKrn160.dump());
  utilities::StopSource stop;
  auto facade = FacadeOn(path, {std::chrono::seconds(30), {}, stop.Token()});
  std::promise<void> ended;
  auto restarted = ended.get_future();
  std::thread restart([&] {
    facade->Reboot();
    ended.set_value();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(File::RebootingPath(path)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(fs::exists(File::RebootingPath(path)));
  stop.RequestStop();
  EXPECT_EQ(restarted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  restart.join();
  EXPECT_EQ(ReadText(path), kKrn160.dump());
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"bar.json"});
}

// A mock file of any name a file may have (up to 255 bytes, in UTF-8
// characters of any width) is saved and restarted, and nothing is left
// beside it.
TEST(MockFileFacade, AFileOfAnyNameIsSavedAndRestarted) {
  std::vector<std::string> names;
  for (const std::size_t bytes : {170u, 180u, 213u, 240u, 245u, 250u, 255u}) {
    names.push_back("r" + std::string(bytes - 6, 'n') + ".json");
  }
  std::string wide;
  while (wide.size() < 249) wide += "\xE4\xBC\x9A";  // three bytes
  names.push_back(wide + ".json");
  for (const std::string& name : names) {
    SCOPED_TRACE(std::to_string(name.size()) + " bytes");
    TempDir dir;
    const fs::path path = dir / name;
    WriteText(path, kKrn160.dump());
    bool goneDuringGap = false;
    auto facade = FacadeOn(path, {std::chrono::milliseconds(5000), [&](std::chrono::milliseconds) {
                                    goneDuringGap =
                                        !fs::exists(path) && fs::exists(File::RebootingPath(path));
                                  }});
    ASSERT_TRUE(facade->Open());
    EXPECT_TRUE(facade->SetString({"state", "speakerVolume"}, "42"));
    EXPECT_TRUE(facade->Close(true));
    EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], "42");
    facade->Reboot();
    EXPECT_TRUE(goneDuringGap);
    EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], "42");
    EXPECT_EQ(Names(dir.path()), std::set<std::string>{name});
  }
}

// A save does not make again a file that went away while its exchange held
// the document: the save fails and the file stays away.
TEST(MockFileFacade, ASaveDoesNotBringBackAFileThatWentAwayDuringItsExchange) {
  TempDir dir;
  const fs::path path = dir / "bar.json";
  const std::string original = kKrn160.dump();

  // Removed by its user.
  WriteText(path, original);
  auto facade = FacadeOn(path);
  ASSERT_TRUE(facade->Open());
  EXPECT_TRUE(facade->SetInt32({"state", "speakerVolume"}, 42));
  fs::remove(path);
  EXPECT_FALSE(facade->Close(true));
  // Nothing: not even the lock that ordered the bracket among processes.
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{});

  // Aside for a restart: the save made during the gap fails, and the file
  // comes back as it was.
  WriteText(path, original);
  ASSERT_TRUE(facade->Open());
  EXPECT_TRUE(facade->SetInt32({"state", "speakerVolume"}, 42));
  EXPECT_TRUE(facade->Close(false));  // keeps the change, lets the file go
  bool savedDuringGap = true;
  auto restarting = FacadeOn(path, {std::chrono::milliseconds(5000), [&](std::chrono::milliseconds) {
                                      savedDuringGap = facade->Close(true);
                                      EXPECT_FALSE(fs::exists(path));
                                    }});
  restarting->Reboot();
  EXPECT_FALSE(savedDuringGap);
  EXPECT_EQ(ReadText(path), original);
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"bar.json"}));
}

// Waits (a minute at most) until thread `thread` of this process sleeps in
// a wait, for a futex (a lock, a condition) or a time (between tries of a
// lock file), in three looks in a row: true once it does.
bool SleepsInAWait(pid_t thread) {
  const std::string file = "/proc/self/task/" + std::to_string(thread) + "/syscall";
  const auto waiting = [](long call) {
    return call == SYS_futex || call == SYS_nanosleep || call == SYS_clock_nanosleep;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int inARow = 0; std::chrono::steady_clock::now() < end;) {
    std::ifstream in(file);
    long call = -1;
    inARow = in >> call && waiting(call) ? inARow + 1 : 0;
    if (inARow == 3) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Holds the mock file at `path` on another thread, as another exchange
// does: its lock among processes as another process's exchange holds it
// (`amongProcesses`), else the file lock of this process, with a facade of
// its own. Once this thread sleeps waiting for it, runs `swap` and lets the
// file go.
std::future<void> SwapWhileWaitedFor(const fs::path& path, bool amongProcesses, std::function<void()> swap) {
  const auto waiter = static_cast<pid_t>(::syscall(SYS_gettid));
  std::promise<void> taken;
  auto held = taken.get_future();
  auto swapped = std::async(std::launch::async, [=, taken = std::move(taken)]() mutable {
    std::shared_ptr<File> facade;
    platform::AdvisoryLock lock;
    if (amongProcesses) {
      std::string error;
      EXPECT_EQ(transport(path).LockAcrossProcesses(std::chrono::steady_clock::now(), lock, error),
                platform::AdvisoryLockResult::kHeld)
          << error;
    } else {
      facade = FacadeOn(path);
      EXPECT_TRUE(facade->Open());
    }
    taken.set_value();
    EXPECT_TRUE(SleepsInAWait(waiter));
    swap();
    lock.Release();
    if (facade) {
      facade->Close(false);
      facade->ExchangeEnded();
    }
  });
  held.wait();
  return swapped;
}

// A mock file whose directory, or a directory on its way, a symbolic link
// took the place of since (to another application's folder holding a file
// of the same name) is a file that is gone: it is not opened, nor saved
// into, nor restarted, and nothing in that folder is written or renamed.
// Put in place before the call, or while it waits for the file's lock in
// the process, the link leads to nothing read or locked there, nor to a
// wait for that folder's lock; put in place while a restart waits for the
// lock among processes, it is found before the file goes aside. The file
// itself may be a link.
TEST(MockFileFacade, AFileWhoseDirectoryALinkTookThePlaceOfIsGone) {
  json theirs = kKrn160;
  theirs["myNote"] = "mine";
  const std::string theirText = theirs.dump(2);
  enum class When {
    kBeforeTheExchange,
    kWhileItWaitsForTheFileLock,
    kWhileItWaitsForTheLockAmongProcesses,
    kAsItIsRead,
    kOnceItIsOpen
  };
  struct Row {
    const char* name;
    const char* file;     // below mine.d
    const char* swapped;  // below mine.d: the directory a link takes the place of
    When when;
    bool restart = false;  // the call is a restart, else an Open
  };
  const Row rows[] = {
      {"the directory, before the exchange", "bar.json", "", When::kBeforeTheExchange},
      {"a directory below it, before the exchange", "sub/bar.json", "sub", When::kBeforeTheExchange},
      {"the directory, while the exchange waits for the file lock", "bar.json", "",
       When::kWhileItWaitsForTheFileLock},
      {"the directory, while a restart waits for the file lock", "bar.json", "",
       When::kWhileItWaitsForTheFileLock, true},
      {"the directory, while a restart waits for the lock among processes", "bar.json", "",
       When::kWhileItWaitsForTheLockAmongProcesses, true},
      {"the directory, as the exchange reads it", "bar.json", "", When::kAsItIsRead},
      {"the directory, once the exchange is open", "bar.json", "", When::kOnceItIsOpen},
      {"a directory below it, once the exchange is open", "sub/bar.json", "sub", When::kOnceItIsOpen},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path mine = dir / "mine.d";
    const fs::path path = mine / row.file;
    const fs::path swapped = *row.swapped != '\0' ? mine / row.swapped : mine;
    fs::create_directories(path.parent_path());
    fs::create_directory(dir / "sib");
    WriteText(path, kKrn160.dump());
    WriteText(dir / "sib" / "bar.json", theirText);
    const auto swap = [&] {
      fs::rename(swapped, dir / "old");
      fs::create_directory_symlink(dir / "sib", swapped);
    };
    bool restarted = false;
    auto facade = FacadeOn(
        path, {std::chrono::milliseconds(5000), [&](std::chrono::milliseconds) { restarted = true; }});
    const std::string cannotRestart =
        "Mock file " + path.string() + " cannot restart: No such file or directory";
    TraceCapture traces;
    if (row.when == When::kOnceItIsOpen) {
      ASSERT_TRUE(facade->Open());
      EXPECT_TRUE(facade->SetInt32({"state", "speakerVolume"}, 42));
      swap();
      EXPECT_FALSE(facade->Close(true));
      EXPECT_TRUE(traces.Contains("Mock file " + path.string() + " cannot be saved: the file is gone"))
          << traces.Text();
    } else {
      // Another application's exchange on its file: a call that went
      // through the link would wait for it. (Not while a restart waits for
      // the lock among processes: it takes the lock there once the link
      // stands, and only its last look before the file goes aside finds
      // the link.)
      const bool amongProcesses = row.when == When::kWhileItWaitsForTheLockAmongProcesses;
      platform::AdvisoryLock theirLock;
      std::string error;
      if (!amongProcesses) {
        ASSERT_EQ(transport(dir / "sib" / "bar.json")
                      .LockAcrossProcesses(std::chrono::steady_clock::now(), theirLock, error),
                  platform::AdvisoryLockResult::kHeld);
      }
      if (row.when == When::kBeforeTheExchange) swap();
      // The reads of their file, or of the file as the Open reads it.
      const bool asItIsRead = row.when == When::kAsItIsRead;
      FileReads reads(asItIsRead ? path : dir / "sib" / "bar.json");
      if (asItIsRead) reads.BeforeReading(1, swap);
      std::future<void> held;
      if (row.when == When::kWhileItWaitsForTheFileLock || amongProcesses) {
        held = SwapWhileWaitedFor(path, amongProcesses, swap);
      }
      if (row.restart) {
        EXPECT_EQ(facade->Reboot(), cannotRestart);
      } else {
        EXPECT_FALSE(facade->Open());
        EXPECT_TRUE(traces.Contains("Mock file " + path.string() + " cannot be opened: the file is gone"))
            << traces.Text();
      }
      if (held.valid()) held.get();
      if (!asItIsRead) {
        EXPECT_EQ(reads.Calls(), 0);
      }
      EXPECT_FALSE(facade->Close(true));
    }
    EXPECT_EQ(facade->Reboot(), cannotRestart);
    EXPECT_FALSE(restarted);
    EXPECT_EQ(ReadText(dir / "sib" / "bar.json"), theirText);
    EXPECT_EQ(Names(dir / "sib"), std::set<std::string>{"bar.json"});
  }

  // A file that is a link itself, in its own directory, is opened, saved and
  // restarted through the link.
  TempDir dir;
  fs::create_directories(dir / "mine.d");
  fs::create_directories(dir / "data");
  WriteText(dir / "data" / "real.json", kKrn160.dump());
  fs::create_symlink(dir / "data" / "real.json", dir / "mine.d" / "bar.json");
  auto facade = FacadeOn(dir / "mine.d" / "bar.json",
                         {std::chrono::milliseconds(5000), [](std::chrono::milliseconds) {}});
  ASSERT_TRUE(facade->Open());
  EXPECT_TRUE(facade->SetInt32({"state", "speakerVolume"}, 42));
  EXPECT_TRUE(facade->Close(true));
  EXPECT_EQ(facade->Reboot(), "");
  EXPECT_EQ(ReadJsonFile(dir / "data" / "real.json")["state"]["speakerVolume"], 42);
}

TEST(MockFileFacade, PropertiesWrittenThroughTheAgentAreSavedAndReadBack) {
  TempDir dir;
  const fs::path path = dir / "bar.json";
  WriteText(path, kKrn160.dump());
  {
    AgentOver agent(device::ProductType::KRN160, 0, 1, 3, FacadeOn(path));
    const auto written = agent.Invoke("microphone_gain", {12});
    ASSERT_TRUE(written);
    EXPECT_EQ(written->statusCode, 200) << written->message;
  }
  EXPECT_EQ(mock::JsonGetInt32({"state", "microphoneGain"}, ReadJsonFile(path)), 12);
  const std::string saved = ReadText(path);

  AgentOver agent(device::ProductType::KRN160, 0, 1, 3, FacadeOn(path));
  const auto read = agent.Invoke("microphone_gain");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->statusCode, 200) << read->message;
  EXPECT_EQ(read->numberValue, 12);
  EXPECT_EQ(ReadText(path), saved);  // a plain read saves nothing

  // A file that vanished answers with a failed exchange, not a value.
  fs::remove(path);
  const auto gone = agent.Invoke("microphone_gain");
  ASSERT_TRUE(gone);
  EXPECT_NE(gone->statusCode, 200);
}

// A back end whose saving close keeps nothing, as a file lock that is not
// released within its bound does.
class UnsavedMock : public protocol::channel::InMemoryMock {
 public:
  using InMemoryMock::InMemoryMock;
  bool Close(bool save) override { return !save && InMemoryMock::Close(false); }
};

const json kVyc70 = {{"type", "vyc70"},
                     {"buildType", "release"},
                     {"serialNumber", "MK000TEST000002"},
                     {"state", {{"firmwareVersion", "1.2.3"}, {"cameraBrightness", "3"}}}};

// A read-only mock file of `document`; `stored` reads it back.
std::shared_ptr<protocol::channel::Mock> ReadOnlyFile(const fs::path& dir, const json& document,
                                                      std::function<json()>& stored) {
  const fs::path path = dir / "device.json";
  WriteText(path, document.dump());
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  stored = [path] { return ReadJsonFile(path); };
  return FacadeOn(path);
}

TEST(MockFileFacade, ASetWhoseSaveFailsFailsAndTheValueStaysAsItWas) {
  struct Case {
    const char* name;
    std::int32_t product;
    json document;
    // The facade over `document` whose saving close cannot keep a change;
    // `stored` reads the stored document back.
    std::function<std::shared_ptr<protocol::channel::Mock>(const fs::path& dir, const json& document,
                                                           std::function<json()>& stored)>
        make;
    // The property set, and one read afterwards with the value it holds
    // (none: the read fails too).
    const char* set;
    const char* read;
    std::int32_t readValue;
    // Why the write failed.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"read-only bar file", device::ProductType::KRN160, kKrn160, ReadOnlyFile, "microphone_gain",
       "speaker_volume", 10, "The mock device file could not be saved."},
      // A camera property goes through the camera command, which asks the
      // facade for its reason too.
      {"read-only camera file", device::ProductType::VYC70, kVyc70, ReadOnlyFile, "camera_brightness",
       "camera_brightness", 3, "The mock device file could not be saved."},
      // A file that cannot be opened keeps no change either (as one that
      // another exchange holds past the lock's bound); its document here is
      // the file's text.
      {"unparsable file", device::ProductType::KRN160, json(R"({"type": "krn1)"),
       [](const fs::path& dir, const json& document, std::function<json()>& stored) {
         const fs::path path = dir / "device.json";
         WriteText(path, document.get<std::string>());
         stored = [path] { return json(ReadText(path)); };
         return FacadeOn(path);
       },
       "microphone_gain", nullptr, 0, "The mock device file could not be saved."},
      // A back end that is no file has no words of its own for it.
      {"saving close refused", device::ProductType::KRN160, kKrn160,
       [](const fs::path&, const json& document, std::function<json()>& stored) {
         auto state = std::make_shared<protocol::channel::InMemoryMockState>(document);
         stored = [state] { return state->Document(); };
         return std::make_shared<UnsavedMock>(state);
       },
       "microphone_gain", "speaker_volume", 10, "The request could not be sent to the device."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TraceCapture traces;
    std::function<json()> stored;
    AgentOver agent(c.product, 0, 1, 3, c.make(dir.path(), c.document, stored));
    const auto written = agent.Invoke(c.set, {12});
    ASSERT_TRUE(written);
    EXPECT_EQ(written->statusName, "ErrorTransport");
    EXPECT_EQ(written->statusCode, 421);
    EXPECT_EQ(written->message, c.message);
    EXPECT_EQ(written->details, "");
    EXPECT_EQ(stored(), c.document);
    if (c.read == nullptr) continue;
    // Reads still answer from what the device kept.
    const auto read = agent.Invoke(c.read);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->statusCode, 200) << read->message;
    EXPECT_EQ(read->numberValue, c.readValue);
  }
}

// A configuration write of the microphone gain (12), as an agent sends it.
std::shared_ptr<protocol::configuration::Packet> SetGain() {
  auto request = std::make_shared<protocol::configuration::Packet>(
      1, 7, 1, 4, 0x10, 0x20, std::make_shared<Bytes>(Bytes{12}), "microphone_gain", protocol::ValueNames{});
  request->op_ = '=';
  return request;
}

TEST(MockFileFacade, ARefusalIsReportedByItsFacadeUntilItsNextWrite) {
  TempDir dir;
  TraceCapture traces;
  const fs::path path = dir / "bar.json";
  const fs::path otherPath = dir / "other.json";
  WriteText(path, kKrn160.dump());
  WriteText(otherPath, kKrn160.dump());
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  auto facade = FacadeOn(path);
  auto other = FacadeOn(otherPath);
  facade->SetProtocol("config");
  other->SetProtocol("config");

  EXPECT_FALSE(facade->Write(SetGain()));
  EXPECT_EQ(facade->WriteRefusal(), protocol::channel::kMockFileNotSavedText);
  // Another facade on the same thread has nothing to report.
  EXPECT_EQ(other->WriteRefusal(), "");
  // A write that is kept leaves no refusal behind.
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_TRUE(facade->Write(SetGain()));
  EXPECT_EQ(facade->WriteRefusal(), "");
  EXPECT_EQ(mock::JsonGetInt32({"state", "microphoneGain"}, ReadJsonFile(path)), 12);
}

// A configuration request of the microphone threshold, as an agent sends
// it: a set of `value` (four bytes, big-endian), or a get.
std::shared_ptr<protocol::configuration::Packet> Threshold(std::optional<std::uint32_t> value) {
  auto payload = std::make_shared<Bytes>();
  if (value)
    payload->assign({Bytes::value_type(*value >> 24), Bytes::value_type(*value >> 16),
                     Bytes::value_type(*value >> 8), Bytes::value_type(*value)});
  return std::make_shared<protocol::configuration::Packet>(1, 9, 1, 4, 0x02, 0x1A, value ? '=' : '?', payload,
                                                           "microphone_threshold", protocol::ValueNames{});
}

// Between a set's save and its reply, the file takes another value: the
// reply tells what the set saved (which the host's check of a set compares
// with what it sent), and the next exchange reads the file again, also when
// the set's reply was never read.
TEST(MockFileFacade, TheReplyToASetTellsWhatItsSaveWroteWhateverIsSavedAfter) {
  const auto anotherConnectionSets = [](const fs::path& path) {
    auto other = FacadeOn(path);
    other->SetProtocol("config");
    ASSERT_TRUE(other->Write(Threshold(200)));
    other->Read();
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> meanwhile;
    bool replyRead = true;
  };
  const Case cases[] = {
      {"another connection's set (another process's)", anotherConnectionSets},
      {"its user's text, written over it in place",
       [](const fs::path& path) {
         json document = ReadJsonFile(path);
         document["state"]["microphoneThreshold"] = "200";
         WriteText(path, document.dump());
       }},
      {"another connection's set, the set's reply never read", anotherConnectionSets, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "bar.json";
    WriteText(path, kKrn160.dump());
    auto facade = FacadeOn(path);
    facade->SetProtocol("config");
    const auto set = Threshold(120);
    ASSERT_TRUE(facade->Write(set));
    c.meanwhile(path);
    if (c.replyRead) {
      const auto answered = set->ParseReply(facade->Read());
      EXPECT_TRUE(answered.success) << answered.statusName;
      EXPECT_EQ(answered.data, (Bytes{0, 0, 0, 120}));
    }
    const auto get = Threshold(std::nullopt);
    ASSERT_TRUE(facade->Write(get));
    EXPECT_EQ(get->ParseReply(facade->Read()).data, (Bytes{0, 0, 0, 200}));
  }
}

// A set whose reply is never read (its agent stopped between the write and
// the read) keeps neither the document it saved nor the file past its
// exchange.
TEST(MockFileFacade, WhatASetKeepsForItsReplyGoesWhenItsExchangeEndsUnanswered) {
  TempDir dir;
  const fs::path path = dir / "bar.json";
  WriteText(path, kKrn160.dump());
  auto facade = FacadeOn(path);
  facade->SetProtocol("config");
  {
    protocol::channel::FacadeLock exchange(*facade);
    ASSERT_TRUE(facade->Write(Threshold(120)));
    EXPECT_EQ(DescriptorsUnder(dir.path()), 1);  // the file saved, held for the reply
  }
  EXPECT_EQ(DescriptorsUnder(dir.path()), 0);
}

// A file read before is opened again after its text changed by the same
// number of bytes, in ways that tell no version of the file from the other
// (a rewrite in place within the file system clock's tick keeps the size
// and the last-write time) or that another process made: the new value is
// read, never the document read before.
TEST(MockFileFacade, AFileChangedToATextOfTheSameSizeOpensWithItsNewDocument) {
  const std::string before = kKrn160.dump(2);
  json changedDocument = kKrn160;
  changedDocument["state"]["speakerVolume"] = "77";
  const std::string changed = changedDocument.dump(2);
  ASSERT_EQ(changed.size(), before.size());
  struct Case {
    const char* name;
    std::function<void(const fs::path& path)> change;
  };
  const Case cases[] = {
      {"written over in place, its last-write time kept",
       [&changed](const fs::path& path) {
         const auto written = fs::last_write_time(path);
         WriteText(path, changed);
         fs::last_write_time(path, written);
       }},
      {"replaced by a rename, the same last-write time",
       [&changed](const fs::path& path) {
         const fs::path next = path.string() + ".next";
         WriteText(next, changed);
         fs::last_write_time(next, fs::last_write_time(path));
         fs::rename(next, path);
       }},
      {"saved by another process",
       [](const fs::path& path) {
         platform::process::ChildProcess saver;
         const std::string user = std::to_string(::getuid());
         const std::string group = std::to_string(::getgid());
         ASSERT_TRUE(StartMockFileChild(saver, "user-set",
                                        {user, group, group, path.string(), "speakerVolume", "77"}));
         std::string line;
         EXPECT_TRUE(saver.WaitForLine("saved", std::chrono::seconds(60), &line));
         EXPECT_EQ(line, "saved 1");
         EXPECT_TRUE(saver.Wait(std::chrono::seconds(10)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "bar.json";
    WriteText(path, before);
    const auto facade = FacadeOn(path);
    for (const char* expected : {"10", "77"}) {
      if (std::string(expected) == "77") c.change(path);
      ASSERT_EQ(fs::file_size(path), before.size());
      ASSERT_TRUE(facade->Open());
      EXPECT_EQ(facade->GetString({"state", "speakerVolume"}), expected);
      facade->Close(false);
      facade->ExchangeEnded();
    }
  }
}

// What a bracket keeps for the reply to its write (the calls a write makes:
// Close(true), KeepSavedForReply, ExchangeEnded, then the reply's
// OpenForReply): only a document its save wrote, only once the bracket is
// closed, and for one reading only; otherwise the reply reads the file.
TEST(MockFileFacade, OnlyWhatASaveWroteIsKeptForTheReplyAndOnlyForOneReading) {
  const KeyPath volume = {"state", "speakerVolume"};
  const auto setInFile = [](const fs::path& path, const char* value) {
    json document = ReadJsonFile(path);
    document["state"]["speakerVolume"] = value;
    WriteText(path, document.dump());
  };
  struct Case {
    const char* name;
    std::function<void(File& facade, const fs::path& path)> act;
    const char* replied;  // the value the reply reads
    const char* inFile;   // the file's value afterwards
  };
  const Case cases[] = {
      {"a second reading after the one that took the save's document",
       [&](File& facade, const fs::path& path) {
         ASSERT_TRUE(facade.Open());
         facade.SetString(volume, "42");
         ASSERT_TRUE(facade.Close(true));
         facade.KeepSavedForReply();
         facade.ExchangeEnded();
         ASSERT_TRUE(facade.OpenForReply());
         EXPECT_EQ(facade.GetString(volume), "42");
         facade.Close(false);
         facade.ExchangeEnded();
         setInFile(path, "77");
       },
       "77", "77"},
      {"a save that failed",
       [&](File& facade, const fs::path& path) {
         ASSERT_TRUE(facade.Open());
         facade.SetString(volume, "42");
         fs::permissions(path, fs::perms::owner_read);
         EXPECT_FALSE(facade.Close(true));
         facade.KeepSavedForReply();
         facade.ExchangeEnded();
       },
       "10", "10"},
      {"a bracket still open (one of the slots' direct users)",
       [&](File& facade, const fs::path&) {
         ASSERT_TRUE(facade.Open());
         facade.SetString(volume, "42");
         facade.KeepSavedForReply();
         EXPECT_TRUE(facade.Close(true));
         facade.ExchangeEnded();
       },
       "42", "42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "bar.json";
    WriteText(path, kKrn160.dump());
    auto facade = FacadeOn(path);
    c.act(*facade, path);
    ASSERT_TRUE(facade->OpenForReply());
    EXPECT_EQ(facade->GetString(volume), c.replied);
    facade->Close(false);
    facade->ExchangeEnded();
    EXPECT_EQ(ReadJsonFile(path)["state"]["speakerVolume"], c.inFile);
  }
}

// Someone else acts on the mock file while an exchange holds its document
// (its user, a test writing a fresh mock file, another tool): between the
// exchange's read and its save, or just as the save exchanges the names,
// after it has looked at the file. The save replaces only the very file the
// exchange read, with the permissions that file has then; else it fails as a
// change not saved and leaves what is there as it is, with and without the
// exchange of names.
TEST(MockFileFacade, ASaveReplacesOnlyTheFileItsExchangeReadWithThePermissionsItHasThen) {
  const fs::perms kMode = fs::perms::owner_read | fs::perms::owner_write;
  json freshDocument = kKrn160;
  freshDocument["serialNumber"] = "MK000TEST000009";
  const std::string fresh = freshDocument.dump();
  const std::string original = kKrn160.dump();
  struct Intrusion {
    const char* name;
    std::function<void(const fs::path& path)> act;
    bool saved;
    fs::perms mode;     // the file's afterwards
    const char* after;  // its text when not saved: "fresh" or the original
  };
  const auto writeFresh = [&](const fs::path& at) {
    WriteText(at, fresh);
    fs::permissions(at, kMode);
  };
  const Intrusion intrusions[] = {
      {"a fresh file written at its path",
       [&](const fs::path& path) {
         fs::remove(path);
         writeFresh(path);
       },
       false, kMode, "fresh"},
      {"a fresh file renamed over it",
       [&](const fs::path& path) {
         writeFresh(path.parent_path() / "fresh.tmp");
         fs::rename(path.parent_path() / "fresh.tmp", path);
       },
       false, kMode, "fresh"},
      {"made read-only", [](const fs::path& path) { fs::permissions(path, fs::perms::owner_read); }, false,
       fs::perms::owner_read, "original"},
      {"shared with its group",
       [](const fs::path& path) { fs::permissions(path, fs::perms::group_read, fs::perm_options::add); },
       true, kMode | fs::perms::group_read, nullptr},
  };
  for (const bool atTheExchange : {false, true}) {
    for (const int refusal : {0, EOPNOTSUPP}) {
      for (const Intrusion& intrusion : intrusions) {
        SCOPED_TRACE(std::string(intrusion.name) +
                     (atTheExchange ? ", at the exchange" : ", before the save") + ", refusal " +
                     std::to_string(refusal));
        TempDir dir;
        TraceCapture traces;
        const fs::path path = dir / "bar.json";
        WriteText(path, original);
        fs::permissions(path, kMode);
        auto facade = FacadeOn(path);
        std::optional<ExchangeRefusal> refused;
        if (refusal != 0) refused.emplace(refusal);
        bool saved = false;
        if (atTheExchange) {
          facade->SetProtocol("config");
          const BeforeExchange intruder([&] { intrusion.act(path); });
          saved = facade->Write(SetGain());
          EXPECT_TRUE(intruder.Ran());
          EXPECT_EQ(facade->WriteRefusal(), saved ? "" : protocol::channel::kMockFileNotSavedText);
        } else {
          ASSERT_TRUE(facade->Open());
          EXPECT_TRUE(facade->SetInt32({"state", "microphoneGain"}, 12));
          intrusion.act(path);
          saved = facade->Close(true);
        }
        EXPECT_EQ(saved, intrusion.saved);
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, intrusion.mode);
        if (intrusion.saved) {
          EXPECT_EQ(mock::JsonGetInt32({"state", "microphoneGain"}, ReadJsonFile(path)), 12);
        } else {
          EXPECT_EQ(ReadText(path), std::string(intrusion.after) == "fresh" ? fresh : original);
        }
        // No temporary file is left, nor the lock file.
        EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"bar.json"}));
      }
    }
  }
}

// A save that finds another file at its path puts it back; when someone
// acts on the path again before that (the save's text, just exchanged in, is
// removed, or yet another file takes its place), no file that the save did
// not write is lost: the save fails, and what was at the path comes back or
// stays beside it.
TEST(MockFileFacade, ASaveThatPutsAnotherFileBackLosesNoFileItDidNotWrite) {
  const struct {
    const char* name;
    std::function<void(const fs::path& path)> beforeTheUndo;
    bool third;  // a third file was written
  } cases[] = {
      {"its text removed", [](const fs::path& path) { fs::remove(path); }, false},
      {"a third file put there",
       [](const fs::path& path) {
         fs::remove(path);
         WriteText(path, "third");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TraceCapture traces;
    const fs::path path = dir / "bar.json";
    WriteText(path, kKrn160.dump());
    auto facade = FacadeOn(path);
    ASSERT_TRUE(facade->Open());
    EXPECT_TRUE(facade->SetInt32({"state", "microphoneGain"}, 12));
    std::optional<BeforeExchange> undo;
    const BeforeExchange intruder([&] {
      fs::remove(path);
      WriteText(path, "fresh");
      undo.emplace([&] { c.beforeTheUndo(path); });
    });
    EXPECT_FALSE(facade->Close(true));
    EXPECT_TRUE(intruder.Ran());
    EXPECT_EQ(ReadText(path), "fresh");
    // What the others wrote is all still there.
    std::multiset<std::string> texts;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      texts.insert(ReadText(entry.path()));
    }
    EXPECT_EQ(texts.count("fresh"), 1u);
    EXPECT_EQ(texts.count("third"), c.third ? 1u : 0u);
  }
}

// Through an agent, whose set tries again after a change not saved: a set
// answered while its mock file is written anew (a new file at its path, or
// the same file truncated and written over, as fs.writeFileSync does) goes
// into the new file, which keeps what it holds.
TEST(MockFileFacade, ASetWhoseFileIsWrittenAnewMeanwhileGoesIntoTheNewFile) {
  json fresh = kKrn160;
  fresh["serialNumber"] = "MK000TEST000009";
  fresh["note"] = "written by its user";
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "written over in place" : "made again at its path");
    TempDir dir;
    const fs::path path = dir / "bar.json";
    WriteText(path, kKrn160.dump());
    AgentOver agent(device::ProductType::KRN160, 0, 1, 3, FacadeOn(path));
    const BeforeExchange intruder([&] {
      if (!inPlace) fs::remove(path);
      WriteText(path, fresh.dump());
    });
    const auto written = agent.Invoke("microphone_gain", {12});
    ASSERT_TRUE(written);
    EXPECT_TRUE(intruder.Ran());
    EXPECT_EQ(written->statusCode, 200) << written->message;
    const json stored = ReadJsonFile(path);
    EXPECT_EQ(mock::JsonGetString({"serialNumber"}, stored), "MK000TEST000009");
    EXPECT_EQ(mock::JsonGetString({"note"}, stored), "written by its user");
    EXPECT_EQ(mock::JsonGetInt32({"state", "microphoneGain"}, stored), 12);
  }
}

TEST(MockFileFacade, AFirmwareResetWhoseSaveFailsFailsAndTheFileKeepsItsVersion) {
  struct Case {
    const char* name;
    json document;
    std::shared_ptr<protocol::Packet> reset;
    // The file's text instead of the document, which then cannot be opened
    // as a mock document at all; empty: the document, in a read-only file.
    std::string text;
  };
  const auto barReset = std::make_shared<protocol::firmware_load::CommandPacket>(
      std::make_shared<Bytes>(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}), false);
  const std::vector<Case> cases = {
      {"bar load command", kKrn160, barReset, ""},
      {"camera reset",
       {{"type", "vyc70"}, {"buildType", "release"}, {"state", {{"firmwareVersion", "1.2.3"}}}},
       std::make_shared<protocol::camera::FirmwarePacket>(0, 2),
       ""},
      {"unparsable file", {}, barReset, R"({"type": "krn1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TraceCapture traces;
    const fs::path path = dir / "device.json";
    if (c.text.empty()) {
      WriteText(path, c.document.dump());
      fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    } else {
      WriteText(path, c.text);
    }
    int reboots = 0;
    auto facade =
        FacadeOn(path, {std::chrono::milliseconds(5000), [&](std::chrono::milliseconds) { ++reboots; }});
    facade->SetProtocol("fw-load");
    facade->SetLoadedFirmwareVersion("2.0.1");
    EXPECT_FALSE(facade->Write(c.reset));
    EXPECT_EQ(facade->WriteRefusal(), "The mock device file could not be saved.");
    if (c.text.empty()) {
      EXPECT_EQ(ReadJsonFile(path), c.document);
    } else {
      EXPECT_EQ(ReadText(path), c.text);
    }
    // The device restarts either way.
    EXPECT_EQ(reboots, 1);
  }
}

// `document` with a "padding" text that makes its saved form (two-blank
// indentation, as a saving close writes it) exactly `bytes` long.
json PaddedTo(json document, std::size_t bytes) {
  document["padding"] = "";
  const std::size_t bare = document.dump(2).size();
  document["padding"] = std::string(bytes - bare, 'x');
  return document;
}

// The property sets and device-file writes that end in the same saving close
// are exercised from Node.js; here the slots themselves and the firmware
// load's version, which no Node.js test loads into a mock file.
TEST(MockFileFacade, AChangeThatWouldTakeTheFilePastTheReadLimitIsNotSaved) {
  constexpr std::size_t kLimit = transport::kMaxDocumentBytes;
  struct Case {
    const char* name;
    // Makes the road's change on `facade`: a value one byte longer than the
    // document holds (`grow`), or one of the same length. True when it was
    // kept; `refusal` is what the road reports otherwise.
    std::function<bool(File& facade, bool grow, std::string& refusal)> change;
    KeyPath changed;
    std::string smallValue;  // what `changed` holds after the same-length change
  };
  const auto barReset = std::make_shared<protocol::firmware_load::CommandPacket>(
      std::make_shared<Bytes>(Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00}), false);
  const std::vector<Case> cases = {
      {"the slots of one bracket",
       [](File& facade, bool grow, std::string& refusal) {
         EXPECT_TRUE(facade.Open());
         EXPECT_TRUE(facade.SetString({"state", "speakerVolume"}, grow ? "100" : "11"));
         refusal = protocol::channel::kMockFileNotSavedText;
         return facade.Close(true);
       },
       {"state", "speakerVolume"},
       "11"},
      {"the version a firmware load installs",
       [&barReset](File& facade, bool grow, std::string& refusal) {
         facade.SetProtocol("fw-load");
         facade.SetLoadedFirmwareVersion(grow ? "1.2.30" : "1.2.4");
         const bool kept = facade.Write(barReset);
         refusal = facade.WriteRefusal();
         return kept;
       },
       {"state", "firmwareVersion"},
       "1.2.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TraceCapture traces;
    const fs::path path = dir / "device.json";
    // Exactly as long as a mock file may be: readable, and saved as it is.
    const std::string original = PaddedTo(kKrn160, kLimit).dump(2);
    WriteText(path, original);
    const auto facade = FacadeOn(path, {std::chrono::milliseconds(0), [](std::chrono::milliseconds) {}});

    std::string refusal;
    EXPECT_FALSE(c.change(*facade, true, refusal));
    EXPECT_EQ(refusal, protocol::channel::kMockFileNotSavedText);
    EXPECT_TRUE(ReadText(path) == original) << "the file changed";
    EXPECT_TRUE(traces.Contains("more than the limit of " + std::to_string(kLimit)));
    // The refused save let go of the file: another facade opens it (an Open
    // that finds the file held gives up after the lock's bound, however long
    // reading a file at the limit takes on a busy machine).
    {
      auto other = FacadeOn(path);
      EXPECT_TRUE(other->Open());
      EXPECT_FALSE(traces.Contains("another exchange holds it"));
      EXPECT_TRUE(other->Close(false));
    }

    // The device is still usable: a change that keeps the document at the
    // limit is saved, and read back by another facade.
    EXPECT_TRUE(c.change(*facade, false, refusal)) << refusal;
    EXPECT_EQ(fs::file_size(path), kLimit);
    auto reader = FacadeOn(path);
    ASSERT_TRUE(reader->Open());
    EXPECT_EQ(reader->GetString(c.changed), c.smallValue);
    EXPECT_TRUE(reader->Close(false));
  }
}
}  // namespace
}  // namespace bexlon::testing
