// File operations the kit needs beyond the standard library's.
//
// Threading: the functions are stateless and may be called from any thread.
// An AdvisoryLock belongs to one owner at a time (move it to hand it over).
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>

namespace bexlon::platform {

// Puts the file `replacement` in the place of the existing regular file
// `target` in one step, for a writer that must not bring back a file that
// someone else removed meanwhile: the two names are exchanged, so a reader
// sees either the old or the new content, and the old content, now under
// `replacement`'s name, is removed. Both must be in one file system.
//
// When `target` does not exist, nothing is changed: false with `error`
// std::errc::no_such_file_or_directory, and `replacement` stays for the
// caller to remove. When something other than a regular file stands at
// `target` (a directory that took the file's place, say), it stays there
// and the call fails (std::errc::is_a_directory for a directory,
// std::errc::invalid_argument otherwise); an exchange that found it is
// undone first, so it never ends under `replacement`'s name. Any other
// failure is false with the system's error, and `replacement` stays too.
//
// A file system, kernel or sandbox that cannot exchange two names (the
// exchange answers EINVAL, ENOSYS, EOPNOTSUPP or EPERM) gets a check and a
// rename instead: two steps, so a removal between them goes unseen there.
bool ReplaceExistingFile(const std::filesystem::path& replacement, const std::filesystem::path& target,
                         std::error_code& error);

// What TakeAdvisoryLock found.
enum class AdvisoryLockResult {
  kHeld,         // the lock is held
  kBusy,         // another holder kept it past the deadline
  kUnavailable,  // no lock can be had here: see `error`
};

// An exclusive advisory lock on a lock file, which every process that takes
// the same file's lock through TakeAdvisoryLock respects (processes of other
// users too). The kernel releases it when its holder lets go of it or ends,
// however it ends: a process killed while it holds the lock blocks no one.
// An empty object holds nothing. Move-only; released when destroyed.
class AdvisoryLock {
 public:
  AdvisoryLock() = default;
  ~AdvisoryLock() { Release(); }
  AdvisoryLock(AdvisoryLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
  AdvisoryLock& operator=(AdvisoryLock&& other) noexcept;
  AdvisoryLock(const AdvisoryLock&) = delete;
  AdvisoryLock& operator=(const AdvisoryLock&) = delete;

  bool Held() const { return descriptor_ >= 0; }
  // Lets go of the lock now; nothing when none is held.
  void Release();

 private:
  friend AdvisoryLockResult TakeAdvisoryLock(const std::filesystem::path&, const std::filesystem::path&,
                                             std::chrono::steady_clock::time_point, AdvisoryLock&,
                                             std::error_code&);
  int descriptor_ = -1;
};

// Takes the exclusive lock of the lock file at `path`, which guards the file
// `guarded`, waiting for another holder at most until `deadline` (checking
// about every millisecond). A missing lock file is made, empty, with the read
// and write permission bits of `guarded` whatever the process's umask, and
// with its group where this user may give it that group (as a member of it),
// so that every user who may use `guarded` may open the lock too (this user
// alone when `guarded` is not there); it is left in place for the next
// holder. It is opened for writing where allowed, else for reading, which a
// lock needs no more than.
//
// kUnavailable, with the system's error, when the lock file cannot be made
// or opened (a directory that is not writable, a lock file of another user
// that this one cannot read), when something other than a regular file
// stands at `path` (a symbolic link is not followed), or when the file
// system takes no locks. `lock` holds nothing then, nor after kBusy.
AdvisoryLockResult TakeAdvisoryLock(const std::filesystem::path& path, const std::filesystem::path& guarded,
                                    std::chrono::steady_clock::time_point deadline, AdvisoryLock& lock,
                                    std::error_code& error);

}  // namespace bexlon::platform
