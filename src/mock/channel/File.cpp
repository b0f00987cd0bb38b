#include "mock/channel/File.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "Utilities/EchoText.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/logging/TraceAgent.h"
#include "mock/DefaultStatus.h"
#include "mock/DynamicProperties.h"
#include "platform/NoDestructor.h"
#include "platform/Paths.h"
#include "platform/process/Process.h"

namespace bexlon::protocol::channel {

namespace fs = std::filesystem;
using utilities::logging::g_traceAgent;

namespace {

void TraceWarning(const char* format, const std::string& path, const std::string& reason) {
  try {
    g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase, nullptr,
                       format, path, reason);
  } catch (...) {
    // A trace that cannot be formatted changes nothing.
  }
}

// Whether `file` is still reached in its own directory: no symbolic link
// stands now where its directory was, or where a directory on its way was
// (the file itself may be a link). The monitor names a mock file by its
// real path, so a link that took such a place since leads to another file
// of the same name, which is not this device's: it is used as a file that
// is gone, and nothing is read, written, locked or renamed there.
bool InItsOwnDirectory(const fs::path& file) { return platform::LeadsToItself(file.parent_path()); }

constexpr const char* kRebootingSuffix = ".rebooting";
constexpr const char* kRecordSuffix = ".name";
// A restart writes its record in one step while it holds the file's locks:
// a record that does not read as one, with no copy beside it, is left by a
// process that ended in that step once it is this old.
constexpr std::chrono::minutes kUnreadableRecordAge{1};

bool IsMissing(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// The record beside a restart copy `copy` whose name is shortened: the name
// of the file the copy is, ".<shortened>.rebooting.name".
fs::path RecordPathOf(const fs::path& copy) {
  fs::path record = copy;
  record += kRecordSuffix;
  return record;
}

// Whether `copy` names a restart copy whose name does not tell its file's,
// ".<shortened>.rebooting" (FileChannel::PathBeside).
bool IsShortenedCopyName(const std::string& name) {
  const std::size_t suffix = std::char_traits<char>::length(kRebootingSuffix);
  return name.size() > suffix + 1 && name[0] == '.' &&
         name.compare(name.size() - suffix, suffix, kRebootingSuffix) == 0 &&
         network::transport::FileChannel::IsShortenedName(name.substr(1, name.size() - suffix - 1));
}

// Writes the name of the file at `path` into the new file `record`, which
// whoever may read that file may read too.
bool WriteRecord(const fs::path& record, const fs::path& path, std::error_code& error) {
  const std::string name = path.filename().string();
  std::error_code ignored;
  // One a restart cut short before its rename aside, or after its rename
  // back, left (never a live one: the caller holds the file's locks and no
  // copy stands beside it).
  fs::remove(record, ignored);
  platform::FileVersion made;
  if (!platform::WriteNewFile(record, name.data(), name.size(), platform::kOwnerOnly, made, error))
    return false;
  (void)platform::GiveOwnerAndModeOf(record, path, ignored);
  return true;
}

// What the record beside the restart copy `copy` tells: `file` gets the
// file the copy is, when the record names a mock file (a plain name ending
// in ".json") whose restart copy has the name of `copy`; else false with the
// reason.
bool ReadRecord(const fs::path& copy, fs::path& file, std::string& error) {
  const fs::path record = RecordPathOf(copy);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(record, ec))) {
    error = "no record of its file's name beside it";
    return false;
  }
  platform::HeldFile held;
  std::uint64_t size = 0;
  std::string name(256, '\0');
  std::size_t got = 0;
  if (held.Open(record, ec) && held.IsAt(record) && held.Size(size) && size < name.size()) {
    for (std::ptrdiff_t read = 0; got < name.size(); got += static_cast<std::size_t>(read)) {
      read = held.Read(&name[got], name.size() - got, ec);
      if (read <= 0) break;
    }
  }
  name.resize(got);
  const fs::path named = copy.parent_path() / name;
  if (name.empty() || got >= 256 || name.find_first_of(std::string("/\0", 2)) != std::string::npos ||
      fs::path(name).extension() != ".json" ||
      network::transport::FileChannel::PathBeside(named, kRebootingSuffix) != copy) {
    error = "the record beside it names no file whose restart copy it is";
    return false;
  }
  file = named;
  return true;
}

// Whether a restart holds the copy at `aside`: one try of its lock finds it
// held.
bool CopyIsLocked(const fs::path& aside) {
  platform::InodeLock lock;
  std::error_code ec;
  return platform::TakeInodeLock(aside, std::chrono::steady_clock::now(), lock, ec) ==
         platform::AdvisoryLockResult::kBusy;
}

// How long one try of a restart's locks waits at most before it looks
// whether the restart was ended meanwhile: the process's end waits for a
// restart's first steps, and need not wait out another holder's bracket.
constexpr std::chrono::milliseconds kEndedLookout{20};

// The longest the process's end waits for a restart's first steps: far
// longer than they take once they see the end (kEndedLookout).
constexpr std::chrono::seconds kFirstStepsWait{2};

// Takes a lock with `take(until)` by `deadline`, in tries of kEndedLookout
// where the wait may be given up (`givenUp` true); the last try's result.
template <typename Take>
platform::AdvisoryLockResult TakeUnlessGivenUp(std::chrono::steady_clock::time_point deadline,
                                               const std::function<bool()>& givenUp, Take take) {
  for (;;) {
    const auto until =
        givenUp ? std::min(deadline, std::chrono::steady_clock::now() + kEndedLookout) : deadline;
    const platform::AdvisoryLockResult result = take(until);
    if (result != platform::AdvisoryLockResult::kBusy || until >= deadline || givenUp()) return result;
  }
}

