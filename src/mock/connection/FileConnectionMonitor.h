// Mock device files in watched directories, seen as connections.
//
// The application adds directories; the monitor remembers every ".json" file
// in the whole tree below them (the extension compared with letter case,
// directory links not followed), walks them every 100 ms and notices files
// that appear or vanish. A directory is what its user meant, decided once:
// as it is added, a relative path is made absolute and a path stands for its
// parent only when it names a mock file (NormaliseDirectory); as it is first
// found a directory (at the add, or by a later walk), its real path is fixed,
// the links on its way followed as they lead then. It is walked by that real
// path, and its files are named by it, so a link on its way pointed elsewhere
// later, or put in its place, moves nothing: the directory is not walked
// while its real path leads elsewhere, and a file remembered there whose
// directory does is taken as gone. So no file outside the directories added
// is listed, nor written by the devices made of the files listed. A
// directory removed and made again at its real path is watched again.
// A change schedules a refresh of the monitor base, which after its 500 ms
// pause enumerates the remembered files and publishes the connections that
// appeared or vanished. Each usable file is one FileConnection, named by its
// full path (whatever its bytes, a name that is not UTF-8 too: see
// utilities::PathToWide), whose one transport is a FileChannel on the file.
// Editing a usable remembered file is no event: its facades read it anew at
// every exchange. A file that was skipped as unusable (unreadable, half-written,
// malformed) is enumerated again once its last-write time changes, so a file
// that is finished later still appears. So is a listed file that the device
// core could not make a device of (written over in place just as it was
// listed, and still half-written when it was probed): its owner gives the
// connection back (ListAgainOnceRewritten).
//
// What a file holds is read once per version of it: the monitor keeps, per
// remembered file, what the last reading found (usable or the reason not,
// its type and USB ids) with the file's last-write time and size, and reads
// it again only when one of them changed. So a directory full of malformed
// or huge files costs one reading of each, not one per refresh, and does not
// delay a new good file. A file system's clock is coarse (a tick of a few
// milliseconds, up to two seconds on some), so two writes of the same size
// close together may look alike: a reading made within
// Timing::clockGranularity of the file's last write is not kept, and an
// unusable file read that soon is read once more when that time has passed.
// A file found gone, or below a directory no longer watched, also loses the
// document kept for its text (mock/channel/MockFileText.h).
//
// A mock file's restart copy (".<name>.rebooting" beside it, see
// mock/channel/File.h) that no restart holds any more, left by a process
// that ended during the restart's gap, is put back at its name by the next
// walk while nothing stands there, and listed by that walk; so is one with
// a shortened name, under the name its record tells. The walk also removes
// the records that no copy needs any more.
//
// Generic UVC mock files ("type" "generic-uvc") become connections only when
// their "state" "vid" and "pid" pair (decimal text or a number) is in the
// product filter.
//
// Outside input: the directories' contents. Every entry is handled on its
// own: a file that is malformed, empty, huge, half-written, deleted while
// read, unreadable, not a regular file, or a symbolic-link loop gives one
// trace line (component Base, level Warning) and no connection, and never
// ends the walk or the enumeration for the other files. JSON that describes
// no device (a document that is not an object, or whose "type" is missing or
// names no product) is a connection like any other file, marked as
// describing no device so that the device core gives it up at once instead
// of waiting for channels that never get ready; it gives one line on the
// diagnostics sink naming the file (control characters in its path escaped
// as \xNN, a backslash doubled), once per version of the file, and is read
// again once rewritten (a good version becomes a device).
//
// Threading: Run runs on the monitor thread, refreshes on the base's job
// thread, the other operations on their callers' threads. The monitor mutex
// guards the remembered files, the watched directories, the product filter
// and the stop flag; every operation holds it for its whole work (file reads
// included) and calls ScheduleRefresh only to queue jobs, but for the walks
// of the directories: a walk of Run's or of AddMockDirectory lists the
// files and puts back the restart copies left there without it, and takes
// in what it found under it (Run only for a directory still watched). A
// walk puts each copy back once at most, so another program that keeps
// setting a file aside never keeps one walk going, nor holds up another
// directory's AddMockDirectory. Run tests the stop flag at the top of every
// cycle.
//
// Lifetime: the destructor waits (bounded) for the monitor to have started
// and for the job queue to go idle, then stops and joins the monitor thread
// and the job queue before any member is released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mock/connection/FileVersion.h"
#include "network/physical/ConnectionMonitor.h"
#include "records/device/ComponentInfo.h"

