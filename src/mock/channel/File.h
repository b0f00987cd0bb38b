// The mock channel facade of a device that lives in a mock device file.
//
// Implements the state slots of `Mock` over the file: Open reads the whole
// file and takes its document (parsed, or the one parsed before from the
// same text: mock/channel/MockFileText.h), the slots work on that document
// in memory (a slot that changes it makes it the facade's own copy first),
// and Close(true) writes it back (2-space indentation)
// through the file channel, which replaces the file atomically, and only the
// very file that Open read (held open from Open on), while it may be
// written: a file removed during the exchange (by its user, or aside for a
// restart) stays removed, a file made again at the path (or put there) keeps
// its content, a file made read-only keeps its content and its permissions,
// and the save fails; a saved file takes the owner, group and permissions
// the file has at the save, as far as the saving user may give them, and
// never grants more. A file whose directory, or a directory on its way, a
// symbolic link took the place of since is used as one that is gone (Open,
// Close(true) and Reboot refuse it; the file itself may be a link): mock
// files are named by their real paths, and what the link leads to is
// another application's file. Close(false) writes nothing and keeps the
// document and the file read, so a Close(true) that follows it still saves
// the exchange's changes; once the exchange has ended (ExchangeEnded) both are let go, so
// that the four facades of a device hold no document of their own between
// exchanges, nor the file open (the document kept for the file's text is
// one for every reader of the file, and a save keeps there the one it
// wrote). The default status is built once, from the document as it is at
// the first use of a default slot while the file is opened, and kept; a
// default slot used while the file could not be opened finds no default
// status.
//
// The reply to a write that saved is built from the document that save
// wrote, not from the file read again: another process may set the same
// property between the save and the reply, and a reply read from its value
// would refuse a set that was kept. KeepSavedForReply keeps that document,
// and the file saved (held), from the save to the OpenForReply of the Read
// that answers the write, which takes them over (a further Read reads the
// file again). Only a save that wrote keeps them, and only once its bracket
// is closed: after a Close(true) that failed, or before the Close of the
// bracket, KeepSavedForReply keeps nothing. An Open in between lets go of
// them, and so does the Unlock that ends the exchange, for a reply that was
// never read (its agent stopped between the write and the read). A save
// from that bracket goes only into the file the write saved, as any save
// goes into the file its bracket read.
//
// Reboot simulates a device restart: the file is renamed aside (to a hidden
// name that does not end in ".json", RebootingPath) so that a watching
// monitor sees the device leave, the facade waits the reboot gap (5 s,
// through an injectable sleeper) and renames it back, unchanged. Neither
// rename replaces anything: a restart copy that an earlier restart left
// aside (see below) keeps the file from restarting, and a file made at the
// name during the gap (by its user, or put there) stays, while the restarted
// one is kept aside under its hidden name (both traced; the restart then
// tells Mock::RestartNotBack that its device does not come back as it was):
// no file is ever written over. A restart that is cut short puts the file back at once, on
// the thread that ends it:
//  - the stop of Timing::stop (the device manager's clean-up, the device's
//    destruction, for the facades of a device);
//  - the end of the process by exit() (a return from main, Node.js's
//    process.exit() or its end): every restart that the process began and
//    that is still in its gap puts its file back before the process goes,
//    one still in its first steps (taking its locks, renaming the file
//    aside) is waited for until it has let go of the lock file beside the
//    file (its lock waits give up within milliseconds once the restart is
//    ended), and one that a thread begins after that does not go aside.
//    Each restart is tagged with the process that began it: a child forked
//    from the process puts back its own restarts when it exits, and leaves
//    its parent's be.
// A restart asked for once that stop was requested does not begin.
// A restart that does not go aside (an earlier restart's copy kept at the
// hidden name, the file held by another exchange past kFileLockWait or by
// another restart, the stop or the process's end, a rename that fails)
// leaves the file as it is and answers why, naming the kept copy where that
// is the cause; one that goes aside tells Mock::RestartBegun before its gap.
//
// Restart copies among processes: a process killed in the gap (SIGKILL, a
// crash) leaves its file aside. The restarting facade holds an advisory
// lock on the file itself (platform::InodeLock, which a rename keeps) from
// before the rename aside until after the rename back, so a copy that a
// live restart holds, in this process or another, is always locked, and the
// kernel lets go of the lock of a process that ends, however it ends (a
// child forked from it lets go of its copy as it is forked).
// PutBackLeftRestart (used by the mock-file monitor on every walk) puts a
// copy back only when it takes that lock without waiting, the copy under
// the hidden name is still the file it locked, and nothing stands at the
// file's name; only the copy of a file named "<name>.json" is put back.
// Where the lock cannot be had (a file system without locks, a file the
// restarting user may not read), a restart goes on without it; as a copy
// is put back only by one who takes its lock, on a file system without
// locks only the restart's own process puts its copy back.
//
// A copy whose hidden name PathBeside shortened (a file name over 244
// bytes) has lost the file's name: before the rename aside, under the
// file's locks, the restart writes that name into the record
// ".<shortened>.rebooting.name" beside the copy (readable by whoever may
// read the file), and removes it after the rename back, still holding the
// restart lock; it stays while the copy does. PutBackLeftRestart takes the
// name from it only when it is a plain name ending in ".json" whose restart
// copy is that very copy (any other is refused, with the copy left where it
// is), and removes it with the copy put back. RemoveDeadRestartRecord (the
// monitor's walk too) removes a record that no copy stands beside once the
// lock of the file it names can be had (no restart is between its steps),
// and one that does not read as a record once it is a minute old.
//
// Threading: the slots of one facade are called by one exchange at a time
// (Mock's exchange mutex). The four facades of one device share the file
// and the document read (never changed while shared), not their changes:
// every facade of the same path takes one process-wide
// file lock from Open until the Close that ends the bracket, so two saving
// exchanges on one file do not interleave their read and write. A Close(true)
// that follows a Close(false) takes the lock again for its write. Reboot
// holds the lock only while it renames aside, never during the gap nor for
// the rename back (which replaces nothing, so it needs no order with a
// save: a save during the gap finds no file and fails). Every wait for
// the lock is bounded (kFileLockWait). Unlock takes the exchange mutex (after
// the exchange has let go of it, as the lock order has it).
//
// Processes: while it holds the process-wide lock, a facade also holds the
// file's lock among processes (FileChannel::LockAcrossProcesses, an advisory
// lock on ".<name>.lock" beside the file, or beside the file a symbolic link
// names, which the save's exchange does not swap away, made while the file
// is there and removed as the facade lets go of it), so two applications or
// test workers that share a mock directory do not lose each other's changes
// either. A file whose name does not end in ".json" (one a link names) gets
// that lock only once Open has read a mock document there, and Open reads it
// again under the lock; one that holds none gets no lock file. Both waits
// together are bounded by kFileLockWait; the kernel lets go of the lock of a
// process that ends, however it ends. The end of a process by exit() waits
// (bounded by kFileLockWait) for the brackets that its other threads hold,
// so a save under way ends and its lock file goes; a bracket that one of its
// threads begins after that does not open, and one waiting for another
// process's lock gives up (BeginEndOfProcess). Node.js begins the end at
// its "exit" event, letting brackets begin and wait for a lock until the
// end's deadline, and no longer; a Node.js environment's end does so for
// the facades of its managers (ExchangesEnd). Where that lock cannot be had (a
// directory this user may not write, a lock file this user may not open, a
// file system without locks), the bracket goes on under the process-wide
// lock alone, as a reader needs nothing more, and says so in a trace line;
// the save then works (or fails) as it would without the lock. A save made
// under both locks first clears what a process killed during its own save
// left beside the file, never a file its user wrote
// (FileChannel::RemoveLeftoverTemporaries).
//
// Failures: an unreadable or malformed file makes Open return false (the
// reason is traced) and leaves the document as it was; a later Close(true)
// then writes nothing. A document that cannot be serialised (invalid UTF-8
// stored in it) is reported on the diagnostics sink and not written. A
// document whose text would be larger than the file channel reads
// (FileChannel::kMaxDocumentBytes) is not written either (the reason is
// traced): Close(true) answers false and the file keeps its old text, so no
// change can make a device's file unreadable. A document whose "type",
// "buildType", firmware version or component counts are of the wrong kind
// makes the default slots throw std::runtime_error.
//
// Lifetime: made with std::make_shared by connection::File (or a test) over
// the connection's file channel, which it shares.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Utilities/StopToken.h"
#include "mock/channel/Mock.h"
#include "mock/channel/MockFileText.h"
#include "network/transport/FileChannel.h"
#include "platform/Files.h"

