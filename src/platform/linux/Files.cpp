#include "platform/Files.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/NoDestructor.h"

namespace bexlon::platform {

namespace fs = std::filesystem;

namespace {

// The pauses between two tries of a lock that another process holds: from
// the first, doubled up to the longest, which stays short so that a waiter
// finds the gap between two of the holder's uses.
constexpr std::chrono::microseconds kFirstLockPause{100};
constexpr std::chrono::microseconds kLongestLockPause{1000};

std::error_code SystemError(int code) { return std::error_code(code, std::generic_category()); }

// Why something that is not a regular file is not replaced or used.
std::error_code NotRegular(bool directory) {
  return std::make_error_code(directory ? std::errc::is_a_directory : std::errc::invalid_argument);
}

// The answers of an exchange that the file system, the kernel or a sandbox
// (a seccomp profile may answer EPERM) does not offer.
bool CannotExchange(int code) {
  return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP || code == EPERM;
}

bool Exchange(const fs::path& first, const fs::path& second) {
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0;
}

// Undoes an exchange of `first` and `second`. When the name `second` is gone
// meanwhile (someone removed what the exchange put there), what stands at
// `first` goes back under it all the same, unless something else took that
// name in between.
bool ExchangeBack(const fs::path& first, const fs::path& second) {
  if (Exchange(first, second)) return true;
  if (errno != ENOENT) return false;
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_NOREPLACE) == 0;
}

struct LockDescriptors;
LockDescriptors& Locks();
void LetGoOfLocksInChild();

// The descriptors of this process's locks (AdvisoryLock, InodeLock), from
// their opening to their closing. A lock of flock belongs to the open file,
// which a child forked without exec shares: its copy would keep the lock
// held after its owner ended, killed or not, for as long as the child lives.
// So a forked child lets go of every copy at once, without unlocking (that
// would unlock the owner's), by putting another file in its place: the
// numbers stay taken, so that the owners' objects that the child inherits
// close only that file, never one the child opens later under the number.
// The mutex is taken around every fork (no child is forked halfway through
// an opening or a closing) and nothing else is taken while it is held.
struct LockDescriptors {
  LockDescriptors() {
    (void)::pthread_atfork([] { Locks().mutex.lock(); }, [] { Locks().mutex.unlock(); }, LetGoOfLocksInChild);
  }
  std::mutex mutex;
  std::set<int> open;  // guarded by mutex
};

// In a child just forked (one thread): each lock's copy is replaced by a
// descriptor of /dev/null (or of a pipe where that cannot be opened).
void LetGoOfLocksInChild() {
  int stand = ::open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (stand < 0) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      ::close(ends[1]);
      stand = ends[0];
    }
  }
  // Without either, the copies stay as they were.
  if (stand >= 0) {
    for (const int descriptor : Locks().open) (void)::dup3(stand, descriptor, O_CLOEXEC);
    ::close(stand);
  }
  Locks().mutex.unlock();
}

LockDescriptors& Locks() {
  static NoDestructor<LockDescriptors> locks;
  return *locks;
}

// Made as the library is loaded, before any thread of its own runs: a child
// forked while another thread was making it would wait for it for ever.
[[maybe_unused]] const bool gLocksMade = (Locks(), true);

// Opens a lock's descriptor with `open()` and counts it in (see
// LockDescriptors); errno is the opening's.
template <typename Open>
int OpenLockDescriptor(Open open) {
  std::lock_guard<std::mutex> lock(Locks().mutex);
  const int descriptor = open();
  if (descriptor >= 0) {
    const int code = errno;
    Locks().open.insert(descriptor);
    errno = code;
  }
  return descriptor;
}

// Closes a descriptor that OpenLockDescriptor opened.
void CloseLockDescriptor(int descriptor) {
  const int code = errno;
  {
    std::lock_guard<std::mutex> lock(Locks().mutex);
    Locks().open.erase(descriptor);
    ::close(descriptor);
  }
  errno = code;
}

constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kPermissionBits = 07777;

std::int64_t WrittenNanoseconds(const struct stat& status) {
  return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

// Whether `found`, what stands at the target, may be replaced: only the
// file held (`held`, null when none is), only while it may be written, and
// only while it holds what was read from it (`read`: its size and last-write
// time when it was opened).
template <typename Version>
ReplaceResult Judge(const struct stat& found, const struct stat* held, const Version& read,
                    std::error_code& error) {
  if (!S_ISREG(found.st_mode)) {
    error = NotRegular(S_ISDIR(found.st_mode));
    return ReplaceResult::kNotAFile;
  }
  if (held == nullptr || found.st_dev != held->st_dev || found.st_ino != held->st_ino) {
    return ReplaceResult::kAnotherFile;
  }
  if ((found.st_mode & kAnyWrite) == 0) return ReplaceResult::kReadOnly;
  // The same file, written anew in place since it was read: its new content
  // is someone else's and stays.
  if (static_cast<std::uint64_t>(found.st_size) != read.size || WrittenNanoseconds(found) != read.written) {
    return ReplaceResult::kAnotherFile;
  }
  return ReplaceResult::kReplaced;
}

// Looks at what stands at `path` and judges it.
template <typename Version>
ReplaceResult LookAt(const fs::path& path, const struct stat* held, const Version& read, struct stat& found,
                     std::error_code& error) {
  if (::lstat(path.c_str(), &found) != 0) {
    const int code = errno;
    error = SystemError(code);
    return code == ENOENT ? ReplaceResult::kGone : ReplaceResult::kFailed;
  }
  return Judge(found, held, read, error);
}

// Whether this process is a member of `group` (its effective group or one
// of its supplementary groups).
bool IsMember(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, group) != groups.begin() + got;
}

// Whether this process may write the file at `path`: its user, its groups
// and its capabilities, as an open for writing would meet them. Only a
// refusal (EACCES) counts; a check that cannot be made does not stop the
// writer, as a sandbox whose seccomp profile answers EPERM for the check
// (faccessat2) would otherwise refuse every save. (An immutable file, which
// answers EPERM too, refuses the exchange itself.)
bool MayWrite(const fs::path& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES;
}

// What this process may do with the file at `path`, whose status is
// `like`, as the bits of one class (read 4, write 2, execute 1): what its
// user, groups and capabilities and the file's access control list let it
// do. Where the check cannot be made (a sandbox answering EPERM), what the
// file's mode grants this process's class.
mode_t AccessBits(const fs::path& path, const struct stat& like) {
  struct Check {
    int mode;
    mode_t bit;
  };
  mode_t bits = 0;
  for (const Check check : {Check{R_OK, 4}, Check{W_OK, 2}, Check{X_OK, 1}}) {
    if (::faccessat(AT_FDCWD, path.c_str(), check.mode, AT_EACCESS) == 0) {
      bits |= check.bit;
    } else if (errno != EACCES) {
      if (like.st_uid == ::geteuid()) return (like.st_mode >> 6) & 07;
      return IsMember(like.st_gid) ? (like.st_mode >> 3) & 07 : like.st_mode & 07;
    }
  }
  return bits;
}