// One restart: the file aside, its lock held, from GoAside until Return.
// Tagged with the process that began it: only that process's end puts it
// back (a child forked meanwhile has none of its threads, and may hold its
// locks only as copies).
class PendingRestart {
 public:
  PendingRestart(fs::path path, fs::path aside)
      : path_(std::move(path)),
        aside_(std::move(aside)),
        record_(IsShortenedCopyName(aside_.filename().string()) ? RecordPathOf(aside_) : fs::path()),
        process_(platform::process::CurrentProcessId()) {}

  std::uint32_t Process() const { return process_; }

  // Begins the restart's first steps: its locks are taken, the file goes
  // aside and the locks but the restart's own are let go of. They make the
  // lock file beside the file, which only they remove, so the process's end
  // waits for them (ReturnAtEnd). False when Return came first.
  bool BeginSteps() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (back_) return false;
    inSteps_ = true;
    return true;
  }
  void EndSteps() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inSteps_ = false;
    }
    returned_.notify_all();
  }

  // Return ran: the restart's steps give up their waits.
  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return back_;
  }

  // Renames the file aside, without replacing anything, and keeps `lock`
  // until Return. False with std::errc::operation_canceled when Return came
  // first (the restart ended before it began), else with the rename's error.
  // A copy whose name is shortened gets the record of its file's name
  // beside it first, so that a monitor can put it back should this process
  // end in the gap without doing so (PutBackLeftRestart).
  bool GoAside(platform::InodeLock lock, std::error_code& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (back_) {
      error = std::make_error_code(std::errc::operation_canceled);
      return false;
    }
    // Not beside an earlier restart's copy: its record is that copy's.
    bool recorded = false;
    if (!record_.empty() && IsMissing(aside_)) {
      std::error_code recordError;
      recorded = WriteRecord(record_, path_, recordError);
      if (!recorded) {
        TraceWarning("Mock file %s restarts without the record of its name: %s", path_.string(),
                     recordError.message());
      }
    }
    if (!platform::RenameWithoutReplacing(path_, aside_, error)) {
      back_ = true;
      std::error_code ignored;
      if (recorded && IsMissing(aside_)) fs::remove(record_, ignored);
      return false;
    }
    away_ = true;
    lock_ = std::move(lock);
    return true;
  }

  // Puts the file back at its name, once, whichever thread comes first (the
  // restart's own after its gap, a stop, the process's end), and lets go
  // of the restart lock; a file made at the name meanwhile stays there. A
  // Return before GoAside keeps the file from going.
  void Return() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (back_) return;
      back_ = true;
      std::error_code ec;
      if (away_ && platform::RenameWithoutReplacing(aside_, path_, ec)) {
        // Still under the lock, which a new restart of the file takes
        // before it writes a record.
        if (!record_.empty()) fs::remove(record_, ec);
      } else if (away_) {
        if (ec == std::errc::file_exists) {
          nameTaken_ = true;
          TraceWarning("Mock file %s was made again during its restart: the restarted file is kept at %s",
                       path_.string(), aside_.string());
        } else {
          TraceWarning("Mock file %s cannot come back from its restart: %s", path_.string(), ec.message());
        }
      }
      lock_.Release();
    }
    returned_.notify_all();
  }

  // Return for the process's end: then waits until the first steps, where
  // they had begun, have let go of the locks beside the file, by
  // `deadline` and kFirstStepsWait at most; false when that ran out first.
  bool ReturnAtEnd(std::chrono::steady_clock::time_point deadline) {
    Return();
    std::unique_lock<std::mutex> lock(mutex_);
    return returned_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kFirstStepsWait),
                                [this] { return !inSteps_; });
  }

  // Return found a file at the name: the restarted file stays aside.
  bool NameTaken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nameTaken_;
  }

  // Waits until the gap has passed or the file is back.
  void Wait(std::chrono::milliseconds gap) {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait_for(lock, gap, [this] { return back_; });
  }

 private:
  const fs::path path_;
  const fs::path aside_;
  const fs::path record_;  // empty where the copy's name tells the file's
  const std::uint32_t process_;
  std::mutex mutex_;
  std::condition_variable returned_;
  bool away_ = false;         // guarded by mutex_: the file went aside
  bool back_ = false;         // guarded by mutex_: Return ran
  bool inSteps_ = false;      // guarded by mutex_: between BeginSteps and EndSteps
  bool nameTaken_ = false;    // guarded by mutex_: Return found the name taken
  platform::InodeLock lock_;  // guarded by mutex_
};

// The first steps of a restart, from their beginning (when the restart was
// not ended before) until the end of the scope.
class FirstSteps {
 public:
  explicit FirstSteps(PendingRestart& restart) : restart_(restart), begun_(restart.BeginSteps()) {}
  ~FirstSteps() {
    if (begun_) restart_.EndSteps();
  }
  FirstSteps(const FirstSteps&) = delete;
  FirstSteps& operator=(const FirstSteps&) = delete;
  bool Begun() const { return begun_; }

 private:
  PendingRestart& restart_;
  const bool begun_;
};

// A bracket under way: the process and the thread that began it.
using Bracket = std::pair<std::uint32_t, std::thread::id>;