namespace bexlon::protocol::channel {

// The end of the exchanges of a group of mock file facades (the devices of
// the device managers of one Node.js environment, as that environment
// ends): once begun, with its deadline, the waits of their exchanges for a
// lock, this process's or another's, end by that deadline at the latest,
// and no exchange begins after it; until then they go on, so that what was
// asked for before the end is saved where it can be. Thread-safe, and
// without a lock, so that a child forked while another thread reads it
// still can.
class ExchangesEnd {
 public:
  // Sets the deadline at the first call; a later call keeps the first one.
  // The deadline in force.
  std::chrono::steady_clock::time_point Begin(std::chrono::steady_clock::time_point deadline);
  // The deadline, once Begin has run.
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

 private:
  using Ticks = std::chrono::steady_clock::rep;
  static constexpr Ticks kNotBegun = std::numeric_limits<Ticks>::min();
  // The deadline's ticks since the clock's epoch, or kNotBegun.
  std::atomic<Ticks> deadline_{kNotBegun};
};

// The restart of a mock file facade, and the end of its exchanges.
struct FileRebootTiming {
  FileRebootTiming() = default;
  // From a list of the first members, as an aggregate would be.
  FileRebootTiming(std::chrono::milliseconds gap, std::function<void(std::chrono::milliseconds)> sleeper = {},
                   utilities::StopToken restartsStop = {})
      : rebootGap(gap), sleep(std::move(sleeper)), stop(std::move(restartsStop)) {}