namespace bexlon::network::physical {

// One mock device file. Kind 2; named by the file's full path, as
// utilities::PathToWide gives it.
class FileConnection : public Connection {
 public:
  // `path` as utilities::PathToWide gives it (for UTF-8, the path's
  // characters). `describesNoDevice`: the monitor read the file and found
  // JSON that describes no device.
  explicit FileConnection(std::wstring path, bool describesNoDevice = false);
  ~FileConnection() override = default;

  bool DescribesNoDevice() const override { return describesNoDevice_; }

  // One new FileChannel on the file.
  std::vector<std::shared_ptr<transport::Channel>> GetChannels() override;

  // The whole content of the file; an empty stream in the failed state when
  // the file cannot be read (the reason is traced).
  std::stringstream OpenStream() const;

  // The file's path as the file system takes it: its very bytes.
  std::filesystem::path FilePath() const;

  const std::wstring path_;

 private:
  const bool describesNoDevice_;
};

// The waits of the mock-file monitor.
struct FileMonitorTiming {
  std::chrono::milliseconds poll{100};        // between two walks
  std::chrono::milliseconds debounce{500};    // the base's pause before a refresh
  std::chrono::milliseconds startWait{2000};  // destruction: wait for Run to have started
  std::chrono::milliseconds idleStep{200};    // destruction: one of five waits for an idle queue
  // How far apart two writes of a file may be and still get the same
  // last-write time (two seconds on the coarsest file systems): a reading
  // made that soon after the file's last write is not trusted to be its
  // last version.
  std::chrono::milliseconds clockGranularity{2000};
};

class FileConnectionMonitor : public ConnectionMonitor {
 public:
  using Timing = FileMonitorTiming;

  // `directories` are walked at once: a directory that cannot be opened
  // raises std::filesystem::filesystem_error; entries that cannot be read
  // are skipped. `setting` is kept and never read.
  FileConnectionMonitor(std::vector<ProductFilter> filters, std::vector<std::wstring> directories,
                        int setting, Timing timing = {});
  ~FileConnectionMonitor() override;

  void Run() override;
  void AddProductFilters(const std::vector<ProductFilter>& pairs) override;
  // Removes the earliest equal pair of each; schedules a refresh either way.
  void RemoveProductFilters(const std::vector<ProductFilter>& pairs) override;
  std::vector<std::shared_ptr<Connection>> EnumerateConnections() override;

  // Watches the directory that `path` stands for (NormaliseDirectory),
  // remembers its mock files that parse, and schedules a refresh. `found`
  // tells whether a new file was remembered. A path watched already (the
  // same, or one whose directory has the same real path) adds nothing, and
  // walks the directory decided for it, wherever the path leads now.
  void AddMockDirectory(std::wstring path, bool& found);
  // Forgets the watched directory that `path` spells, and every file
  // remembered below it (also one that is not there now). Any spelling
  // finds it: a path it was added by, or one that leads to it or through
  // it, with or without a trailing separator, relative or absolute, through
  // symbolic links or not, the path of a mock file directly in it; also
  // once the directory is gone, or a link on its way leads elsewhere. No
  // refresh is scheduled, unless one of those files was found gone: its
  // removal is then published as a walk's finding it gone would have
  // published it.
  void RemoveMockDirectory(std::wstring path);
  // The owner made no device of `connection`, which this monitor listed:
  // its file did not read as a device when it was probed. The connection is
  // forgotten without an event, and the file's version now is taken as a
  // skipped one: the file is listed again, as a new connection, once it is
  // rewritten, or once it has not changed for clockGranularity since a
  // write that close (it may have been finished meanwhile). Nothing happens
  // when the connection is no longer the one listed for its file.
  void ListAgainOnceRewritten(const std::shared_ptr<Connection>& connection);
  // {vendor id, product id, friendly name} of every remembered generic UVC
  // mock file; files that cannot be read or lack the members are skipped.
  std::vector<device::ComponentInfo> GetGenericUvcProducts();