// What the end of a process puts back or waits for: the restarts in their
// gap or their first steps, and the brackets under way (a save among them),
// each tagged with the process that began it (a child forked meanwhile has
// copies of its parent's, whose threads it does not have). Never destroyed:
// a restart's or a bracket's thread may still use it while the process
// ends.
struct PendingRestarts {
  PendingRestarts() {
    // A fork waits for the mutex and both processes let go of it after: a
    // child forked while another thread held it would find it held for
    // good, and its own restarts and brackets and its end would wait for it
    // for ever.
    platform::process::AroundEveryFork([] { Pending().mutex.lock(); }, [] { Pending().mutex.unlock(); });
  }
  static PendingRestarts& Pending();

  std::mutex mutex;
  std::condition_variable bracketEnded;
  std::set<std::shared_ptr<PendingRestart>> pending;  // guarded by mutex
  // The brackets under way (File::HoldFile until ReleaseFile): the process
  // and the thread that began each. Guarded by mutex.
  std::multiset<Bracket> brackets;
  // The process whose end has begun: a restart or a bracket that one of its
  // threads begins later does not go on. Guarded by mutex.
  std::uint32_t ending = 0;
  // When the end of `ending` gives up its waits, `bound` after it began.
  // Guarded by mutex.
  std::chrono::steady_clock::time_point endBy;
  std::chrono::milliseconds bound{0};
  // Brackets of `ending` may begin, and their waits go on, until endBy
  // (the end that Node.js's "exit" began: the device calls in flight or
  // queued in libuv's pool run after it); else none begins from the end's
  // beginning on. Guarded by mutex.
  bool admitting = false;
  // The waits of that end that ran out their bound (File::EndOfProcessRecord).
  // Guarded by mutex.
  int waitsRanOut = 0;
  // The end has said that an exchange outlasted it. Guarded by mutex.
  bool reported = false;
  // The end of the process by exit() runs EndAtExit (it is registered).
  // Guarded by mutex.
  bool watching = false;
};

PendingRestarts& PendingRestarts::Pending() {
  static platform::NoDestructor<PendingRestarts> restarts;
  return *restarts;
}

PendingRestarts& Pending() { return PendingRestarts::Pending(); }

// Made as the library is loaded, before any thread of its own runs: a child
// forked while another thread was making it would find it being made for
// good, and wait for it for ever as it ends.
[[maybe_unused]] const bool gPendingMade = (Pending(), true);

// Whether the end of `process` lets none of its brackets begin now, and
// ends the waits of those under way: from its beginning on, or from its
// deadline on where it admits brackets until then. Under the mutex.
bool RefusesBracketsLocked(std::uint32_t process) {
  return Pending().ending == process &&
         (!Pending().admitting || std::chrono::steady_clock::now() >= Pending().endBy);
}

// Begins the end of `process` (once: a later call keeps the first one's
// deadline, `bound` from then, and lets no more brackets begin unless
// `admitting`): none of its threads begins a restart after this, nor a
// bracket unless `admitting` (then until the deadline), and their waits
// for a lock give up (at the deadline where admitted). Then puts back the
// file of every restart that it began and that is still in its gap or its
// first steps, and waits (until the deadline, and kFirstStepsWait at most
// for each) for those steps to let go of the locks beside the file. The
// deadline.
std::chrono::steady_clock::time_point BeginEndOf(std::uint32_t process, std::chrono::milliseconds bound,
                                                 bool admitting) {
  std::set<std::shared_ptr<PendingRestart>> pending;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard<std::mutex> lock(Pending().mutex);
    if (Pending().ending != process) {
      Pending().ending = process;
      Pending().endBy = std::chrono::steady_clock::now() + bound;
      Pending().bound = bound;
      Pending().waitsRanOut = 0;
      Pending().admitting = admitting;
    } else if (!admitting) {
      Pending().admitting = false;
    }
    deadline = Pending().endBy;
    for (const auto& restart : Pending().pending) {
      if (restart->Process() == process) pending.insert(restart);
    }
  }
  int ranOut = 0;
  for (const auto& restart : pending) ranOut += restart->ReturnAtEnd(deadline) ? 0 : 1;
  if (ranOut == 0) return deadline;
  std::lock_guard<std::mutex> lock(Pending().mutex);
  Pending().waitsRanOut += ranOut;
  return deadline;
}

// Then waits, until the end's deadline, for the brackets that the other
// threads of `process` began to end, each of which lets go of the lock
// file beside its file, a save once it has saved.
void FinishEndOf(std::uint32_t process) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(Pending().mutex);
  if (Pending().ending != process) return;
  const bool ended = Pending().bracketEnded.wait_until(lock, Pending().endBy, [process, self] {
    return std::none_of(Pending().brackets.begin(), Pending().brackets.end(), [&](const Bracket& bracket) {
      return bracket.first == process && bracket.second != self;
    });
  });
  if (ended) return;
  // Said once: a save cut short leaves its temporary file, which the next
  // save of the file clears.
  ++Pending().waitsRanOut;
  if (std::exchange(Pending().reported, true)) return;
  const std::string bound = std::to_string(Pending().bound.count());
  lock.unlock();
  utilities::logging::WriteDiagnostic("An exchange of a mock file was still under way " + bound +
                                      " ms after the end of the process began; it ends with the process.\n");
}

// The end of the process by exit(): both steps, bounded by kFileLockWait
// (as long as a bracket may wait for another) from the first one, unless
// an earlier beginning (the add-on's, at Node.js's "exit" event) set the
// deadline. From here on no bracket begins: the program's other threads
// go on as exit() runs, and one that saves again and again would keep the
// end waiting until its deadline.
void EndAtExit() {
  const std::uint32_t process = platform::process::CurrentProcessId();
  BeginEndOf(process, File::kFileLockWait, false);
  FinishEndOf(process);
}