  // How long a rebooting device stays away.
  std::chrono::milliseconds rebootGap{5000};
  // Waits the gap; empty: a wait that ends when the file is put back
  // early.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Its stop ends a restart's gap at once: the file is put back on the
  // thread that requests the stop. A restart asked for after the stop does
  // not begin.
  utilities::StopToken stop = {};
  // How long a restart waits for the file's locks (another exchange's
  // bracket on the file, in this process or another, and another restart's
  // lock) before it is refused: File::kFileLockWait.
  std::chrono::milliseconds lockWait{10000};
  // The end of the facade's exchanges (null: only the process's end).
  std::shared_ptr<const ExchangesEnd> exchangesEnd;
};

// What PutBackLeftRestart found.
enum class LeftRestart {
  kPutBack,      // the copy stands at the file's name again
  kLive,         // a restart still in its gap holds it
  kNameTaken,    // something stands at the file's name: the copy stays
  kGone,         // no copy there any more (its restart ended meanwhile)
  kUnknownName,  // not the restart copy of a file named "<name>.json"
  kNameNotTold,  // a shortened name without a record that tells the file's: see `error`
  kCannotTell,   // its lock cannot be had here: see `error`
};

class File : public Mock {
 public:
  using Timing = FileRebootTiming;

  // Longest wait for another facade's bracket on the same file, in this
  // process or another; an Open that waits longer fails (a bracket is never
  // meant to last that long).
  static constexpr std::chrono::seconds kFileLockWait{10};

  explicit File(std::shared_ptr<network::transport::FileChannel> fileChannel, Timing timing = {});
  ~File() override;

