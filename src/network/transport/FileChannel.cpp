#include "network/transport/FileChannel.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "Utilities/Md5.h"
#include "Utilities/StringConversion.h"
#include "Utilities/logging/TraceAgent.h"
#include "network/transport/ChannelType.h"
#include "platform/Files.h"
#include "platform/Guid.h"

namespace bexlon::network::transport {

namespace fs = std::filesystem;
using utilities::logging::g_traceAgent;

namespace {

constexpr fs::perms kAnyWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
// Symbolic links followed before a write gives up (the system's own limit).
constexpr int kMaxLinks = 40;

// The file a write replaces: `path` itself, or the file at the end of the
// symbolic links it names (a relative link is read from the link's own
// directory). A dangling link yields the path the link names, which the
// write then creates.
bool ResolveTarget(const fs::path& path, fs::path& target, std::string& error) {
  fs::path current = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(current, ec);
    if (!fs::is_symlink(status)) {
      target = current;
      return true;
    }
    const fs::path next = fs::read_symlink(current, ec);
    if (ec) {
      error = "cannot read the symbolic link " + current.string() + ": " + ec.message();
      return false;
    }
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  error = "too many levels of symbolic links";
  return false;
}

// The longest file name that Linux file systems take (NAME_MAX).
constexpr std::size_t kMaxNameBytes = 255;
// What a shortened name keeps of the file's own name (up to kMaxCutBack
// bytes fewer, so as not to cut a UTF-8 character), and the hex digits of
// the digest of that whole name that follow it after a "~".
constexpr std::size_t kKeptNameBytes = 100;
constexpr std::size_t kMaxCutBack = 3;
constexpr std::size_t kDigestDigits = 16;
constexpr const char* kLockSuffix = ".lock";

// The name's first kKeptNameBytes bytes (cut before a UTF-8 character that
// would not fit whole), "~" and the first kDigestDigits hex digits of the
// MD5 digest of the whole name: the same in every process, at most 117
// bytes, and different for two names that differ anywhere.
std::string ShortenedName(const std::string& name) {
  std::size_t kept = std::min(name.size(), kKeptNameBytes);
  for (std::size_t back = 0; back < kMaxCutBack && kept > 0 && kept < name.size() &&
                             (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80;
       ++back) {
    --kept;
  }
  std::uint8_t digest[utilities::kMd5DigestSize] = {};
  utilities::Md5(reinterpret_cast<const std::uint8_t*>(name.data()), static_cast<std::int32_t>(name.size()),
                 digest);
  return name.substr(0, kept) + "~" + utilities::Md5ToHex(digest).substr(0, kDigestDigits);
}

// Whether `name` has the form that ShortenedName gives every name longer
// than kKeptNameBytes: the first 97 to 100 bytes of a name, "~" and
// kDigestDigits lower-case hex digits. Another file's shortened name may be
// that very name.
bool MayBeAShortenedName(const std::string& name) {
  constexpr std::size_t kLongest = kKeptNameBytes + 1 + kDigestDigits;
  if (name.size() < kLongest - kMaxCutBack || name.size() > kLongest ||
      name[name.size() - kDigestDigits - 1] != '~') {
    return false;
  }
  return std::all_of(name.end() - static_cast<std::ptrdiff_t>(kDigestDigits), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether the names made beside a file named `name`, with a suffix of
// `suffixBytes`, take its shortened form: where its own would not fit in a
// file name, and where its own may be another file's shortened name (the
// two would share their lock, restart and save names). Every other name
// keeps its own.
bool TakesTheShortenedName(const std::string& name, std::size_t suffixBytes) {
  return 1 + name.size() + suffixBytes > kMaxNameBytes || MayBeAShortenedName(name);
}

// The lock file of LockAcrossProcesses.
fs::path LockPathFor(const fs::path& target) { return FileChannel::PathBeside(target, kLockSuffix); }

// A GUID's text as TemporaryPathFor writes it: platform::GuidToString's,
// without its braces.
bool IsGuidText(const std::string& text) {
  const std::string braced = "{" + text + "}";
  platform::Guid guid;
  return platform::ParseGuidString(braced, guid) == platform::hr::kOk &&
         platform::GuidToString(guid) == braced;
}

// A new GUID's text without its braces: what keeps the temporary files of
// concurrent writers apart.
std::string UniqueText() {
  platform::Guid guid;
  platform::CreateGuid(guid);
  const std::string braced = platform::GuidToString(guid);
  return braced.substr(1, braced.size() - 2);
}

// The name a save's text is written under: ".<name>.<guid>.tmp".
fs::path TemporaryPathFor(const fs::path& target, const std::string& unique) {
  return FileChannel::PathBeside(target, "." + unique + ".tmp");
}

// The name a save's text takes before it is exchanged with the file:
// ".<name>.<guid>.<text>.<held>.<size>.<written>.tmp", `text` the text's
// own file number and the rest the version of the file the save read and
// means to replace (its number, size and last-write time). The exchange
// leaves the file it took away under that name, so the name tells whether
// that is still the text, the file the save read as it read it (which the
// text took the place of), or any other file.
fs::path ExchangePathFor(const fs::path& target, const std::string& unique, std::uint64_t text,
                         const platform::FileVersion& held) {
  return FileChannel::PathBeside(target, "." + unique + "." + std::to_string(text) + "." +
                                             std::to_string(held.number) + "." + std::to_string(held.size) +
                                             "." + std::to_string(static_cast<std::uint64_t>(held.written)) +
                                             ".tmp");
}

// Nothing stands at `path` (a link there not followed); false also when
// that cannot be told.
bool IsMissing(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// Whether `text` is a number as ExchangePathFor writes it.
bool ParseNumber(const std::string& text, std::uint64_t& number) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  return true;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The file whose lock file a lock file's name is (".<name>.lock" beside
// it), for a mock file's name (ending in ".json"); empty for any other.
fs::path GuardedByLockFile(const fs::path& lock) {
  const std::string name = lock.filename().string();
  const std::string suffix = std::string(".json") + kLockSuffix;
  if (name.size() <= 1 + suffix.size() || name[0] != '.' || !EndsWith(name, suffix)) return {};
  return lock.parent_path() / name.substr(1, name.size() - 1 - std::strlen(kLockSuffix));
}

// The shortened name in the name of a lock file of a shortened name
// (".<shortened>.lock"); empty for any other name.
std::string ShortenedLockStem(const std::string& name) {
  if (name.size() <= 1 + std::strlen(kLockSuffix) || name[0] != '.' || !EndsWith(name, kLockSuffix)) {
    return {};
  }
  std::string stem = name.substr(1, name.size() - 1 - std::strlen(kLockSuffix));
  return MayBeAShortenedName(stem) ? stem : std::string();
}

// Takes the lock file `lock` of a file that is gone (never waiting for it:
// someone holding it is no killed holder) and so removes it.
void RemoveAbandonedLock(const fs::path& lock, const fs::path& guarded) {
  platform::AdvisoryLock abandoned;
  std::error_code ignored;
  if (platform::TakeAdvisoryLock(lock, guarded, std::chrono::steady_clock::now(), abandoned, ignored) ==
      platform::AdvisoryLockResult::kHeld) {
    abandoned.Release();
  }
}

// Whether `name` is the name of a save's text or of what an exchange took
// away, ".<file>.<guid>.tmp" or ".<file>.<guid><numbers>.tmp", for
// `prefix` ".<file>.": `rest` gets "<numbers>" (empty for the first).
bool SaveNameRest(const std::string& name, const std::string& prefix, std::string& rest) {
  constexpr std::size_t kGuidSize = 36;
  const std::string suffix = ".tmp";
  if (name.size() < prefix.size() + kGuidSize + suffix.size() ||
      name.compare(0, prefix.size(), prefix) != 0 || !EndsWith(name, suffix) ||
      !IsGuidText(name.substr(prefix.size(), kGuidSize))) {
    return false;
  }
  rest = name.substr(prefix.size() + kGuidSize, name.size() - prefix.size() - kGuidSize - suffix.size());
  return true;
}

// Whether `text` is ".<a>.<b>.<c>.<d>", four numbers as ExchangePathFor
// writes them.
bool ParseExchangeNumbers(const std::string& text, std::uint64_t (&numbers)[4]) {
  std::size_t at = 0;
  for (std::uint64_t& number : numbers) {
    if (at >= text.size() || text[at] != '.') return false;
    const std::size_t end = std::min(text.find('.', at + 1), text.size());
    if (!ParseNumber(text.substr(at + 1, end - at - 1), number)) return false;
    at = end;
  }
  return at == text.size();
}

void TraceFailure(const char* what, const fs::path& path, const std::string& error) {
  try {
    g_traceAgent.Trace(utilities::logging::kTraceError, utilities::logging::kTraceComponentBase, nullptr,
                       "FileChannel %s %s: %s", what, path.string(), error);
  } catch (...) {
    // Tracing never turns a reported failure into an exception.
  }
}

void TraceKept(const fs::path& path) {
  try {
    g_traceAgent.Trace(utilities::logging::kTraceWarning, utilities::logging::kTraceComponentBase, nullptr,
                       "FileChannel keeps %s: not a save's text but what a save took away and could "
                       "not put back",
                       path.string());
  } catch (...) {
    // Tracing changes nothing.
  }
}

}  // namespace

fs::path FileChannel::PathBeside(const fs::path& file, const std::string& suffix) {
  const std::string name = file.filename().string();
  if (!TakesTheShortenedName(name, suffix.size())) return file.parent_path() / ("." + name + suffix);
  return file.parent_path() / ("." + ShortenedName(name) + suffix);
}

bool FileChannel::IsShortenedName(const std::string& name) { return MayBeAShortenedName(name); }

FileChannel::FileChannel(fs::path path) : path_(std::move(path)) {
  // As the file's connection names it: the path's bytes read as UTF-8, a
  // byte of a name that is not UTF-8 kept apart (path::wstring would go by
  // the locale, and throws for any name beyond ASCII in the C locale).
  name_ = utilities::PathToWide(path_.string());
  type_ = static_cast<std::int32_t>(ChannelType::File);
}

std::vector<std::shared_ptr<Channel>> FileChannel::GetFileChannelList(const fs::path& path) {
  return {std::make_shared<FileChannel>(path)};
}

bool FileChannel::ReadJson(std::string& text, std::string& error) const {
  platform::HeldFile file;
  return ReadJson(text, file, error);
}

bool FileChannel::ReadJson(std::string& text, platform::HeldFile& file, std::string& error) const {
  text.clear();
  std::error_code ec;
  if (!file.Open(path_, ec)) {
    error = "cannot open the file";
    return false;
  }
  // Held only once the whole text is read.
  platform::HeldFile reading = std::move(file);
  std::uint64_t size = 0;
  const bool sized = reading.Size(size);
  if (sized && size > kMaxDocumentBytes) {
    error = "the file holds " + std::to_string(size) + " bytes, more than the limit of " +
            std::to_string(kMaxDocumentBytes);
    return false;
  }
  // Read at most one byte beyond the limit: the size may have changed, and
  // some files report no size at all.
  std::string content;
  // Room for the whole file at once when its size is known, so that reading
  // it takes its size and not the slack of a growing text.
  if (sized) content.reserve(static_cast<std::size_t>(size) + 1);
  char buffer[64 * 1024];
  for (;;) {
    const std::ptrdiff_t got = reading.Read(buffer, sizeof(buffer), ec);
    if (got < 0) {
      error = "reading the file failed";
      return false;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > kMaxDocumentBytes) {
      error = "the file is larger than the limit of " + std::to_string(kMaxDocumentBytes) + " bytes";
      return false;
    }
  }
  text = std::move(content);
  file = std::move(reading);
  return true;
}

std::stringstream FileChannel::ReadJson() const {
  std::string text;
  std::string error;
  if (!ReadJson(text, error)) {
    TraceFailure("cannot read", path_, error);
    std::stringstream empty;
    empty.setstate(std::ios::failbit);
    return empty;
  }
  return std::stringstream(std::move(text));
}

bool FileChannel::WriteJson(std::stringstream& text) {
  std::string error;
  if (WriteJson(text, error)) return true;
  TraceFailure("cannot write", path_, error);
  return false;
}

bool FileChannel::WriteJson(std::stringstream& text, std::string& error) {
  return Write(text, nullptr, error);
}

bool FileChannel::ReplaceJson(std::stringstream& text, platform::HeldFile& file, std::string& error) {
  return Write(text, &file, error);
}

bool FileChannel::Write(std::stringstream& text, platform::HeldFile* read, std::string& error) {
  const bool onlyExisting = read != nullptr;
  // Through a symbolic link, the file it names is replaced and the link
  // stays: the temporary file goes beside that file, so that the rename
  // stays within one file system and replaces it atomically.
  fs::path target;
  if (!ResolveTarget(path_, target, error)) return false;
  std::error_code ec;
  const fs::file_status existing = fs::status(target, ec);
  const bool exists = !ec && fs::exists(existing);
  if (exists) {
    if (!fs::is_regular_file(existing)) {
      error = "not a regular file";
      return false;
    }
    if ((existing.permissions() & kAnyWrite) == fs::perms::none) {
      error = kReadOnlyText;
      return false;
    }
  } else if (onlyExisting) {
    // Gone only when nothing is there; a path that cannot be looked at says
    // why.
    error = !ec || ec == std::errc::no_such_file_or_directory ? std::string(kGoneText)
                                                              : "cannot look at the file: " + ec.message();
    return false;
  }

  // Readable by this user alone until it takes the file's place: the text
  // may hold what only those who may read the file should see. A file made
  // where none was gets the permissions of any new file.
  const std::string unique = UniqueText();
  const fs::path temporary = TemporaryPathFor(target, unique);
  const std::string content = text.str();
  platform::FileVersion written;
  if (!platform::WriteNewFile(temporary, content.data(), content.size(),
                              exists ? platform::kOwnerOnly : platform::kAnyNewFile, written, ec)) {
    error = "cannot write the text to a temporary file beside it: " + ec.message();
    return false;
  }
  fs::path replacement = temporary;
  if (read != nullptr) {
    // Under a name that tells the text and the file read from anything
    // else the exchange may take away, should this process end before it
    // has removed that or put it back (RemoveLeftoverTemporaries).
    platform::FileVersion held;
    (void)read->VersionRead(held);
    replacement = ExchangePathFor(target, unique, written.number, held);
    fs::rename(temporary, replacement, ec);
    if (ec) {
      error = "cannot rename the temporary file: " + ec.message();
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
    // The file may have been removed, made again or made read-only since it
    // was looked at: the exchange finds that out in the same step in which
    // it replaces the file, and gives the text the owner, group and
    // permissions it has then.
    switch (platform::ReplaceExistingFile(replacement, target, *read, ec)) {
      case platform::ReplaceResult::kReplaced:
        return true;
      case platform::ReplaceResult::kGone:
        error = kGoneText;
        break;
      case platform::ReplaceResult::kAnotherFile:
        error = kReplacedText;
        break;
      case platform::ReplaceResult::kReadOnly:
        error = kReadOnlyText;
        break;
      case platform::ReplaceResult::kNotAFile:
      case platform::ReplaceResult::kFailed:
        error = "cannot replace the file: " + ec.message();
        break;
    }
  } else {
    if (exists) (void)platform::GiveOwnerAndModeOf(temporary, target, ec);
    fs::rename(temporary, target, ec);
    if (!ec) return true;
    error = "cannot replace the file: " + ec.message();
  }
  // Only the text written: should an exchange that found something else
  // fail to undo itself, what it took away stays under that name.
  platform::FileVersion there;
  std::error_code ignored;
  if (platform::FileVersionAt(replacement, there, ignored) && there.number == written.number) {
    fs::remove(replacement, ignored);
  }
  return false;
}

platform::AdvisoryLockResult FileChannel::LockAcrossProcesses(std::chrono::steady_clock::time_point deadline,
                                                              platform::AdvisoryLock& lock,
                                                              std::string& error) const {
  lock.Release();
  error.clear();
  fs::path target;
  if (!ResolveTarget(path_, target, error)) return platform::AdvisoryLockResult::kUnavailable;
  // Beside the file the link names, so that the link and that file share
  // one lock.
  const fs::path lockPath = LockPathFor(target);
  std::error_code ec;
  const platform::AdvisoryLockResult result =
      platform::TakeAdvisoryLock(lockPath, target, deadline, lock, ec);
  // Nothing to order where no file could be replaced: no mock file, or
  // something else in its place.
  if (result == platform::AdvisoryLockResult::kUnavailable &&
      (ec == std::errc::no_such_file_or_directory || ec == std::errc::is_a_directory ||
       ec == std::errc::invalid_argument) &&
      IsMissing(lockPath)) {
    return result;
  }
  if (result != platform::AdvisoryLockResult::kHeld) {
    error = "the lock " + lockPath.string() + ": " + ec.message();
  }
  return result;
}

bool FileChannel::HasAMockFileName() const {
  fs::path target;
  std::string error;
  return !ResolveTarget(path_, target, error) || target.extension() == ".json";
}

void FileChannel::RemoveLeftoverTemporaries() const {
  fs::path target;
  std::string error;
  if (!ResolveTarget(path_, target, error)) return;
  // A save's names start with the file's name, or with its shortened form
  // where they would be too long (PathBeside). A name that may be another
  // file's shortened name always takes its own shortened form: names that
  // start with it are that other file's.
  const std::string name = target.filename().string();
  const std::string shortened = "." + ShortenedName(name) + ".";
  const std::vector<std::string> prefixes = MayBeAShortenedName(name)
                                                ? std::vector<std::string>{shortened}
                                                : std::vector<std::string>{"." + name + ".", shortened};
  const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The shortened forms of the names in the directory whose lock files are
  // named so, and the lock files of shortened names found.
  std::set<std::string> shortenedThere;
  std::vector<std::pair<fs::path, std::string>> shortenedLocks;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string entry = path.filename().string();
    if (TakesTheShortenedName(entry, std::strlen(kLockSuffix))) shortenedThere.insert(ShortenedName(entry));
    std::error_code ignored;
    if (!fs::is_regular_file(it->symlink_status(ignored))) continue;
    if (const std::string stem = ShortenedLockStem(entry); !stem.empty()) {
      shortenedLocks.emplace_back(path, stem);
      continue;
    }
    // A lock file whose mock file is gone: its holder was killed.
    if (const fs::path guarded = GuardedByLockFile(path); !guarded.empty()) {
      if (IsMissing(guarded)) RemoveAbandonedLock(path, guarded);
      continue;
    }
    std::string rest;
    if (!std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return SaveNameRest(entry, prefix, rest); })) {
      continue;
    }
    // ".<name>.<guid>.tmp": a text written, never exchanged.
    if (rest.empty()) {
      fs::remove(path, ignored);
      continue;
    }
    // ".<name>.<guid>.<text>.<held>.<size>.<written>.tmp": the text, which
    // never took the file's place; or the file the save read, as it read it
    // and still writable, whose place the text took. Anything else is what
    // an exchange took away and could not put back, which may be its
    // user's own file: kept, and named in a trace line.
    std::uint64_t numbers[4] = {};
    platform::FileVersion there;
    if (!ParseExchangeNumbers(rest, numbers) || !platform::FileVersionAt(path, there, ignored)) continue;
    const bool text = there.number == numbers[0];
    const bool read = there.number == numbers[1] && there.size == numbers[2] &&
                      static_cast<std::uint64_t>(there.written) == numbers[3] && there.writable;
    if (text || read) {
      fs::remove(path, ignored);
    } else {
      TraceKept(path);
    }
  }
  if (ec) return;
  // A shortened lock name tells only a digest of its file's name: its file
  // is gone when no name in the directory has that shortened form, nor is
  // that form itself (a lock named after a file that is there is not one
  // the kit left: the kit names that file's lock after its shortened form).
  for (const auto& [lock, stem] : shortenedLocks) {
    if (shortenedThere.count(stem) == 0 && IsMissing(directory / stem)) {
      RemoveAbandonedLock(lock, directory / stem);
    }
  }
}

}  // namespace bexlon::network::transport
