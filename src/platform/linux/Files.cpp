#include "platform/Files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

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
  // The new file appears with the file's permissions, not the umask's.
  mode_t mode = found.st_mode & kPermissionBits;
  if (::fchmod(replacing.descriptor_, mode) != 0) {
    error = SystemError(errno);
    return ReplaceResult::kFailed;
  }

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
    // The permissions the file had when it was replaced.
    if (seen && (replaced.st_mode & kPermissionBits) != mode) {
      (void)::fchmod(replacing.descriptor_, replaced.st_mode & kPermissionBits);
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
  result = LookAt(target, held, file.version_, found, error);
  if (result != ReplaceResult::kReplaced) return result;
  if ((found.st_mode & kPermissionBits) != mode) {
    mode = found.st_mode & kPermissionBits;
    (void)::fchmod(replacing.descriptor_, mode);
  }
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    error = SystemError(errno);
    return ReplaceResult::kFailed;
  }
  replacing.TakeVersion();
  file = std::move(replacing);
  return ReplaceResult::kReplaced;
}

AdvisoryLock& AdvisoryLock::operator=(AdvisoryLock&& other) noexcept {
  if (this != &other) {
    Release();
    descriptor_ = other.descriptor_;
    other.descriptor_ = -1;
  }
  return *this;
}

void AdvisoryLock::Release() {
  if (descriptor_ < 0) return;
  // Unlocked before the close: a child forked meanwhile shares the open file
  // and would otherwise keep the lock until it ends or execs.
  ::flock(descriptor_, LOCK_UN);
  ::close(descriptor_);
  descriptor_ = -1;
}

AdvisoryLockResult TakeAdvisoryLock(const fs::path& path, const fs::path& guarded,
                                    std::chrono::steady_clock::time_point deadline, AdvisoryLock& lock,
                                    std::error_code& error) {
  lock.Release();
  error.clear();
  // Never through a link, never blocking on a pipe that stands there.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  constexpr mode_t kReadWrite = S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;
  int descriptor = -1;
  int code = 0;
  // A lock file made by another process between the tries is opened by the
  // next one.
  for (int attempt = 0; attempt < 3 && descriptor < 0; ++attempt) {
    descriptor = ::open(path.c_str(), O_RDWR | kFlags);
    if (descriptor < 0 && errno == EACCES) descriptor = ::open(path.c_str(), O_RDONLY | kFlags);
    if (descriptor >= 0) break;
    code = errno;
    if (code != ENOENT) break;
    descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600);
    if (descriptor >= 0) {
      // Not the umask's permissions nor this user's group: the other users
      // of the guarded file must be able to open its lock. The group first,
      // as giving it may clear mode bits.
      struct stat like {};
      if (::stat(guarded.c_str(), &like) == 0) {
        (void)::fchown(descriptor, static_cast<uid_t>(-1), like.st_gid);
        (void)::fchmod(descriptor, like.st_mode & kReadWrite);
      }
      break;
    }
    code = errno;
    if (code != EEXIST) break;
  }
  if (descriptor < 0) {
    error = SystemError(code);
    return AdvisoryLockResult::kUnavailable;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = NotRegular(S_ISDIR(status.st_mode));
    ::close(descriptor);
    return AdvisoryLockResult::kUnavailable;
  }
  auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstLockPause);
  for (;;) {
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
      lock.descriptor_ = descriptor;
      return AdvisoryLockResult::kHeld;
    }
    code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) {
      // A file system without locks (ENOLCK, EOPNOTSUPP), or one that locks
      // only what is open for writing (EBADF).
      error = SystemError(code);
      ::close(descriptor);
      return AdvisoryLockResult::kUnavailable;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      error = std::make_error_code(std::errc::timed_out);
      ::close(descriptor);
      return AdvisoryLockResult::kBusy;
    }
    std::this_thread::sleep_for(std::min(pause, deadline - now));
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, kLongestLockPause);
  }
}

}  // namespace bexlon::platform