  std::string Reboot() override;
  bool Open() override;
  bool Close(bool save) override;
  std::string NotSavedText() const override { return kMockFileNotSavedText; }
  // No text longer than the whole document a mock file may hold.
  std::size_t LargestStoredText() const override {
    return network::transport::FileChannel::kMaxDocumentBytes;
  }
  bool IsDynamicProperty(const std::string& camelName) override;
  bool IsDefaultDynamicProperty(const std::string& camelName) override;
  Bytes GenerateDynamicValue(const std::string& camelName) override;
  std::string GetString(KeyPath path) override;
  std::int32_t GetInt32(KeyPath path) override;
  std::uint64_t GetUInt64(KeyPath path) override;
  std::uint8_t Contains(KeyPath path) override;
  std::uint8_t DefaultContains(KeyPath path) override;
  // A mock file serves no audio streams: empty answers, false, null.
  Bytes InputAudioStreamSubscribe(SharedBytes requestPayload) override;
  Bytes OutputAudioStreamSubscribe(std::uint32_t id, std::uint32_t parameter1, std::uint32_t parameter2,
                                   std::uint32_t parameter3) override;
  bool AudioStreamUnsubscribe(std::uint32_t id) override;
  SharedBytes AudioStreamFrames(std::uint32_t id) override;
  void ResetToDefault() override;
  bool ResetConfiguration() override;
  bool ResetValueToDefault(KeyPath path) override;
  bool SetString(KeyPath path, const std::string& value) override;
  bool SetInt32(KeyPath path, std::int32_t value) override;
  bool SetUInt64(KeyPath path, std::uint64_t value) override;
  bool ResetMatchingToDefault(KeyPath path, const std::string& name) override;
  bool SetArrayItemString(KeyPath path, const std::string& arrayKey, std::int32_t index, KeyPath subPath,
                          const std::string& value) override;
  // Lets go of the document between exchanges: the four facades of a device
  // do not each keep a copy of the file in memory.
  void ExchangeEnded() override;
  void KeepSavedForReply() override;
  bool OpenForReply() override;
  // Ends the exchange: lets go of what a write kept for a reply that was
  // never read.
  void Unlock() override;

  // Builds the default status once from the document: true when built (also
  // on every later call after a build whose product type was not
  // recognised: the partial default status stays). False, with nothing
  // kept, while the file is not opened (its last Open failed, or the
  // exchange has ended). Throws std::runtime_error for a document whose
  // identity members are of the wrong kind (nothing is kept then).
  bool LoadDefaultStatus();

  const std::shared_ptr<network::transport::FileChannel>& fileChannel() const { return fileChannel_; }

  // The hidden name a rebooting file waits under, beside the file.
  static std::filesystem::path RebootingPath(const std::filesystem::path& path);
  // Puts the restart copy at `copy` of a mock file ("<name>.json") back at
  // the file's name (`file` gets that path, when it can be told) when no
  // restart holds it any more (see the header). Never waits, never
  // replaces anything.
  static LeftRestart PutBackLeftRestart(const std::filesystem::path& copy, std::filesystem::path& file,
                                        std::string& error);
  // Which exchanges (brackets) of the process's threads the end of the
  // process lets begin: none from its beginning on (their waits for a lock
  // give up within milliseconds), or those begun before its deadline (their
  // waits go on until it).
  enum class ExchangesAtTheEnd { kRefused, kUntilDeadline };
  // The end of this process, in two steps (docs/core.md, "The end of a
  // process"). BeginEndOfProcess, at its first call, sets the end's
  // deadline `bound` from now: from then on no thread of the process begins
  // a restart; a bracket begins, and the waits of those under way for a
  // lock (this process's or another's) go on, only as `exchanges` says,
  // never past the deadline. It then puts back the file of every restart
  // the process began that is in its gap or its first steps, and waits for
  // those steps to let go of the locks beside the file (kFirstStepsWait at
  // most, by the deadline). A later call keeps the first deadline, and
  // refuses brackets from then on when it says so. Returns the deadline.
  // FinishEndOfProcess then waits, by the deadline, until the brackets that
  // the process's other threads hold have ended (a save under way saves and
  // lets go of the lock file beside its file). Both run as the process ends
  // by exit() (registered with its first restart or bracket, bound
  // kFileLockWait, brackets refused); the Node.js add-on begins the end
  // earlier, at the "exit" event, with brackets let begin until the
  // deadline: Node.js then runs the device calls in flight or queued in
  // libuv's pool before exit() runs anything.
  static std::chrono::steady_clock::time_point BeginEndOfProcess(
      std::chrono::milliseconds bound = kFileLockWait,
      ExchangesAtTheEnd exchanges = ExchangesAtTheEnd::kRefused);
  static void FinishEndOfProcess();
  // The end's deadline, once the end of this process has begun.
  static std::optional<std::chrono::steady_clock::time_point> EndOfProcessDeadline();
  // What the end of this process has done so far: whether it has begun, and
  // how many of its waits ran out their bound (a restart's first steps or
  // the brackets of the other threads not ended by then).
  struct EndRecord {
    bool begun = false;
    int waitsRanOut = 0;
  };
  static EndRecord EndOfProcessRecord();
  // Runs `whileHeld` while holding the lock of what the end of the process
  // puts back and waits for (tests: a fork meanwhile waits for it).
  static void HoldEndOfProcessLockForTesting(const std::function<void()>& whileHeld);