  // Snapshots, for the owner and tests.
  std::map<std::string, std::filesystem::file_time_type> RememberedFiles() const;
  // The directories watched, in the order added: the real path of each
  // decided one, the path added of one never found a directory yet.
  std::vector<std::wstring> WatchedDirectories() const;
  std::vector<ProductFilter> Filters() const { return filters_.Pairs(); }
  bool Accepts(const ProductFilter& pair) const { return filters_.Contains(pair); }
  int Setting() const { return setting_; }

  // For tests: waits, at most `bound`, until `count` walks that began after
  // the call have ended, each having scheduled the refresh that its changes
  // ask for; false when they did not.
  bool WaitForWalksForTesting(int count, std::chrono::milliseconds bound);

  // `path` made absolute (against the current directory now), lexically
  // normal and without a trailing separator.
  static std::filesystem::path AbsoluteDirectory(const std::wstring& path);
  // The directory that `path` stands for, as AbsoluteDirectory spells it: a
  // path that names a mock file (a name ending in ".json" that is no
  // existing directory) stands for the directory that holds it; any other
  // path, and one written with a trailing separator, is the directory
  // itself, whether or not it exists yet.
  static std::filesystem::path NormaliseDirectory(const std::wstring& path);

 private:
  // A watched directory: `path` as NormaliseDirectory gave it when it was
  // first added; `real`, its real path (links followed, canonical), fixed
  // as it is first found a directory (Decide) and empty until then: the
  // directory walked, by which its files are named and by which any
  // spelling that leads to it finds it. Until then `ledTo`, where `path` led
  // as it was added, only to find it by a spelling that leads there: it may
  // lead elsewhere by the time it is a directory. And the paths it was
  // added by (as AbsoluteDirectory gave them, and the `path` of an entry
  // that turned out to be the same directory), by which the same spelling
  // finds it whatever stands there now.
  struct Watched {
    std::filesystem::path path;
    std::filesystem::path ledTo;
    std::filesystem::path real;
    std::set<std::filesystem::path> spellings;
    bool Decided() const { return !real.empty(); }
    // The directory a spelling that leads to it names.
    const std::filesystem::path& LeadsTo() const { return Decided() ? real : ledTo; }
  };
  // Whether `path`, `absolute` as AbsoluteDirectory gave it, names a mock
  // file and so stands for its parent directory.
  static bool StandsForItsParent(const std::wstring& path, const std::filesystem::path& absolute);
  // The watched directory added as `spelled`, or at `directory`; the end of
  // the list when none is. The monitor mutex held.
  std::vector<Watched>::iterator FindAdded(const std::filesystem::path& directory,
                                           const std::filesystem::path& spelled);
  // Watches `directory`, added as `spelled`, unless it is watched by that
  // path or spelling; `walked` is the real path it led to as the add walked
  // it (empty when it was no directory then), which decides it, so that a
  // directory watched already by another spelling takes it in (Decide).
  // The monitor mutex held.
  void Watch(const std::filesystem::path& directory, const std::filesystem::path& spelled,
             const std::filesystem::path& walked);
  // Fixes the real path of every watched directory that is found a
  // directory for the first time (Decide). The monitor mutex held.
  void DecideFound();
  // The watched directory at `index` is `real` from now on; one decided as
  // `real` already takes its spellings (and its path) instead, and it
  // leaves the list: false then. Only decided directories are compared: the
  // path that an undecided one led to may lead elsewhere by the time it is
  // a directory. The monitor mutex held.
  bool Decide(std::size_t index, const std::filesystem::path& real);
  // The watched directory that `path` spells (see RemoveMockDirectory);
  // the end of the list when none is. The monitor mutex held.
  std::vector<Watched>::iterator FindWatched(const std::wstring& path);

