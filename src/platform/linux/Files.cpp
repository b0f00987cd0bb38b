#include "platform/Files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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

}  // namespace

bool ReplaceExistingFile(const fs::path& replacement, const fs::path& target, std::error_code& error) {
  error.clear();
  if (Exchange(replacement, target)) {
    // Only a file is replaced: whatever else stood at `target` (a directory
    // that took the file's place) goes back there instead of staying under
    // the hidden name.
    std::error_code ec;
    const fs::file_status replaced = fs::symlink_status(replacement, ec);
    if (fs::is_regular_file(replaced) || replaced.type() == fs::file_type::not_found) {
      std::error_code ignored;
      fs::remove(replacement, ignored);  // the old content
      return true;
    }
    if (!Exchange(replacement, target)) {
      error = SystemError(errno);
      return false;
    }
    error = NotRegular(fs::is_directory(replaced));
    return false;
  }
  const int code = errno;
  if (!CannotExchange(code)) {
    // ENOENT when `target` is gone: there is nothing to exchange with.
    error = SystemError(code);
    return false;
  }
  // No exchange here: check, then rename.
  const fs::file_status status = fs::symlink_status(target, error);
  if (status.type() == fs::file_type::not_found) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  if (error) return false;
  if (!fs::is_regular_file(status)) {
    error = NotRegular(fs::is_directory(status));
    return false;
  }
  fs::rename(replacement, target, error);
  return !error;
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