  // Removes `record`, the record of a file's name beside a restart copy
  // with a shortened name (see the header), once no copy stands beside it
  // and no restart is between its steps; true when it did. Never waits.
  static bool RemoveDeadRestartRecord(const std::filesystem::path& record);

 private:
  // What HoldFile found.
  enum class Hold {
    kHeld,
    // The deadline passed, or the end of the process or of the facade's
    // exchanges refused the bracket or ended its waits.
    kBusy,
    // A link stands where the file's directory, or one on its way, was
    // (put there while the file lock was waited for): nothing is held.
    kGone,
  };
  // Takes the file lock, and then, while the file is still in its own
  // directory, the file's lock among processes unless `acrossProcesses` is
  // false, by `deadline` unless this facade holds them already.
  Hold HoldFile(std::chrono::steady_clock::time_point deadline, bool acrossProcesses = true);
  // `deadline`, or the end of the facade's exchanges' deadline when that
  // comes first.
  std::chrono::steady_clock::time_point WithinExchangesEnd(
      std::chrono::steady_clock::time_point deadline) const;
  // The end of the process or of the facade's exchanges lets no bracket
  // begin now, and ends the waits of those under way.
  bool ExchangesEnded() const;
  void ReleaseFile();
  // Lets go of what KeepSavedForReply kept.
  void DropReply();
  // The document; null when there is none.
  const nlohmann::json& Document() const;
  // The document as this facade's own copy, to be changed.
  nlohmann::json& Changed();
  // Takes `document` (shared) as the document.
  void TakeDocument(mock::SharedMockDocument document);
  // Takes the file's lock among processes into `lock` by `deadline`; true
  // also when it cannot be had here (traced), false when another process
  // held it past the deadline, or while `givenUp` (when given) answers true:
  // it is asked between tries of a few milliseconds. With
  // `withinExchangesEnd`, no try waits past the deadline of an end of the
  // process or of the facade's exchanges that has begun.
  bool HoldAcrossProcesses(std::chrono::steady_clock::time_point deadline, platform::AdvisoryLock& lock,
                           const std::function<bool()>& givenUp = {}, bool withinExchangesEnd = false);

  std::shared_ptr<network::transport::FileChannel> fileChannel_;
  Timing timing_;
  // The lock of every facade of this file in the process: a flag under a
  // mutex, so that waiting for it is bounded.
  struct FileLock {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;  // guarded by mutex
    // False when the bound passed first.
    bool Acquire(std::chrono::milliseconds bound);
    void Release();
  };
  static std::shared_ptr<FileLock> LockForPath(const std::filesystem::path& path);

  std::shared_ptr<FileLock> fileLock_;
  // This facade holds the file lock: from Open to the Close that ends the
  // bracket (the exchange's thread only).
  bool holding_ = false;
  // The process and the thread that counted the bracket in for the end of
  // the process (while holding_).
  std::optional<std::pair<std::uint32_t, std::thread::id>> bracket_;
  // The file's lock among processes, held with the file lock when it could
  // be had.
  platform::AdvisoryLock acrossProcesses_;
  // The file the last Open read, held until the exchange ends: the only one
  // its save may replace. After a save, the file saved.
  platform::HeldFile read_;
  // The last Open succeeded: the document is the file's.
  bool opened_ = false;
  // The document: the one read, shared with the other readers of the same
  // text, until a slot changes it; then this facade's own copy (own_).
  mock::SharedMockDocument document_;
  std::shared_ptr<nlohmann::json> own_;
  // The last Close(true) wrote the document, and nothing was opened since.
  bool saved_ = false;
  // What the last save wrote and the file it wrote, kept for the reply to
  // its write (KeepSavedForReply) until OpenForReply or an Open.
  bool replyKept_ = false;
  mock::SharedMockDocument replyDocument_;
  platform::HeldFile replyFile_;
  nlohmann::json defaultStatus_;
};

}  // namespace bexlon::protocol::channel
