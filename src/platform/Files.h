// File operations the kit needs beyond the standard library's.
//
// Threading: the functions are stateless and may be called from any thread.
// An AdvisoryLock or a HeldFile belongs to one owner at a time (move it to
// hand it over).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

namespace bexlon::platform {

class HeldFile;

// What ReplaceExistingFile did.
enum class ReplaceResult {
  kReplaced,     // the replacement stands at the target
  kGone,         // nothing stands at the target
  kNotAFile,     // something other than a regular file stands there
  kAnotherFile,  // a regular file stands there, but not the one held
  kReadOnly,     // the file held stands there, without any write permission
  kFailed,       // see `error`
};

// Puts the file `replacement` in the place of the regular file `target`,
// only while that is the very file that `file` holds (the one a writer read)
// and may be written, for a writer that must not bring back a file that
// someone else removed meanwhile nor write over one made again at the same
// path: the two names are exchanged, so a reader sees either the old or the
// new content, and the old content, now under `replacement`'s name, is
// removed. The new file takes the owner, group and permissions that the
// file held has then (GiveOwnerAndModeOf), and `file` holds the new file
// afterwards. Both names must be in one file system.
//
// Otherwise nothing is changed and `replacement` stays for the caller to
// remove: kGone when nothing is at `target` (`error`
// std::errc::no_such_file_or_directory); kNotAFile when something other
// than a regular file stands there (a directory that took the file's place,
// say: std::errc::is_a_directory, else std::errc::invalid_argument), which
// stays there; kAnotherFile for a regular file that is not the one held (any
// file when `file` holds none), or the one held written anew in place since
// it was opened (its size or last-write time changed: a writer that
// truncates and writes the same file, as fs.writeFileSync does); kReadOnly
// when the file held has no write permission bit (someone made it
// read-only) or this process may not write it (a file that was never this
// user's to change is not replaced by one of this user's either). These are
// checked before the exchange and again on what the exchange took away,
// which is put back when it is not the file held, so it never ends under
// `replacement`'s name (should the target's name be gone by then, it goes
// back under that name). kFailed with the system's error for any other
// failure; when putting back failed, `replacement` names what the exchange
// took away.
//
// A file system, kernel or sandbox that cannot exchange two names (the
// exchange answers EINVAL, ENOSYS, EOPNOTSUPP or EPERM) gets the same checks
// and then a rename: two steps, so what happens to the file between them (a
// removal, another file put in its place, a change of its permissions) goes
// unseen there, and the new file takes its place all the same.
ReplaceResult ReplaceExistingFile(const std::filesystem::path& replacement,
                                  const std::filesystem::path& target, HeldFile& file,
                                  std::error_code& error);

// Gives the regular file `file` (a link there not followed), which this
// process made to replace `like`, the owner, group and permissions of
// `like`, as far as this process may: root gives both owner and group; the
// owner of `file` gives any group it is a member of. Where one cannot be
// given, `file` grants no one more than `like` did: its owner (this user)
// gets what this user could do with `like` (through its group, the others'
// bits or an access control list, as the system's access check tells); a
// class that whoever lost its own class may now fall into gets no more
// than that one had (without the owner, the group and the others get no
// more than `like`'s owner; without the group, the group gets no more than
// `like`'s group and others, and the others no more than `like`'s group).
// The set-user-ID and set-group-ID bits stay only with the owner and the
// group they came with. False with the system's error when `file` or `like`
// cannot be looked at or the permissions cannot be given (a refused change
// of owner or group is no failure).
bool GiveOwnerAndModeOf(const std::filesystem::path& file, const std::filesystem::path& like,
                        std::error_code& error);

// What tells one version of a file from another: its number in its file
// system (its inode), its size and last-write time (nanoseconds), and
// whether it has any write permission bit.
struct FileVersion {
  std::uint64_t number = 0;
  std::uint64_t size = 0;
  std::int64_t written = 0;
  bool writable = false;
};

// Read and write for the file's owner alone: what a file gets that holds
// another file's content before it takes that file's place.
inline constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Read and write for everyone, less the umask: what any new file of the
// process gets (as std::fopen and std::ofstream make them).
inline constexpr std::filesystem::perms kAnyNewFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::group_write |
    std::filesystem::perms::others_read | std::filesystem::perms::others_write;

// Makes the new regular file `path` with the permissions `mode` (less this
// process's umask, as any new file) and writes `size` bytes at `data` into
// it through the descriptor that made it, so that no one who may not open
// a file of that mode ever gets it open: nothing already at `path` is
// opened or written over, not even through a symbolic link
// (std::errc::file_exists). `made` gets the version of the file written.
// False with the system's error when it cannot be made or written whole;
// a file it made is removed again then (while that file still stands at
// `path`).
bool WriteNewFile(const std::filesystem::path& path, const char* data, std::size_t size,
                  std::filesystem::perms mode, FileVersion& made, std::error_code& error);

// Writes `size` bytes at `data` over the file that stands at `path` (a
// symbolic link there followed), in place: the file is emptied first and
// keeps its owner and permissions. Nothing is ever made: when nothing stands
// there, or a link there names nothing, it is false with
// std::errc::no_such_file_or_directory. False with the system's error when
// the file cannot be opened or written whole.
bool WriteExistingFile(const std::filesystem::path& path, const char* data, std::size_t size,
                       std::error_code& error);

// The version of the regular file at `path` (a link there not followed).
// False with the system's error when nothing can be looked at there, and
// with std::errc::is_a_directory or std::errc::invalid_argument for
// anything but a regular file.
bool FileVersionAt(const std::filesystem::path& path, FileVersion& version, std::error_code& error);

// A file held open for reading: the very file that was opened, whatever is
// put at its path later. While it is held, no file made later can take its
// device and inode numbers, so ReplaceExistingFile tells it from a file made
// again at the same path. It also keeps the size and last-write time the
// file had when opened, so that ReplaceExistingFile tells the file read from
// the same file written anew in place (a write within the file system's
// clock tick of the opening that leaves the size as it was goes unseen). An
// empty object holds nothing. Move-only; closed when destroyed.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile() { Release(); }
  HeldFile(HeldFile&& other) noexcept : descriptor_(other.descriptor_), version_(other.version_) {
    other.descriptor_ = -1;
  }
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Opens the file at `path` (symbolic links followed) for reading, in place
  // of what was held. False with the system's error, holding nothing.
  bool Open(const std::filesystem::path& path, std::error_code& error);
  // The size of the regular file held; false for anything else, which has
  // no size to tell.
  bool Size(std::uint64_t& size) const;
  // Reads at most `count` bytes at the current position: the number read, 0
  // at the end, or -1 with the system's error.
  std::ptrdiff_t Read(char* buffer, std::size_t count, std::error_code& error);