  // What one walk of a directory found, made without the monitor lock.
  struct Listing {
    // The ".json" files below it, with their last-write times.
    std::map<std::string, std::filesystem::file_time_type> files;
    // What to trace once (TraceOnce): its key and line.
    std::vector<std::pair<std::string, std::string>> problems;
  };

  // One walk of the remembered files and the watched directories; true when
  // a file appeared or vanished (or an unusable one changed).
  bool Cycle();
  // The look at the remembered files of Cycle; the monitor mutex held.
  bool CheckRemembered();
  // Lists the ".json" files below `directory`, and puts back the restart
  // copies there that no restart holds any more (each once at most), taking
  // in the files put back. Touches nothing the monitor mutex guards.
  static Listing ListDirectory(const std::filesystem::path& directory);
  // Adds the file at `path` to `listing`, or the reason it is skipped.
  static void ListFile(const std::filesystem::path& path, Listing& listing);
  // Remembers the files of `listing` (traces its problems once); with
  // `parse`, only those that read and parse. True when one was new. The
  // monitor mutex held.
  bool TakeIn(const Listing& listing, bool parse);
  void TraceOnce(const std::string& key, const std::string& message);
  // `path` is a mock file's restart copy that no restart holds any more,
  // with nothing at the file's name (a process that ended in the gap, even
  // killed, left it): it is put back (channel::File::PutBackLeftRestart) at
  // `file`. True when it was; a copy left as it is adds its problem to
  // `listing`.
  static bool PutBackLeftRestart(const std::filesystem::path& path, std::filesystem::path& file,
                                 Listing& listing);

  // What one reading of a remembered file found.
  struct Examined {
    FileVersion version;
    // Read at least clockGranularity after its last write: a later version
    // has another last-write time. An unsettled reading is not kept for the
    // next one.
    bool settled = false;
    // An unusable file's new version (or its unsettled reading) has asked
    // for a refresh, which reads it again.
    bool refreshAsked = false;
    // Read outside a refresh, this version replaced one that was skipped or
    // described no device: the next walk asks for a refresh to list it.
    bool refreshDue = false;
    std::string error;  // empty: usable
    // Usable JSON that describes no device, and why; empty otherwise.
    std::string noDevice;
    std::string type;
    std::uint32_t vendorId = 0;
    std::uint32_t productId = 0;
    bool hasFriendlyName = false;
    std::string friendlyName;
  };
  // The findings for the file as it is now: kept ones when its write time
  // and size are unchanged and they were settled, else a new reading (its
  // problem traced). `enumerating`: the reading is made by the refresh that
  // lists the connections.
  const Examined& Examine(const std::string& narrow, bool enumerating);
  // A file last written at `written` is read late enough now that a later
  // write would change its last-write time.
  bool Settled(std::filesystem::file_time_type written) const;

  ProductFilterList filters_;
  mutable std::mutex monitorMutex_;
  std::map<std::string, std::filesystem::file_time_type> remembered_;  // guarded
  // The last reading of each remembered file.
  std::map<std::string, Examined> examined_;  // guarded
  std::vector<Watched> directories_;          // guarded, in the order added
  std::set<std::string> traced_;              // guarded
  bool stop_ = false;                         // guarded
  std::uint64_t walks_ = 0;                   // guarded: walks ended
  std::condition_variable walked_;
  const int setting_;
  const Timing timing_;
};

}  // namespace bexlon::network::physical
