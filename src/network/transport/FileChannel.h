// A mock device file: the whole text of the file holds the mock device's JSON
// document.
//
// Every read opens the file anew, so a change written by anyone is seen by
// the next read. A write replaces the file as a whole: the text goes to a
// temporary file in the same directory, which is then renamed over the file,
// so a reader in any thread or process sees either the old or the new
// document, never part of one. The temporary file's name starts with "." and
// ends in ".tmp", so directory watchers looking for ".json" files skip it.
// It is made readable and writable by this user alone (whatever the umask),
// and gets the permissions of the file it replaces only as it takes its
// place, so no one reads the text who may not read the file. Every name
// made beside a file fits in a file name (PathBeside), whatever the file's
// own name.
// When the path is a symbolic link (or a chain of them), the write goes
// through to the file the link names, with the temporary file beside that
// file; the link itself stays a link.
//
// A write gives the new file the owner, group and permissions of the file
// it replaces as far as this user may (platform::GiveOwnerAndModeOf).
//
// A caller that reads the file, changes the text and writes it back orders
// that with other processes' through LockAcrossProcesses: an advisory lock
// on the hidden file ".<name>.lock" beside the file that writes replace,
// made for the lock's holder and removed by it as it lets go (it does not
// end in ".json" either).
//
// Threading: holds no lock itself; reads and writes from several threads
// are safe (concurrent writers each replace the whole file, the last rename
// wins).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "network/transport/Channel.h"
#include "platform/Files.h"

namespace bexlon::network::transport {

class FileChannel : public Channel {
 public:
  // Largest document read; a larger file is refused.
  static constexpr std::size_t kMaxDocumentBytes = 16u * 1024u * 1024u;

  explicit FileChannel(std::filesystem::path path);
  ~FileChannel() override = default;

  // The hidden name ".<name><suffix>" beside `file` (named `name`), for
  // what the kit keeps beside a mock file (its save's temporary names, its
  // lock file, where it waits while it restarts). Where that would be
  // longer than the 255 bytes a file name may take, <name> is shortened to
  // its first 100 bytes (cut before a UTF-8 character that would not fit
  // whole), "~" and the first 16 hex digits of the MD5 digest of the whole
  // name, so that every process makes the same name and the names of two
  // files differ. A name that has that very form (97 to 100 bytes, "~" and
  // 16 lower-case hex digits: 114 to 117 bytes in all), and so may be
  // another file's shortened name, is shortened too, whatever the suffix;
  // every other name that fits is kept as it is. With the longest suffix
  // the kit uses (a save's exchange name, 125 bytes) the shortened name
  // still fits.
  static std::filesystem::path PathBeside(const std::filesystem::path& file, const std::string& suffix);
  // Whether `name` has the shortened form above (and so may be the
  // shortened name of a file whose own name it does not tell).
  static bool IsShortenedName(const std::string& name);

  // Exactly one file channel for `path`.
  static std::vector<std::shared_ptr<Channel>> GetFileChannelList(const std::filesystem::path& path);

  std::size_t GetMaxWriteSize() const override { return 64; }
  std::size_t GetMaxReadSize() const override { return 64; }

  // The whole text of the file. A file that cannot be opened or is larger
  // than kMaxDocumentBytes gives an empty stream in the failed state (the
  // reason is traced); use the checked form to get the reason.
  std::stringstream ReadJson() const;
  // Checked form: true with the text, or false with a readable reason.
  bool ReadJson(std::string& text, std::string& error) const;
  // The same, holding in `file` the very file read (nothing when the read
  // fails), for a later ReplaceJson of the text changed.
  bool ReadJson(std::string& text, platform::HeldFile& file, std::string& error) const;

  // Replaces the file's content with the stream's whole text (a missing file
  // is made). False when the file is read-only, or when the text could not
  // be written, flushed, closed or renamed into place (the file then keeps
  // its old content).
  bool WriteJson(std::stringstream& text);
  // Checked form with a readable reason.
  bool WriteJson(std::stringstream& text, std::string& error);
  // As the checked WriteJson, but only into the very file that `file` holds
  // (read by ReadJson), and only while it may be written: the text takes the
  // file's place in the same step that finds it there
  // (platform::ReplaceExistingFile), with the owner, group and permissions
  // the file has then, and `file` holds the new file afterwards. So a file
  // that someone removes, even while the text is being written, stays
  // removed; a file that someone makes again at the path, or puts there,
  // keeps its content; a file made read-only (or one this user may not
  // write) keeps its content and its permissions. False with kGoneText,
  // kReplacedText or kReadOnlyText then, and no temporary file is left.
  bool ReplaceJson(std::stringstream& text, platform::HeldFile& file, std::string& error);

  // The reasons a write gives for a file that is not there, for another file
  // at its path than the one read, and for a file without write permission.
  static constexpr const char* kGoneText = "the file is gone";
  static constexpr const char* kReplacedText = "another file took its place";
  static constexpr const char* kReadOnlyText = "the file is read-only";

  // Takes the lock that orders whole read-change-replace steps on this file
  // among processes (every user of the file through a FileChannel that takes
  // it), waiting at most until `deadline`. The lock file goes beside the
  // file that writes replace (the one a symbolic link names, so that the
  // link and that file share one lock). It is made only while the file is a
  // regular file, with the file's permissions and group, so that whoever may
  // use the file may take its lock too, and `lock` removes it as it lets go
  // (platform::TakeAdvisoryLock). A caller takes it for a file without a
  // mock file's name (HasAMockFileName) only once it has read a mock
  // document there. kUnavailable with an empty `error` when neither the file
  // (a regular file) nor its lock file is there (nothing to order); with the
  // reason when the lock cannot be had here. Never changes the file.
  platform::AdvisoryLockResult LockAcrossProcesses(std::chrono::steady_clock::time_point deadline,
                                                   platform::AdvisoryLock& lock, std::string& error) const;

  // Whether the file that writes replace (the one a symbolic link names)
  // has a mock file's name, ending in ".json"; true also when the link
  // cannot be followed.
  bool HasAMockFileName() const;

  // Clears what writes of this file left behind when their process ended
  // during the write, beside the file that writes replace (regular files
  // only; a lower-case GUID without braces; <name> the file's name or its
  // shortened form, PathBeside):
  //  - ".<name>.<guid>.tmp", a text being written, is removed;
  //  - ".<name>.<guid>.<text>.<read>.<size>.<written>.tmp", a text
  //    ReplaceJson was about to exchange with the file, is removed while it
  //    is the file numbered <text> (the text itself), or the file numbered
  //    <read> with that size and last-write time and writable (the file the
  //    write read, which the text replaced). Anything else there is what an
  //    exchange took away and could not put back, which may be its user's
  //    file: kept where it is, and named in a trace line.
  // It also removes the lock files ".<other>.json.lock" in that directory
  // whose mock file is gone and that no one holds (a holder killed left
  // them), and those named with a shortened name that no name in the
  // directory shortens to, nor is (a lock named after a file that is there
  // is not one the kit left); each only once it has taken it, so a lock
  // that someone holds stays. For a caller that holds
  // LockAcrossProcesses while every other writer of the file takes it too:
  // a write in flight would lose its temporary file.
  void RemoveLeftoverTemporaries() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  // Replaces only the file that `read` holds, when it is given.
  bool Write(std::stringstream& text, platform::HeldFile* read, std::string& error);

  std::filesystem::path path_;
};

}  // namespace bexlon::network::transport