// Gives the file open at `descriptor` the owner, group and permissions of
// `like` as far as this process may, never granting anyone more than `like`
// did (see GiveOwnerAndModeOf); `access` is what this process could do with
// `like` (AccessBits). The owner and group first: a change of either may
// clear mode bits.
bool GiveOwnerAndMode(int descriptor, const struct stat& like, mode_t access, std::error_code& error) {
  if (::fchown(descriptor, like.st_uid, like.st_gid) != 0) {
    (void)::fchown(descriptor, static_cast<uid_t>(-1), like.st_gid);
  }
  struct stat now {};
  if (::fstat(descriptor, &now) != 0) {
    error = SystemError(errno);
    return false;
  }
  const mode_t ownerBits = (like.st_mode >> 6) & 07;
  const mode_t groupBits = (like.st_mode >> 3) & 07;
  const mode_t otherBits = like.st_mode & 07;
  const bool ownerKept = now.st_uid == like.st_uid;
  const bool groupKept = now.st_gid == like.st_gid;
  // Whoever falls into a class of the new file gets no more there than it
  // had. Without the owner, this user owns the file and gets what it could
  // do with the file it replaces (through its group, the others' bits or an
  // access control list), and the old owner falls into the group or the
  // others: neither gets more than the old owner had. Without the group,
  // the group the file got may hold members of the old group and anyone
  // else, and members of the old group not in it fall into the others:
  // neither the group nor the others get more than the old group or anyone
  // else had.
  const mode_t oldOwner = ownerKept ? 07 : ownerBits;
  const mode_t owner = ownerKept ? ownerBits : access;
  const mode_t group = groupBits & (groupKept ? 07 : otherBits) & oldOwner;
  const mode_t others = otherBits & (groupKept ? 07 : groupBits) & oldOwner;
  mode_t mode = (owner << 6) | (group << 3) | others | (like.st_mode & S_ISVTX);
  if (ownerKept) mode |= like.st_mode & S_ISUID;
  if (groupKept) mode |= like.st_mode & S_ISGID;
  if ((now.st_mode & kPermissionBits) != mode && ::fchmod(descriptor, mode) != 0) {
    error = SystemError(errno);
    return false;
  }
  return true;
}

bool SameOwnerAndMode(const struct stat& first, const struct stat& second) {
  return first.st_uid == second.st_uid && first.st_gid == second.st_gid &&
         (first.st_mode & kPermissionBits) == (second.st_mode & kPermissionBits);
}

}  // namespace

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    Release();
    descriptor_ = other.descriptor_;
    version_ = other.version_;
    other.descriptor_ = -1;
  }
  return *this;
}

void HeldFile::Release() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  descriptor_ = -1;
  version_ = Version{};
}

void HeldFile::TakeVersion() {
  struct stat status {};
  if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0) {
    version_ = Version{};
    return;
  }
  version_.size = static_cast<std::uint64_t>(status.st_size);
  version_.written = WrittenNanoseconds(status);
}

bool HeldFile::Open(const fs::path& path, std::error_code& error) {
  Release();
  error.clear();
  // Never blocking on a pipe that took the file's place.
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor_ >= 0) {
    TakeVersion();
    return true;
  }
  error = SystemError(errno);
  return false;
}

bool HeldFile::VersionRead(FileVersion& version) const {
  struct stat status {};
  if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0) return false;
  version.number = static_cast<std::uint64_t>(status.st_ino);
  version.size = version_.size;
  version.written = version_.written;
  version.writable = (status.st_mode & kAnyWrite) != 0;
  return true;
}

bool HeldFile::IsAt(const fs::path& path) const {
  struct stat held {};
  struct stat at {};
  return descriptor_ >= 0 && ::fstat(descriptor_, &held) == 0 && ::lstat(path.c_str(), &at) == 0 &&
         held.st_dev == at.st_dev && held.st_ino == at.st_ino;
}