// Registers EndAtExit with the first restart or bracket of the process or
// of a parent it was forked from (which it inherits): it runs as the
// process ends by exit(), in the reverse order of the registrations and
// static objects made before it. Each process puts back the restarts that
// it began, and waits for its own brackets, never for its parent's. Under
// the mutex, which a fork waits for: no child is forked halfway through.
void WatchForTheEnd() {
  std::lock_guard<std::mutex> lock(Pending().mutex);
  if (Pending().watching) return;
  Pending().watching = std::atexit(EndAtExit) == 0;
}

// The end of this process has begun.
bool ProcessEnding() {
  std::lock_guard<std::mutex> lock(Pending().mutex);
  return Pending().ending == platform::process::CurrentProcessId();
}

// Counts a bracket of this thread in, until EndBracket, unless the end of
// the process refuses it; `bracket` gets it.
bool BeginBracket(std::optional<Bracket>& bracket) {
  WatchForTheEnd();
  const Bracket begun{platform::process::CurrentProcessId(), std::this_thread::get_id()};
  std::lock_guard<std::mutex> lock(Pending().mutex);
  if (RefusesBracketsLocked(begun.first)) return false;
  Pending().brackets.insert(begun);
  bracket = begun;
  return true;
}

// Counts out the bracket that BeginBracket counted in (on any thread; in a
// forked child that went on with it, only the child's copy); nothing when
// there is none.
void EndBracket(std::optional<Bracket>& bracket) {
  if (!bracket) return;
  {
    std::lock_guard<std::mutex> lock(Pending().mutex);
    const auto counted = Pending().brackets.find(*bracket);
    if (counted != Pending().brackets.end()) Pending().brackets.erase(counted);
  }
  bracket.reset();
  Pending().bracketEnded.notify_all();
}

class Registered {
 public:
  explicit Registered(std::shared_ptr<PendingRestart> restart) : restart_(std::move(restart)) {
    WatchForTheEnd();
    bool ending = false;
    {
      std::lock_guard<std::mutex> lock(Pending().mutex);
      Pending().pending.insert(restart_);
      ending = Pending().ending == restart_->Process();
    }
    if (ending) restart_->Return();
  }
  ~Registered() {
    std::lock_guard<std::mutex> lock(Pending().mutex);
    Pending().pending.erase(restart_);
  }
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

 private:
  std::shared_ptr<PendingRestart> restart_;
};

}  // namespace

std::chrono::steady_clock::time_point ExchangesEnd::Begin(std::chrono::steady_clock::time_point deadline) {
  Ticks first = kNotBegun;
  const Ticks ticks = deadline.time_since_epoch().count();
  if (deadline_.compare_exchange_strong(first, ticks)) return deadline;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(first));
}

std::optional<std::chrono::steady_clock::time_point> ExchangesEnd::Deadline() const {
  const Ticks ticks = deadline_.load();
  if (ticks == kNotBegun) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::chrono::steady_clock::time_point File::BeginEndOfProcess(std::chrono::milliseconds bound,
                                                              ExchangesAtTheEnd exchanges) {
  return BeginEndOf(platform::process::CurrentProcessId(), bound,
                    exchanges == ExchangesAtTheEnd::kUntilDeadline);
}

void File::FinishEndOfProcess() { FinishEndOf(platform::process::CurrentProcessId()); }

std::optional<std::chrono::steady_clock::time_point> File::EndOfProcessDeadline() {
  std::lock_guard<std::mutex> lock(Pending().mutex);
  if (Pending().ending != platform::process::CurrentProcessId()) return std::nullopt;
  return Pending().endBy;
}

File::EndRecord File::EndOfProcessRecord() {
  std::lock_guard<std::mutex> lock(Pending().mutex);
  return {Pending().ending == platform::process::CurrentProcessId(), Pending().waitsRanOut};
}

void File::HoldEndOfProcessLockForTesting(const std::function<void()>& whileHeld) {
  std::lock_guard<std::mutex> lock(Pending().mutex);
  whileHeld();
}

bool File::FileLock::Acquire(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex);
  if (!released.wait_for(lock, bound, [this] { return !held; })) return false;
  held = true;
  return true;
}

void File::FileLock::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
  }
  released.notify_one();
}

// One lock per mock file path in the process, kept while a facade uses it.
std::shared_ptr<File::FileLock> File::LockForPath(const fs::path& path) {
  static std::mutex registryMutex;
  static platform::NoDestructor<std::map<std::string, std::weak_ptr<FileLock>>> registry;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  const std::string text = key.lexically_normal().string();
  std::lock_guard<std::mutex> lock(registryMutex);
  for (auto it = registry->begin(); it != registry->end();) {
    it = it->second.expired() ? registry->erase(it) : std::next(it);
  }
  std::shared_ptr<FileLock> shared = (*registry)[text].lock();
  if (!shared) {
    shared = std::make_shared<FileLock>();
    (*registry)[text] = shared;
  }
  return shared;
}

File::File(std::shared_ptr<network::transport::FileChannel> fileChannel, Timing timing)
    : Mock(fileChannel),
      fileChannel_(std::move(fileChannel)),
      timing_(std::move(timing)),
      fileLock_(LockForPath(fileChannel_ ? fileChannel_->path() : fs::path())) {}

File::~File() { ReleaseFile(); }

fs::path File::RebootingPath(const fs::path& path) {
  return network::transport::FileChannel::PathBeside(path, ".rebooting");
}