  bool Held() const { return descriptor_ >= 0; }
  // The version of the file held: its number, and its size and last-write
  // time as they were when it was opened (`writable` as it is now). False
  // when nothing is held.
  bool VersionRead(FileVersion& version) const;
  // Whether `path` (a link there not followed) names the file held.
  bool IsAt(const std::filesystem::path& path) const;
  // Closes the file; nothing when none is held.
  void Release();

 private:
  friend ReplaceResult ReplaceExistingFile(const std::filesystem::path&, const std::filesystem::path&,
                                           HeldFile&, std::error_code&);
  // The size and last-write time (nanoseconds) of the file when opened.
  struct Version {
    std::uint64_t size = 0;
    std::int64_t written = 0;
  };
  // Takes the version of the file held now.
  void TakeVersion();

  int descriptor_ = -1;
  Version version_;
};

// What TakeAdvisoryLock found.
enum class AdvisoryLockResult {
  kHeld,         // the lock is held
  kBusy,         // another holder kept it past the deadline
  kUnavailable,  // no lock can be had here: see `error`
};

// An exclusive advisory lock on a lock file, which every process that takes
// the same file's lock through TakeAdvisoryLock respects (processes of other
// users too). Its holder removes the lock file as it lets go of the lock,
// still holding it, so a lock file does not outlive its use; a process that
// waited on the removed file finds that out and takes the lock of the file
// then at the path (see TakeAdvisoryLock), so two holders never meet. The
// kernel releases the lock when its holder lets go of it or ends, however it
// ends: a process killed while it holds the lock blocks no one (its lock
// file stays, for the next holder to remove), not even through a child
// forked from it (without exec), which lets go of its copies of the
// process's locks as it is forked, without unlocking them (see InodeLock).
// An empty object holds nothing. Move-only; released when destroyed.
class AdvisoryLock {
 public:
  AdvisoryLock() = default;
  ~AdvisoryLock() { Release(); }
  AdvisoryLock(AdvisoryLock&& other) noexcept
      : descriptor_(other.descriptor_), path_(std::move(other.path_)) {
    other.descriptor_ = -1;
  }
  AdvisoryLock& operator=(AdvisoryLock&& other) noexcept;
  AdvisoryLock(const AdvisoryLock&) = delete;
  AdvisoryLock& operator=(const AdvisoryLock&) = delete;

  bool Held() const { return descriptor_ >= 0; }
  // Removes the lock file (while it is still the one locked, and where this
  // user may) and lets go of the lock now; nothing when none is held.
  void Release();