bool HeldFile::Size(std::uint64_t& size) const {
  struct stat status {};
  if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

std::ptrdiff_t HeldFile::Read(char* buffer, std::size_t count, std::error_code& error) {
  error.clear();
  for (;;) {
    const ssize_t got = ::read(descriptor_, buffer, count);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    error = SystemError(errno);
    return -1;
  }
}

ReplaceResult ReplaceExistingFile(const fs::path& replacement, const fs::path& target, HeldFile& file,
                                  std::error_code& error) {
  error.clear();
  // The replacement, held through its descriptor: its permissions are given
  // there whatever stands at its name, and `file` holds it once it has
  // taken the target's place.
  HeldFile replacing;
  replacing.descriptor_ =
      ::open(replacement.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (!replacing.Held()) {
    error = SystemError(errno);
    return ReplaceResult::kFailed;
  }
  struct stat heldStatus {};
  const struct stat* held =
      file.Held() && ::fstat(file.descriptor_, &heldStatus) == 0 ? &heldStatus : nullptr;
  struct stat found {};
  ReplaceResult result = LookAt(target, held, file.version_, found, error);
  if (result != ReplaceResult::kReplaced) return result;
  if (!MayWrite(target)) return ReplaceResult::kReadOnly;
  // The new file appears with the file's owner, group and permissions, not
  // this user's and the umask's.
  const mode_t access = AccessBits(target, found);
  if (!GiveOwnerAndMode(replacing.descriptor_, found, access, error)) return ReplaceResult::kFailed;

  if (Exchange(replacement, target)) {
    // Whatever the exchange took away must be the file held, still
    // writable: anything else (another file made at the path, a directory
    // that took the file's place, the file made read-only meanwhile) goes
    // back to its place instead of being replaced.
    struct stat replaced {};
    const bool seen = ::lstat(replacement.c_str(), &replaced) == 0;
    if (seen) {
      result = Judge(replaced, held, file.version_, error);
    } else if (errno != ENOENT) {
      error = SystemError(errno);
      result = ReplaceResult::kFailed;
    }
    // Else the old content's name is gone already: nothing to put back.
    if (result != ReplaceResult::kReplaced) {
      if (!ExchangeBack(replacement, target)) {
        error = SystemError(errno);
        return ReplaceResult::kFailed;
      }
      return result;
    }
    // The owner, group and permissions the file had when it was replaced.
    if (seen && !SameOwnerAndMode(replaced, found)) {
      std::error_code ignored;
      (void)GiveOwnerAndMode(replacing.descriptor_, replaced, access, ignored);
    }
    (void)::unlink(replacement.c_str());  // the old content
    replacing.TakeVersion();              // what this save wrote
    file = std::move(replacing);
    return ReplaceResult::kReplaced;
  }
  const int code = errno;
  if (!CannotExchange(code)) {
    // ENOENT when `target` is gone: there is nothing to exchange with.
    error = SystemError(code);
    return code == ENOENT ? ReplaceResult::kGone : ReplaceResult::kFailed;
  }
  // No exchange here: the checks once more, as late as can be, then the
  // rename.
  const struct stat first = found;
  result = LookAt(target, held, file.version_, found, error);
  if (result != ReplaceResult::kReplaced) return result;
  if (!SameOwnerAndMode(first, found)) {
    std::error_code ignored;
    (void)GiveOwnerAndMode(replacing.descriptor_, found, access, ignored);
  }
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    error = SystemError(errno);
    return ReplaceResult::kFailed;
  }
  replacing.TakeVersion();
  file = std::move(replacing);
  return ReplaceResult::kReplaced;
}

bool GiveOwnerAndModeOf(const fs::path& file, const fs::path& like, std::error_code& error) {
  error.clear();
  struct stat likeStatus {};
  if (::stat(like.c_str(), &likeStatus) != 0) {
    error = SystemError(errno);
    return false;
  }
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (descriptor < 0) {
    error = SystemError(errno);
    return false;
  }
  const bool given = GiveOwnerAndMode(descriptor, likeStatus, AccessBits(like, likeStatus), error);
  ::close(descriptor);
  return given;
}

namespace {

FileVersion VersionOf(const struct stat& status) {
  FileVersion version;
  version.number = static_cast<std::uint64_t>(status.st_ino);
  version.size = static_cast<std::uint64_t>(status.st_size);
  version.written = WrittenNanoseconds(status);
  version.writable = (status.st_mode & kAnyWrite) != 0;
  return version;
}

// Writes `size` bytes at `data` to `descriptor` whole; false with errno.
bool WriteWhole(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(descriptor, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

}  // namespace

bool WriteExistingFile(const fs::path& path, const char* data, std::size_t size, std::error_code& error) {
  error.clear();
  // No O_CREAT: a file removed meanwhile is not made again here.
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  if (descriptor < 0) {
    error = SystemError(errno);
    return false;
  }
  bool written = WriteWhole(descriptor, data, size);
  int code = written ? 0 : errno;
  if (::close(descriptor) != 0 && written) {
    written = false;
    code = errno;
  }
  if (!written) error = SystemError(code);
  return written;
}

bool WriteNewFile(const fs::path& path, const char* data, std::size_t size, fs::perms mode, FileVersion& made,
                  std::error_code& error) {
  error.clear();
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                static_cast<mode_t>(mode & fs::perms::mask));
  if (descriptor < 0) {
    error = SystemError(errno);
    return false;
  }
  // Known by its number from the start, so that a failure removes this file
  // and no other.
  struct stat status {};
  const bool known = ::fstat(descriptor, &status) == 0;
  bool written = known && WriteWhole(descriptor, data, size) && ::fstat(descriptor, &status) == 0;
  int code = written ? 0 : errno;
  // A close that fails may have lost what was written (a file system that
  // writes back on close).
  if (::close(descriptor) != 0 && written) {
    written = false;
    code = errno;
  }
  if (written) {
    made = VersionOf(status);
    return true;
  }
  error = SystemError(code);
  // Only the file made here: another that took its name meanwhile stays.
  struct stat at {};
  if (known && ::lstat(path.c_str(), &at) == 0 && at.st_dev == status.st_dev && at.st_ino == status.st_ino) {
    (void)::unlink(path.c_str());
  }
  return false;
}

bool FileVersionAt(const fs::path& path, FileVersion& version, std::error_code& error) {
  error.clear();
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    error = SystemError(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    error = NotRegular(S_ISDIR(status.st_mode));
    return false;
  }
  version = VersionOf(status);
  return true;
}

AdvisoryLock& AdvisoryLock::operator=(AdvisoryLock&& other) noexcept {
  if (this != &other) {
    Release();
    descriptor_ = other.descriptor_;
    path_ = std::move(other.path_);
    other.descriptor_ = -1;
  }
  return *this;
}

namespace {

// Removes the lock file at `path` while it is still the file open at
// `descriptor`; nothing when another file took its name. The name is looked
// at and removed in one directory, held open, so that a directory renamed
// or swapped along the path in between cannot make it remove a file
// elsewhere.
void RemoveLockFile(int descriptor, const fs::path& path) {
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int held = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (held < 0) return;
  const std::string name = path.filename().string();
  struct stat locked {};
  struct stat at {};
  if (::fstat(descriptor, &locked) == 0 && ::fstatat(held, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
      locked.st_dev == at.st_dev && locked.st_ino == at.st_ino) {
    (void)::unlinkat(held, name.c_str(), 0);
  }
  ::close(held);
}

}  // namespace

void AdvisoryLock::Release() {
  if (descriptor_ < 0) return;
  // Removed while still locked, and only while it is the file locked: a
  // waiter on it then finds it gone once it gets the lock and takes the
  // file made anew instead, and no lock file is left behind.
  RemoveLockFile(descriptor_, path_);
  // Unlocked before the close, should a copy of the open file outlive this
  // descriptor (one a forked child could not put aside: LockDescriptors).
  ::flock(descriptor_, LOCK_UN);
  CloseLockDescriptor(descriptor_);
  descriptor_ = -1;
  path_.clear();
}

namespace {

// Never through a link, never blocking on a pipe that stands there.
constexpr int kLockFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

// Makes the lock file at `path` with the read and write bits and the group
// of `like`: first unnamed, then given its name once it has them, so that
// no other user meets it without them; where the file system makes no
// unnamed files, made at its name and given them at once. -1 with errno
// (EEXIST when another process made it first).
int MakeLockFile(const fs::path& path, const struct stat& like) {
  constexpr mode_t kReadWrite = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  const auto give = [&like](int descriptor) {
    // The group first, as giving it may clear mode bits. Without it, the
    // group the file got has no more than anyone else.
    (void)::fchown(descriptor, static_cast<uid_t>(-1), like.st_gid);
    mode_t mode = like.st_mode & kReadWrite;
    struct stat made {};
    if (::fstat(descriptor, &made) != 0 || made.st_gid != like.st_gid) {
      mode = (mode & ~S_IRWXG) | ((mode & S_IRWXO) << 3);
    }
    (void)::fchmod(descriptor, mode);
  };
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  int descriptor =
      OpenLockDescriptor([&] { return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); });
  if (descriptor >= 0) {
    give(descriptor);
    const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return descriptor;
    const int code = errno;
    CloseLockDescriptor(descriptor);
    // Another process named its lock file first; any other failure tries
    // the named way.
    if (code == EEXIST) {
      errno = EEXIST;
      return -1;
    }
  }
  descriptor =
      OpenLockDescriptor([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kLockFlags, 0600); });
  if (descriptor >= 0) give(descriptor);
  return descriptor;
}

// Opens the lock file at `path`, making it while `guarded` is a regular
// file (`made` tells). -1 with errno; EEXIST when another process made it
// meanwhile (try again).
int OpenLockFile(const fs::path& path, const fs::path& guarded, bool& made) {
  made = false;
  int descriptor = OpenLockDescriptor([&] { return ::open(path.c_str(), O_RDWR | kLockFlags); });
  if (descriptor < 0 && errno == EACCES) {
    descriptor = OpenLockDescriptor([&] { return ::open(path.c_str(), O_RDONLY | kLockFlags); });
  }
  if (descriptor >= 0 || errno != ENOENT) return descriptor;
  struct stat like {};
  if (::stat(guarded.c_str(), &like) != 0) return -1;  // errno ENOENT: nothing to guard
  if (!S_ISREG(like.st_mode)) {
    errno = S_ISDIR(like.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  descriptor = MakeLockFile(path, like);
  made = descriptor >= 0;
  return descriptor;
}

}  // namespace

AdvisoryLockResult TakeAdvisoryLock(const fs::path& path, const fs::path& guarded,
                                    std::chrono::steady_clock::time_point deadline, AdvisoryLock& lock,
                                    std::error_code& error) {
  lock.Release();
  error.clear();
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstLockPause);
  const auto wait = [&pause, deadline]() {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestLockPause);
    return true;
  };
  for (;;) {
    bool made = false;
    const int descriptor = OpenLockFile(path, guarded, made);
    if (descriptor < 0) {
      const int code = errno;
      // Made by another process between two steps: once more, within the
      // deadline.
      if (code == EEXIST) {
        if (std::chrono::steady_clock::now() < deadline) continue;
        error = std::make_error_code(std::errc::timed_out);
        return AdvisoryLockResult::kBusy;
      }
      error = code == EISDIR || code == EINVAL ? NotRegular(code == EISDIR) : SystemError(code);
      return AdvisoryLockResult::kUnavailable;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
      error = NotRegular(S_ISDIR(status.st_mode));
      CloseLockDescriptor(descriptor);
      return AdvisoryLockResult::kUnavailable;
    }
    for (;;) {
      if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) break;
      const int code = errno;
      if (code == EINTR) continue;
      if (code != EWOULDBLOCK) {
        // A file system without locks (ENOLCK, EOPNOTSUPP), or one that
        // locks only what is open for writing (EBADF): a lock file made for
        // nothing goes again.
        error = SystemError(code);
        if (made) RemoveLockFile(descriptor, path);
        CloseLockDescriptor(descriptor);
        return AdvisoryLockResult::kUnavailable;
      }
      if (!wait()) {
        error = std::make_error_code(std::errc::timed_out);
        CloseLockDescriptor(descriptor);
        return AdvisoryLockResult::kBusy;
      }
    }
    // Held only while the file locked is the one at the path: its last
    // holder may have removed it while this one waited.
    struct stat at {};
    if (::lstat(path.c_str(), &at) == 0 && at.st_dev == status.st_dev && at.st_ino == status.st_ino) {
      lock.descriptor_ = descriptor;
      lock.path_ = path;
      return AdvisoryLockResult::kHeld;
    }
    ::flock(descriptor, LOCK_UN);
    CloseLockDescriptor(descriptor);
    if (!wait()) {
      error = std::make_error_code(std::errc::timed_out);
      return AdvisoryLockResult::kBusy;
    }
  }
}