bool File::HoldAcrossProcesses(std::chrono::steady_clock::time_point deadline, platform::AdvisoryLock& lock,
                               const std::function<bool()>& givenUp, bool withinExchangesEnd) {
  std::string error;
  const platform::AdvisoryLockResult result = TakeUnlessGivenUp(deadline, givenUp, [&](auto until) {
    return fileChannel_->LockAcrossProcesses(withinExchangesEnd ? WithinExchangesEnd(until) : until, lock,
                                             error);
  });
  switch (result) {
    case platform::AdvisoryLockResult::kHeld:
      return true;
    case platform::AdvisoryLockResult::kBusy:
      return false;
    case platform::AdvisoryLockResult::kUnavailable:
      if (!error.empty()) {
        TraceWarning("Mock file %s is used without the lock among processes: %s",
                     fileChannel_->path().string(), error);
      }
      return true;
  }
  return true;
}

std::chrono::steady_clock::time_point File::WithinExchangesEnd(
    std::chrono::steady_clock::time_point deadline) const {
  if (const auto processEnd = EndOfProcessDeadline()) deadline = std::min(deadline, *processEnd);
  if (timing_.exchangesEnd) {
    if (const auto end = timing_.exchangesEnd->Deadline()) deadline = std::min(deadline, *end);
  }
  return deadline;
}

bool File::ExchangesEnded() const {
  {
    std::lock_guard<std::mutex> lock(Pending().mutex);
    if (RefusesBracketsLocked(platform::process::CurrentProcessId())) return true;
  }
  if (!timing_.exchangesEnd) return false;
  const auto end = timing_.exchangesEnd->Deadline();
  return end && std::chrono::steady_clock::now() >= *end;
}

File::Hold File::HoldFile(std::chrono::steady_clock::time_point deadline, bool acrossProcesses) {
  if (holding_) return Hold::kHeld;
  // Never past the deadline of an end that has begun, and in tries short
  // enough to see one that begins meanwhile.
  deadline = WithinExchangesEnd(deadline);
  const std::function<bool()> ended = [this] { return ExchangesEnded(); };
  // Each try, too, ends by the deadline of an end begun since the wait began.
  const auto takeFileLock = [this](auto until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(WithinExchangesEnd(until) -
                                                                   std::chrono::steady_clock::now());
    return fileLock_->Acquire(std::max(left, std::chrono::milliseconds(0)))
               ? platform::AdvisoryLockResult::kHeld
               : platform::AdvisoryLockResult::kBusy;
  };
  if (ended() || TakeUnlessGivenUp(deadline, ended, takeFileLock) != platform::AdvisoryLockResult::kHeld) {
    return Hold::kBusy;
  }
  // A link that took the place of its directory while the file lock was
  // waited for: nothing where it leads is locked (nor read, nor written).
  if (fileChannel_ && !InItsOwnDirectory(fileChannel_->path())) {
    fileLock_->Release();
    return Hold::kGone;
  }
  // Counted until ReleaseFile: the end of the process waits for it.
  if (!BeginBracket(bracket_)) {
    fileLock_->Release();
    return Hold::kBusy;
  }
  if (fileChannel_ && acrossProcesses && !HoldAcrossProcesses(deadline, acrossProcesses_, ended, true)) {
    fileLock_->Release();
    EndBracket(bracket_);
    return Hold::kBusy;
  }
  holding_ = true;
  return Hold::kHeld;
}

void File::ReleaseFile() {
  if (!holding_) return;
  holding_ = false;
  acrossProcesses_.Release();
  fileLock_->Release();
  // Once the lock file beside the file is gone.
  EndBracket(bracket_);
}

bool File::Open() {
  DropReply();
  saved_ = false;
  if (!fileChannel_) return false;
  const char* const gone = network::transport::FileChannel::kGoneText;
  const auto goneNow = [this, gone] {
    TraceWarning("Mock file %s cannot be opened: %s", fileChannel_->path().string(), gone);
    opened_ = false;
    return false;
  };
  if (!InItsOwnDirectory(fileChannel_->path())) return goneNow();
  const auto deadline = std::chrono::steady_clock::now() + kFileLockWait;
  // A file whose name is no mock file's (the one a link names: a
  // "room.mock", a "notes.txt") gets the lock among processes only once a
  // mock document has been read there, and is read again under it; one
  // that holds none gets no lock file.
  const bool lockOnceRead = !fileChannel_->HasAMockFileName();
  const auto busy = [this] {
    TraceWarning("Mock file %s cannot be opened: %s", fileChannel_->path().string(),
                 !ExchangesEnded() ? "another exchange holds it"
                 : ProcessEnding() ? "the process is ending"
                                   : "its device manager is ending");
    opened_ = false;
    return false;
  };
  switch (HoldFile(deadline, !lockOnceRead)) {
    case Hold::kHeld:
      break;
    case Hold::kBusy:
      return busy();
    case Hold::kGone:
      return goneNow();
  }
  std::string error;
  mock::SharedMockDocument read;
  bool opened = mock::ReadMockDocument(*fileChannel_, read_, read, error);
  if (opened && lockOnceRead && !acrossProcesses_.Held()) {
    if (!HoldAcrossProcesses(
            WithinExchangesEnd(deadline), acrossProcesses_, [this] { return ExchangesEnded(); }, true)) {
      read_.Release();
      ReleaseFile();
      return busy();
    }
    opened = mock::ReadMockDocument(*fileChannel_, read_, read, error);
  }
  // A link that took the place of its directory after the file lock was
  // had (while the lock among processes was waited for, or the file read).
  if (opened && !InItsOwnDirectory(fileChannel_->path())) {
    opened = false;
    error = gone;
  }
  if (!opened) {
    TraceWarning("Mock file %s cannot be opened: %s", fileChannel_->path().string(), error);
    opened_ = false;
    read_.Release();
    ReleaseFile();
    return false;
  }
  TakeDocument(std::move(read));
  opened_ = true;
  return true;
}