 private:
  friend AdvisoryLockResult TakeAdvisoryLock(const std::filesystem::path&, const std::filesystem::path&,
                                             std::chrono::steady_clock::time_point, AdvisoryLock&,
                                             std::error_code&);
  int descriptor_ = -1;
  std::filesystem::path path_;
};

// Takes the exclusive lock of the lock file at `path`, which guards the file
// `guarded`, waiting for another holder at most until `deadline` (checking
// about every millisecond). The lock is held only once the file locked is
// still the one at `path`: a lock file that its holder removed meanwhile is
// let go of and the one at the path taken instead, within the same deadline.
// A missing lock file is made only while `guarded` is a regular file
// (symbolic links followed): empty, with the read and write permission bits
// of `guarded` whatever the process's umask, and with its group where this
// user may give it that group (as a member of it; else its own group gets
// the others' bits), so that every user who may use `guarded` may open the
// lock too; it appears at `path` with them already (where the file system
// makes unnamed files). A lock file there is taken whether or not `guarded`
// is there (a holder killed left it). It is opened for writing where
// allowed, else for reading, which a lock needs no more than.
//
// kUnavailable, with the system's error, when `guarded` is no regular file
// and no lock file is there (std::errc::no_such_file_or_directory when
// nothing is at `guarded`), when the lock file cannot be made or opened (a
// directory that is not writable, a lock file of another user that this one
// cannot read), when something other than a regular file stands at `path`
// (a symbolic link is not followed), or when the file system takes no
// locks (a lock file made for it goes again). `lock` holds nothing then,
// nor after kBusy.
AdvisoryLockResult TakeAdvisoryLock(const std::filesystem::path& path, const std::filesystem::path& guarded,
                                    std::chrono::steady_clock::time_point deadline, AdvisoryLock& lock,
                                    std::error_code& error);

// Renames `from` to `to` only while nothing stands at `to`: whatever is
// there (a file, a link, a directory) is never replaced, and a link at
// `from` is renamed itself, not followed. False with std::errc::file_exists
// then, or with the system's error (std::errc::no_such_file_or_directory
// when nothing is at `from`). Where the file system, the kernel or a
// sandbox cannot rename without replacing (renameat2 answers EINVAL, ENOSYS,
// EOPNOTSUPP or EPERM), a second name made at `to` and the removal of the
// name `from` do the same; where it makes no second names either, a look
// at `to` and a rename: two steps, so a file made at `to` between them is
// replaced there.
bool RenameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                            std::error_code& error);

// An exclusive advisory lock on a file itself (not on a lock file beside
// it), taken through a descriptor of its own, so that it conflicts with
// every other InodeLock on the same file, in this process or another, under
// whatever name the file stands meanwhile (a rename keeps it). The kernel
// releases it when its holder lets go of it or ends, however it ends.
// A child forked from the process (without exec) shares the open files of
// its locks, and would keep every lock held for as long as it lives: it
// lets go of its copies as it is forked, without unlocking them, so that
// only the holder's release or end counts (the objects it inherits then
// hold a descriptor of nothing, which their release closes). An empty
// object holds nothing. Move-only; released when destroyed.
class InodeLock {
 public:
  InodeLock() = default;
  ~InodeLock() { Release(); }
  InodeLock(InodeLock&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
  InodeLock& operator=(InodeLock&& other) noexcept;
  InodeLock(const InodeLock&) = delete;
  InodeLock& operator=(const InodeLock&) = delete;

  bool Held() const { return descriptor_ >= 0; }
  // Whether the file locked is the one at `path` now (links followed).
  bool IsAt(const std::filesystem::path& path) const;
  // Lets go of the lock; nothing when none is held.
  void Release();

 private:
  friend AdvisoryLockResult TakeInodeLock(const std::filesystem::path&, std::chrono::steady_clock::time_point,
                                          InodeLock&, std::error_code&);
  int descriptor_ = -1;
};

// Takes the InodeLock of the regular file at `path` (links followed),
// waiting for another holder at most until `deadline` (a deadline passed
// already: one try). The file is opened for reading only, and never
// changed. kBusy once the deadline passed; kUnavailable with the system's
// error when the file cannot be opened (std::errc::no_such_file_or_directory
// when nothing is there), is no regular file, or lies on a file system that
// takes no such locks. `lock` holds nothing then.
AdvisoryLockResult TakeInodeLock(const std::filesystem::path& path,
                                 std::chrono::steady_clock::time_point deadline, InodeLock& lock,
                                 std::error_code& error);

}  // namespace bexlon::platform