bool RenameWithoutReplacing(const fs::path& from, const fs::path& to, std::error_code& error) {
  error.clear();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int code = errno;
  if (CannotExchange(code)) {
    // A second name made without replacing (a link there is linked itself,
    // not followed), then the first one removed.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
      if (::unlink(from.c_str()) == 0) return true;
      code = errno;
      (void)::unlink(to.c_str());
      error = SystemError(code);
      return false;
    }
    code = errno;
    if (code == EPERM || code == EOPNOTSUPP) {
      struct stat at {};
      if (::lstat(to.c_str(), &at) == 0) {
        error = std::make_error_code(std::errc::file_exists);
        return false;
      }
      if (::rename(from.c_str(), to.c_str()) == 0) return true;
      code = errno;
    }
  }
  error = SystemError(code);
  return false;
}

InodeLock& InodeLock::operator=(InodeLock&& other) noexcept {
  if (this != &other) {
    Release();
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

bool InodeLock::IsAt(const fs::path& path) const {
  struct stat locked {};
  struct stat at {};
  return descriptor_ >= 0 && ::fstat(descriptor_, &locked) == 0 && ::stat(path.c_str(), &at) == 0 &&
         locked.st_dev == at.st_dev && locked.st_ino == at.st_ino;
}

void InodeLock::Release() {
  if (descriptor_ < 0) return;
  // Unlocked before the close, should a copy of the open file outlive this
  // descriptor (one a forked child could not put aside: LockDescriptors).
  ::flock(descriptor_, LOCK_UN);
  CloseLockDescriptor(descriptor_);
  descriptor_ = -1;
}

AdvisoryLockResult TakeInodeLock(const fs::path& path, std::chrono::steady_clock::time_point deadline,
                                 InodeLock& lock, std::error_code& error) {
  lock.Release();
  error.clear();
  // Read only, so that taking the lock never counts as a write of the file;
  // never blocking on a pipe that stands there.
  const int descriptor =
      OpenLockDescriptor([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (descriptor < 0) {
    error = SystemError(errno);
    return AdvisoryLockResult::kUnavailable;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = NotRegular(S_ISDIR(status.st_mode));
    CloseLockDescriptor(descriptor);
    return AdvisoryLockResult::kUnavailable;
  }
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstLockPause);
  for (;;) {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) break;
    const int code = errno;
    if (code == EINTR) continue;
    const auto now = std::chrono::steady_clock::now();
    if (code != EWOULDBLOCK || now >= deadline) {
      error = code == EWOULDBLOCK ? std::make_error_code(std::errc::timed_out) : SystemError(code);
      CloseLockDescriptor(descriptor);
      return code == EWOULDBLOCK ? AdvisoryLockResult::kBusy : AdvisoryLockResult::kUnavailable;
    }
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestLockPause);
  }
  lock.descriptor_ = descriptor;
  return AdvisoryLockResult::kHeld;
}

}  // namespace bexlon::platform