bool File::Close(bool save) {
  saved_ = false;
  if (!save) {
    ReleaseFile();
    return true;
  }
  if (!opened_ || !fileChannel_) {
    ReleaseFile();
    return false;
  }
  std::string text;
  try {
    text = Document().dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    utilities::logging::WriteDiagnostic(std::string(e.what()) + "\n");
    ReleaseFile();
    return false;
  }
  // What the reader refuses is never written: a file past the limit would
  // lose the device until someone cut it down by hand.
  if (text.size() > network::transport::FileChannel::kMaxDocumentBytes) {
    TraceWarning("Mock file %s not saved: %s", fileChannel_->path().string(),
                 "the document would take " + std::to_string(text.size()) +
                     " bytes, more than the limit of " +
                     std::to_string(network::transport::FileChannel::kMaxDocumentBytes));
    ReleaseFile();
    return false;
  }
  const auto gone = [this] {
    TraceWarning("Mock file %s cannot be saved: %s", fileChannel_->path().string(),
                 network::transport::FileChannel::kGoneText);
    ReleaseFile();
    return false;
  };
  if (!InItsOwnDirectory(fileChannel_->path())) return gone();
  switch (HoldFile(std::chrono::steady_clock::now() + kFileLockWait)) {
    case Hold::kHeld:
      break;
    case Hold::kBusy:
      return false;
    case Hold::kGone:
      return gone();
  }
  // No other process saves now: what one killed during its save left behind
  // can go.
  if (acrossProcesses_.Held()) fileChannel_->RemoveLeftoverTemporaries();
  std::stringstream stream(std::move(text));
  // Only into the very file the exchange read, while it may be written: one
  // removed during the exchange (by its user, or aside for a restart) is not
  // made again, and one made again at the path or made read-only keeps its
  // content.
  std::string error;
  saved_ = fileChannel_->ReplaceJson(stream, read_, error);
  if (saved_ && own_) {
    // The next reading of the file (of this facade or any other) finds the
    // text just written and takes the document it was written from; that
    // one is shared from now on, and a change copies it again.
    mock::KeepSavedMockDocument(fileChannel_->path(), stream.str(), std::move(own_));
  }
  if (!saved_) TraceWarning("Mock file %s cannot be saved: %s", fileChannel_->path().string(), error);
  ReleaseFile();
  return saved_;
}

void File::ExchangeEnded() {
  if (holding_) return;  // a bracket of the slots' direct users is still open
  TakeDocument(nullptr);
  read_.Release();
  opened_ = false;
  saved_ = false;
}

void File::KeepSavedForReply() {
  // Only what a save wrote, once its bracket is closed (saved_ is set by a
  // Close(true) that wrote, which lets go of the file, and cleared by the
  // next Open or Close).
  if (!saved_) return;
  saved_ = false;
  replyDocument_ = document_;
  replyFile_ = std::move(read_);
  replyKept_ = true;
}

bool File::OpenForReply() {
  if (!replyKept_) return Open();
  replyKept_ = false;
  saved_ = false;
  TakeDocument(std::move(replyDocument_));
  read_ = std::move(replyFile_);
  opened_ = true;
  return true;
}

void File::Unlock() {
  const auto exchange = HoldExchange();
  DropReply();
}

void File::DropReply() {
  replyKept_ = false;
  replyDocument_.reset();
  replyFile_.Release();
}

const nlohmann::json& File::Document() const {
  static const platform::NoDestructor<nlohmann::json> kNone;
  return document_ ? *document_ : *kNone;
}

nlohmann::json& File::Changed() {
  if (!own_) {
    own_ = std::make_shared<nlohmann::json>(Document());
    document_ = own_;
  }
  return *own_;
}

void File::TakeDocument(mock::SharedMockDocument document) {
  document_ = std::move(document);
  own_.reset();
}

std::string File::Reboot() {
  if (!fileChannel_) return "A mock device without a file cannot restart.";
  ReleaseFile();  // a restart is never part of a bracket
  const fs::path path = fileChannel_->path();
  // Why it does not restart, told the caller; `refuse` also traces it.
  const auto told = [&path](const std::string& reason) {
    return "Mock file " + utilities::EchoText(path.string()) +
           " cannot restart: " + utilities::EchoText(reason);
  };
  const auto refuse = [&path, &told](const std::string& reason) {
    TraceWarning("Mock file %s cannot restart: %s", path.string(), reason);
    return told(reason);
  };
  constexpr const char* kEnding = "its device manager or the process is ending";
  if (timing_.stop.StopRequested()) return told(kEnding);
  const auto gone = [&refuse] {
    return refuse(std::make_error_code(std::errc::no_such_file_or_directory).message());
  };
  if (!InItsOwnDirectory(path)) return gone();
  const fs::path aside = RebootingPath(path);
  const auto restart = std::make_shared<PendingRestart>(path, aside);
  // From here on, the process's end and the stop put the file back (on
  // their own thread, at once), or keep it from going.
  const Registered registered(restart);
  const utilities::StopCallback ending(timing_.stop, [restart] { restart->Return(); });
  std::error_code ec;
  {
    const auto deadline = std::chrono::steady_clock::now() + timing_.lockWait;
    if (!fileLock_->Acquire(timing_.lockWait)) return refuse("another exchange holds it");
    // A link that took the place of its directory while the lock was waited
    // for: nothing where it leads is locked or renamed.
    if (!InItsOwnDirectory(path)) {
      fileLock_->Release();
      return gone();
    }
    // Until the locks taken below are let go of (declared before them, so
    // it ends after they are): the process's end waits for these steps, and
    // the steps give up their waits once the restart was ended.
    const FirstSteps steps(*restart);
    if (!steps.Begun()) {
      fileLock_->Release();
      return told(kEnding);
    }
    const auto ended = [&restart] { return restart->Ended(); };
    platform::AdvisoryLock acrossProcesses;
    // A wait given up as the restart was ended is no refusal to trace.
    if (!HoldAcrossProcesses(deadline, acrossProcesses, ended)) {
      fileLock_->Release();
      return ended() ? told(kEnding) : refuse("another exchange holds it");
    }
    // Taken before the rename aside and held until the rename back: a copy
    // that a live restart holds is never found unlocked (no save replaces
    // the file while the locks above are held).
    platform::InodeLock held;
    std::error_code lockError;
    const platform::AdvisoryLockResult locked = TakeUnlessGivenUp(
        deadline, ended, [&](auto until) { return platform::TakeInodeLock(path, until, held, lockError); });
    if (locked == platform::AdvisoryLockResult::kBusy) {
      acrossProcesses.Release();
      fileLock_->Release();
      return ended() ? told(kEnding) : refuse("another restart holds it");
    }
    if (locked == platform::AdvisoryLockResult::kUnavailable &&
        lockError != std::errc::no_such_file_or_directory) {
      TraceWarning("Mock file %s restarts without the restart lock: %s", path.string(), lockError.message());
    }
    // Once more with every lock held, just before the file goes aside.
    if (!InItsOwnDirectory(path)) {
      held.Release();
      acrossProcesses.Release();
      fileLock_->Release();
      return gone();
    }
    restart->GoAside(std::move(held), ec);
    acrossProcesses.Release();
    fileLock_->Release();
  }
  if (ec == std::errc::operation_canceled) return told(kEnding);
  const std::string kept = "an earlier restart's file is kept at " + aside.string();
  if (ec == std::errc::file_exists) return refuse(kept);
  if (ec == std::errc::no_such_file_or_directory) {
    // Not at its name: away for another restart, of this process or
    // another, whose copy is locked, or left aside by one whose process
    // ended (a monitor's walk puts it back); else simply gone.
    if (CopyIsLocked(aside)) return refuse("another restart holds it");
    if (!IsMissing(aside)) return refuse(kept);
  }
  if (ec) return refuse(ec.message());
  // The device is away: a caller waiting for the restart to begin need not
  // wait out the gap.
  RestartBegun();
  if (timing_.sleep) {
    timing_.sleep(timing_.rebootGap);
  } else {
    restart->Wait(timing_.rebootGap);
  }
  // Back in any case: a file left aside would be a lost device.
  restart->Return();
  // A file made at the name during the gap stays there: the restarted
  // device does not come back as it was.
  if (restart->NameTaken()) {
    RestartNotBack("Mock file " + utilities::EchoText(path.string()) +
                   " was made again during its restart: the restarted file is kept at " +
                   utilities::EchoText(aside.string()));
  }
  return {};
}

LeftRestart File::PutBackLeftRestart(const fs::path& copy, fs::path& file, std::string& error) {
  file.clear();
  error.clear();
  const std::string name = copy.filename().string();
  const std::size_t suffix = std::char_traits<char>::length(kRebootingSuffix);
  if (name.size() <= suffix + 1 || name[0] != '.' ||
      name.compare(name.size() - suffix, suffix, kRebootingSuffix) != 0) {
    return LeftRestart::kUnknownName;
  }
  const fs::path candidate = copy.parent_path() / name.substr(1, name.size() - suffix - 1);
  // Only a mock file's name ending in ".json"; a shortened one (PathBeside)
  // has lost it, and only a record beside the copy tells it.
  const bool shortened = IsShortenedCopyName(name);
  if (!shortened && (candidate.extension() != ".json" || RebootingPath(candidate) != copy)) {
    return LeftRestart::kUnknownName;
  }
  if (!shortened) file = candidate;
  platform::InodeLock lock;
  std::error_code ec;
  switch (platform::TakeInodeLock(copy, std::chrono::steady_clock::now(), lock, ec)) {
    case platform::AdvisoryLockResult::kHeld:
      break;
    case platform::AdvisoryLockResult::kBusy:
      return LeftRestart::kLive;
    case platform::AdvisoryLockResult::kUnavailable:
      if (ec == std::errc::no_such_file_or_directory) return LeftRestart::kGone;
      error = ec.message();
      return LeftRestart::kCannotTell;
  }
  // Under the lock: the copy is still the file locked (not one that took its
  // name since), and nothing stands at the file's name.
  if (!lock.IsAt(copy)) return LeftRestart::kGone;
  if (shortened && !ReadRecord(copy, file, error)) return LeftRestart::kNameNotTold;
  if (fs::symlink_status(file, ec).type() != fs::file_type::not_found) return LeftRestart::kNameTaken;
  if (platform::RenameWithoutReplacing(copy, file, ec)) {
    // Still under the lock, which a new restart of the file takes before it
    // writes a record.
    if (shortened) fs::remove(RecordPathOf(copy), ec);
    return LeftRestart::kPutBack;
  }
  if (ec == std::errc::file_exists) return LeftRestart::kNameTaken;
  if (ec == std::errc::no_such_file_or_directory) return LeftRestart::kGone;
  error = ec.message();
  return LeftRestart::kCannotTell;
}

bool File::RemoveDeadRestartRecord(const fs::path& record) {
  const std::string name = record.filename().string();
  const std::size_t suffix = std::char_traits<char>::length(kRecordSuffix);
  if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kRecordSuffix) != 0) return false;
  const fs::path copy = record.parent_path() / name.substr(0, name.size() - suffix);
  std::error_code ec;
  // The copy's own (PutBackLeftRestart), or no record of a restart at all.
  if (!IsShortenedCopyName(copy.filename().string()) || !IsMissing(copy) ||
      !fs::is_regular_file(fs::symlink_status(record, ec))) {
    return false;
  }
  fs::path file;
  std::string error;
  platform::InodeLock lock;
  const bool told = ReadRecord(copy, file, error);
  const platform::AdvisoryLockResult locked =
      told ? platform::TakeInodeLock(file, std::chrono::steady_clock::now(), lock, ec)
           : platform::AdvisoryLockResult::kUnavailable;
  if (locked == platform::AdvisoryLockResult::kBusy) return false;  // a restart between its steps
  if (locked == platform::AdvisoryLockResult::kHeld && !lock.IsAt(file)) return false;
  // A record that does not read as one, or whose file's lock cannot be had
  // here, only once it is old.
  if (locked == platform::AdvisoryLockResult::kUnavailable &&
      !(told && ec == std::errc::no_such_file_or_directory)) {
    const fs::file_time_type written = fs::last_write_time(record, ec);
    if (ec || fs::file_time_type::clock::now() - written < kUnreadableRecordAge) return false;
  }
  // Under the file's lock: no restart of it went aside meanwhile.
  if (!IsMissing(copy)) return false;
  return fs::remove(record, ec);
}

bool File::LoadDefaultStatus() {
  if (!defaultStatus_.is_null()) return true;
  // Only a document read whole tells the device's identity: a slot called
  // while the file could not be opened (half-written, say) holds no
  // document, and a default status built from that would be another
  // product's, kept for good.
  if (!opened_) return false;
  nlohmann::json built;
  std::string error;
  const bool made = mock::BuildDefaultStatusForMockFile(Document(), built, &error);
  // A document whose identity members cannot be read leaves nothing built;
  // a product type without a maker leaves the partial default status.
  if (built.is_null()) throw std::runtime_error(error.empty() ? "the default status cannot be built" : error);
  defaultStatus_ = std::move(built);
  return made;
}

bool File::IsDynamicProperty(const std::string& camelName) {
  return mock::IsDynamicProperty(camelName, Document());
}

bool File::IsDefaultDynamicProperty(const std::string& camelName) {
  return LoadDefaultStatus() && mock::IsDynamicProperty(camelName, defaultStatus_);
}

Bytes File::GenerateDynamicValue(const std::string& camelName) {
  return mock::GenerateDynamicValue(camelName, Changed());
}

std::string File::GetString(KeyPath path) { return mock::JsonGetString(std::move(path), Document()); }

std::int32_t File::GetInt32(KeyPath path) { return mock::JsonGetInt32(std::move(path), Document()); }

std::uint64_t File::GetUInt64(KeyPath path) { return mock::JsonGetUInt64(std::move(path), Document()); }

std::uint8_t File::Contains(KeyPath path) {
  return static_cast<std::uint8_t>(mock::JsonPathExists(std::move(path), Document()));
}

std::uint8_t File::DefaultContains(KeyPath path) {
  if (!LoadDefaultStatus()) return 0;
  return static_cast<std::uint8_t>(mock::JsonPathExists(std::move(path), defaultStatus_));
}

Bytes File::InputAudioStreamSubscribe(SharedBytes) { return {}; }

Bytes File::OutputAudioStreamSubscribe(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return {};
}

bool File::AudioStreamUnsubscribe(std::uint32_t) { return false; }

SharedBytes File::AudioStreamFrames(std::uint32_t) { return nullptr; }

void File::ResetToDefault() {
  if (LoadDefaultStatus()) {
    own_ = std::make_shared<nlohmann::json>(defaultStatus_);
    document_ = own_;
  }
}

bool File::ResetConfiguration() {
  if (!LoadDefaultStatus()) return false;
  // The configuration returns to its defaults; who the device is stays, or
  // nothing changes.
  auto reset = std::make_shared<nlohmann::json>(defaultStatus_);
  if (!mock::KeepIdentity(Document(), *reset)) return false;
  own_ = std::move(reset);
  document_ = own_;
  return true;
}

bool File::ResetValueToDefault(KeyPath path) {
  return LoadDefaultStatus() && mock::ResetPathToDefault(std::move(path), Changed(), defaultStatus_);
}

bool File::SetString(KeyPath path, const std::string& value) {
  return mock::JsonSetString(std::move(path), Changed(), value);
}

bool File::SetInt32(KeyPath path, std::int32_t value) {
  return mock::JsonSetInt32(std::move(path), Changed(), value);
}

bool File::SetUInt64(KeyPath path, std::uint64_t value) {
  return mock::JsonSetUInt64(std::move(path), Changed(), value);
}

bool File::ResetMatchingToDefault(KeyPath path, const std::string& name) {
  return LoadDefaultStatus() && mock::CopyMatchingDefaults(std::move(path), name, Changed(), defaultStatus_);
}

bool File::SetArrayItemString(KeyPath path, const std::string& arrayKey, std::int32_t index, KeyPath subPath,
                              const std::string& value) {
  return mock::JsonSetArrayItemString(std::move(path), arrayKey, index, std::move(subPath), Changed(), value);
}

}  // namespace bexlon::protocol::channel
