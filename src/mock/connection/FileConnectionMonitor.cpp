#include "mock/connection/FileConnectionMonitor.h"

#include <algorithm>
#include <functional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "Utilities/EchoText.h"
#include "Utilities/StringConversion.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/logging/TraceAgent.h"
#include "mock/MockProduct.h"
#include "mock/channel/MockFileText.h"
#include "mock/connection/MockConnectionFacades.h"
#include "mock/detail/DocumentChecks.h"
#include "network/transport/FileChannel.h"
#include "platform/Paths.h"
#include "records/device/ProductType.h"

namespace bexlon::network::physical {

namespace fs = std::filesystem;
using platform::LeadsToItself;
using platform::PathHops;
using platform::RealPath;

namespace {

constexpr const char* kGenericUvc = "generic-uvc";
// Distinct problems remembered so that the 100 ms walk traces each once.
constexpr std::size_t kMaxTracedProblems = 1024;

void Trace(const std::string& message) {
  utilities::logging::TraceText(utilities::logging::kTraceWarning, message);
}

bool IsMockFileName(const fs::path& path) { return path.extension() == ".json"; }

// `path` without a trailing separator ("/a/b/" is "/a/b"; "/" stays).
fs::path WithoutTrailingSeparator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Whether the absolute path `path`, spelled without a trailing separator,
// names a mock file, and so stands for the directory that holds it: its
// name has the mock files' extension (".json") and it is no existing
// directory.
bool NamesMockFile(const fs::path& path) {
  if (!path.has_filename() || !IsMockFileName(path)) return false;
  std::error_code ec;
  return !fs::is_directory(fs::status(path, ec));
}

// Whether `path` lies below `directory`, both lexically normal (a trailing
// separator of the directory's ignored). Nothing lies below an empty path.
bool IsBelow(const fs::path& path, const fs::path& directory) {
  if (directory.empty()) return false;
  auto inside = path.begin();
  for (auto part = directory.begin(); part != directory.end(); ++part, ++inside) {
    if (part->empty() && std::next(part) == directory.end()) break;
    if (inside == path.end() || *inside != *part) return false;
  }
  return inside != path.end();
}

// A vendor or product id of a generic UVC mock: decimal text read like
// std::stoi (leading blanks, a sign, digits up to the first other
// character), or an integer taken as a 32-bit value; 0 when absent or of
// another kind. False for text without a leading number or out of range.
bool ReadUsbId(const nlohmann::json& document, const char* key, std::uint32_t& id) {
  id = 0;
  if (!document.is_object()) return true;
  const auto state = document.find("state");
  if (state == document.end() || !state->is_object()) return true;
  const auto value = state->find(key);
  if (value == state->end()) return true;
  if (value->is_string()) {
    std::int32_t parsed = 0;
    if (!mock::detail::ParseLeadingInt32(value->get_ref<const std::string&>(), parsed)) return false;
    id = static_cast<std::uint32_t>(parsed);
  } else if (value->is_number_integer()) {
    id = value->is_number_unsigned() ? static_cast<std::uint32_t>(value->get<std::uint64_t>())
                                     : static_cast<std::uint32_t>(value->get<std::int64_t>());
  }
  return true;
}

// The type text of a mock document: its "type" when it is an object holding
// one; "" otherwise. False when "type" is present but not text.
// A path for one printed line: its backslashes doubled, then echoed as any
// outside text is, so that a file name can neither end the line nor pass
// for an escape.
std::string EchoPath(const std::string& path) {
  std::string doubled;
  doubled.reserve(path.size());
  for (const char c : path) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  return utilities::EchoText(doubled);
}

bool ReadType(const nlohmann::json& document, std::string& type) {
  type.clear();
  if (!document.is_object()) return true;
  const auto it = document.find("type");
  if (it == document.end()) return true;
  if (!it->is_string()) return false;
  type = it->get<std::string>();
  return true;
}

// What a JSON value is, for a line that tells why a document was skipped.
const char* KindText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::boolean:
      return "a Boolean";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "a number";
  }
}

}  // namespace

// ------------------------------------------------------------------ connection

FileConnection::FileConnection(std::wstring path, bool describesNoDevice)
    : path_(std::move(path)), describesNoDevice_(describesNoDevice) {
  name_ = path_;
  type_ = static_cast<std::int32_t>(ConnectionType::File);
  RefreshChannels();
}

fs::path FileConnection::FilePath() const { return fs::path(utilities::PathFromWide(path_)); }

std::vector<std::shared_ptr<transport::Channel>> FileConnection::GetChannels() {
  return transport::FileChannel::GetFileChannelList(FilePath());
}

std::stringstream FileConnection::OpenStream() const {
  std::string text;
  std::string error;
  if (!mock::ReadMockFileText(FilePath(), text, error)) {
    Trace("Mock file " + FilePath().string() + " cannot be read: " + error);
    std::stringstream empty;
    empty.setstate(std::ios::failbit);
    return empty;
  }
  return std::stringstream(std::move(text));
}

// ------------------------------------------------------------------ monitor

FileConnectionMonitor::FileConnectionMonitor(std::vector<ProductFilter> filters,
                                             std::vector<std::wstring> directories, int setting,
                                             Timing timing)
    : ConnectionMonitor(ConnectionType::File, timing.debounce),
      filters_(filters),
      setting_(setting),
      timing_(timing) {
  std::lock_guard<std::mutex> lock(monitorMutex_);
  for (const std::wstring& wide : directories) {
    const fs::path directory = AbsoluteDirectory(wide);
    // The caller's own directory must be readable; its entries are outside
    // input and are skipped one by one when they cannot be read.
    fs::recursive_directory_iterator probe(directory);
    (void)probe;
    const fs::path real = RealPath(directory);
    Watch(directory, directory, real);
    TakeIn(ListDirectory(real), false);
  }
}

FileConnectionMonitor::~FileConnectionMonitor() {
  Listening().wait_for(timing_.startWait);
  {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    stop_ = true;
  }
  // A refresh that is running finishes (it finds the stop flag and lists
  // nothing further); the monitor mutex is not held meanwhile, so it can.
  for (int i = 0; i < 5 && !WaitUntilIdleForTesting(std::chrono::milliseconds(0)); ++i) {
    std::this_thread::sleep_for(timing_.idleStep);
  }
  // The monitor thread and the job queue end before the members go.
  Shutdown();
}

fs::path FileConnectionMonitor::AbsoluteDirectory(const std::wstring& path) {
  const fs::path spelled(utilities::ToUtf8(path));
  if (spelled.empty()) return spelled;
  // Absolute now, so that a later change of the current directory does not
  // move it; lexically normal ("a//b/./c" is "a/b/c") and without a trailing
  // separator, so that one file found through two spellings of its
  // directory is remembered, and reported, once.
  std::error_code ec;
  const fs::path absolute = fs::absolute(spelled, ec);
  return WithoutTrailingSeparator((ec ? spelled : absolute).lexically_normal());
}

bool FileConnectionMonitor::StandsForItsParent(const std::wstring& path, const fs::path& absolute) {
  // A path written with a trailing separator is a directory.
  if (!fs::path(utilities::ToUtf8(path)).lexically_normal().has_filename()) return false;
  return NamesMockFile(absolute);
}

fs::path FileConnectionMonitor::NormaliseDirectory(const std::wstring& path) {
  // A mock file's path stands for the directory that holds it. Any other
  // path is the directory itself, whether or not it exists yet: a directory
  // whose name has a dot in it ("app-mocks.d", a name mkdtemp made) is never
  // its parent with every ".json" file of the parent's tree.
  const fs::path directory = AbsoluteDirectory(path);
  return StandsForItsParent(path, directory) ? directory.parent_path() : directory;
}

std::vector<FileConnectionMonitor::Watched>::iterator FileConnectionMonitor::FindAdded(
    const fs::path& directory, const fs::path& spelled) {
  return std::find_if(directories_.begin(), directories_.end(), [&](const Watched& w) {
    return w.path == directory || w.spellings.count(spelled) != 0;
  });
}

void FileConnectionMonitor::Watch(const fs::path& directory, const fs::path& spelled,
                                  const fs::path& walked) {
  auto watched = FindAdded(directory, spelled);
  if (watched == directories_.end()) {
    // Another spelling of a directory watched already is found by Decide,
    // once this one is a directory too: only then is its real path known.
    const fs::path ledTo = walked.empty() ? RealPath(directory) : walked;
    watched = directories_.insert(directories_.end(), Watched{directory, ledTo, {}, {}});
  }
  watched->spellings.insert(spelled);
  if (!watched->Decided() && !walked.empty()) {
    (void)Decide(static_cast<std::size_t>(watched - directories_.begin()), walked);
  }
}

void FileConnectionMonitor::DecideFound() {
  for (std::size_t i = 0; i < directories_.size();) {
    const Watched& watched = directories_[i];
    std::error_code ec;
    if (watched.Decided() || !fs::is_directory(fs::status(watched.path, ec))) {
      ++i;
    } else if (Decide(i, RealPath(watched.path))) {
      ++i;
    }
  }
}

bool FileConnectionMonitor::Decide(std::size_t index, const fs::path& real) {
  for (std::size_t i = 0; i < directories_.size(); ++i) {
    Watched& same = directories_[i];
    if (i == index || !same.Decided() || same.real != real) continue;
    const Watched& merged = directories_[index];
    same.spellings.insert(merged.spellings.begin(), merged.spellings.end());
    same.spellings.insert(merged.path);
    directories_.erase(directories_.begin() + static_cast<std::ptrdiff_t>(index));
    return false;
  }
  directories_[index].real = real;
  return true;
}

std::vector<FileConnectionMonitor::Watched>::iterator FileConnectionMonitor::FindWatched(
    const std::wstring& path) {
  DecideFound();
  // The directory the path itself spells, then the one that holds the mock
  // file it names now; or the one an add of the same spelling took it for,
  // whatever stands there now. Only then one that leads there: an add of a
  // directory's own path is found by it before an add of a link that led
  // there (one not made yet when the link was added).
  const fs::path spelled = AbsoluteDirectory(path);
  std::vector<fs::path> directories{spelled};
  if (StandsForItsParent(path, spelled)) directories.push_back(spelled.parent_path());
  const auto find = [this](const std::function<bool(const Watched&)>& same) {
    return std::find_if(directories_.begin(), directories_.end(), same);
  };
  for (const fs::path& directory : directories) {
    const auto same = find([&](const Watched& w) { return w.path == directory; });
    if (same != directories_.end()) return same;
  }
  const auto added = find([&](const Watched& w) { return w.spellings.count(spelled) != 0; });
  if (added != directories_.end()) return added;
  for (const fs::path& directory : directories) {
    const auto same = find([&](const Watched& w) { return w.LeadsTo() == directory; });
    if (same != directories_.end()) return same;
  }
  // A path that leads to it, or through it: through a link, or to the
  // directory a link named. The watched one's real path is the one it was
  // decided as, so that one gone since, or one a link stands in the way of
  // now, is still found.
  for (const fs::path& directory : directories) {
    for (const fs::path& hop : PathHops(directory)) {
      const auto same = std::find_if(directories_.begin(), directories_.end(),
                                     [&](const Watched& w) { return w.LeadsTo() == hop || w.path == hop; });
      if (same != directories_.end()) return same;
    }
  }
  return directories_.end();
}

void FileConnectionMonitor::TraceOnce(const std::string& key, const std::string& message) {
  if (traced_.size() >= kMaxTracedProblems) traced_.clear();
  if (traced_.insert(key + "\n" + message).second) Trace(message);
}

FileConnectionMonitor::Listing FileConnectionMonitor::ListDirectory(const fs::path& directory) {
  Listing listing;
  std::error_code ec;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      listing.problems.emplace_back(
          directory.string(), "Mock directory " + directory.string() + " cannot be walked: " + ec.message());
    }
    return listing;
  }
  // Each copy is put back once per walk at most: another program that sets
  // a file aside again at once, and again, never keeps the walk going.
  std::set<fs::path> putBack;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    fs::path file;
    if (putBack.count(path) == 0 && PutBackLeftRestart(path, file, listing)) {
      putBack.insert(path);
      // Taken in by this walk, whether or not the listing comes to its name.
      ListFile(file, listing);
    }
    if (IsMockFileName(path)) ListFile(path, listing);
  }
  if (ec) {
    listing.problems.emplace_back(directory.string(),
                                  "Mock directory " + directory.string() + " walk ended: " + ec.message());
  }
  return listing;
}

void FileConnectionMonitor::ListFile(const fs::path& path, Listing& listing) {
  const std::string narrow = path.string();
  if (listing.files.count(narrow) != 0) return;
  std::error_code timeError;
  const fs::file_time_type written = fs::last_write_time(path, timeError);
  if (timeError) {
    listing.problems.emplace_back(narrow, "Mock file " + narrow + " skipped: " + timeError.message());
    return;
  }
  listing.files.emplace(narrow, written);
}

bool FileConnectionMonitor::TakeIn(const Listing& listing, bool parse) {
  for (const auto& problem : listing.problems) TraceOnce(problem.first, problem.second);
  bool added = false;
  for (const auto& [narrow, written] : listing.files) {
    if (remembered_.count(narrow) != 0) continue;
    if (parse) {
      // Kept as read (also when unusable), so that the enumeration that
      // follows reads it no more.
      if (!Examine(narrow, false).error.empty()) continue;
    }
    remembered_.emplace(narrow, written);
    added = true;
  }
  return added;
}

bool FileConnectionMonitor::PutBackLeftRestart(const fs::path& path, fs::path& file, Listing& listing) {
  static constexpr char kSuffix[] = ".rebooting";
  static constexpr char kRecordSuffix[] = ".rebooting.name";
  const std::string name = path.filename().string();
  const auto endsWith = [&name](const char* end, std::size_t size) {
    return name.size() > size && name[0] == '.' && name.compare(name.size() - size, size, end) == 0;
  };
  if (endsWith(kRecordSuffix, sizeof kRecordSuffix - 1)) {
    (void)protocol::channel::File::RemoveDeadRestartRecord(path);
    return false;
  }
  if (!endsWith(kSuffix, sizeof kSuffix - 1)) return false;
  std::string error;
  const protocol::channel::LeftRestart found = protocol::channel::File::PutBackLeftRestart(path, file, error);
  const std::string narrow = file.string();
  switch (found) {
    case protocol::channel::LeftRestart::kPutBack:
      Trace("Mock file " + narrow + " put back from " + path.string() + ": its restart never ended");
      return true;
    case protocol::channel::LeftRestart::kNameTaken:
      listing.problems.emplace_back(
          path.string(), "Mock file " + narrow + " stands beside a restart's copy kept at " + path.string());
      return false;
    case protocol::channel::LeftRestart::kNameNotTold:
    case protocol::channel::LeftRestart::kCannotTell:
      listing.problems.emplace_back(path.string(),
                                    "Restart copy " + path.string() + " is left as it is: " + error);
      return false;
    default:
      return false;
  }
}

bool FileConnectionMonitor::Cycle() {
  bool changed = false;
  // The real paths of the decided directories; the paths of the others,
  // which are no directories yet.
  std::vector<std::pair<fs::path, bool>> directories;
  {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    changed = CheckRemembered();
    DecideFound();
    for (const Watched& watched : directories_) {
      directories.emplace_back(watched.Decided() ? watched.real : watched.path, watched.Decided());
    }
  }
  // Each directory walked without the monitor lock, and taken in under it
  // while it is still watched.
  for (const auto& [directory, decided] : directories) {
    std::error_code ec;
    const fs::file_status status = fs::status(directory, ec);
    if (status.type() == fs::file_type::not_found) continue;
    Listing listing;
    if (decided && !LeadsToItself(directory)) {
      // A link stands in its way now (a loop of links too): what it leads to
      // is not this directory.
      listing.problems.emplace_back(
          directory.string(),
          "Mock directory " + directory.string() + " is not walked: a symbolic link leads elsewhere");
    } else if (ec) {
      listing.problems.emplace_back(directory.string(), "Mock directory " + directory.string() +
                                                            " cannot be examined: " + ec.message());
    } else if (!decided) {
      // One made a directory since it was looked at above is decided, and
      // walked, by the next walk.
      if (!fs::is_directory(status)) {
        listing.problems.emplace_back(directory.string(),
                                      "Mock directory " + directory.string() + " is no directory");
      }
    } else {
      listing = ListDirectory(directory);
    }
    std::lock_guard<std::mutex> lock(monitorMutex_);
    const auto watched = std::find_if(
        directories_.begin(), directories_.end(), [&dir = directory, isDecided = decided](const Watched& w) {
          return w.Decided() == isDecided && (isDecided ? w.real : w.path) == dir;
        });
    if (watched == directories_.end()) continue;
    if (TakeIn(listing, false)) changed = true;
  }
  return changed;
}

bool FileConnectionMonitor::CheckRemembered() {
  bool changed = false;
  // Whether each directory of a remembered file still leads to itself.
  std::map<fs::path, bool> reached;
  for (auto it = remembered_.begin(); it != remembered_.end();) {
    std::error_code ec;
    const fs::file_status status = fs::status(it->first, ec);
    bool gone = status.type() == fs::file_type::not_found;
    if (!gone) {
      // A file whose directory a link stands in the way of now (the watched
      // directory, or one below it, replaced by a link) is not the file that
      // was listed: it is gone, and the file the link leads to is not read.
      // So is one that cannot be looked at through such a link (a loop).
      const fs::path directory = fs::path(it->first).parent_path();
      auto known = reached.find(directory);
      if (known == reached.end()) known = reached.emplace(directory, LeadsToItself(directory)).first;
      gone = !known->second;
    }
    if (gone) {
      mock::ForgetMockDocument(it->first);
      examined_.erase(it->first);
      it = remembered_.erase(it);
      changed = true;
      continue;
    }
    if (ec) {
      // Not gone, only not readable now: kept, looked at again next cycle.
      TraceOnce(it->first, "Mock file " + it->first + " cannot be examined: " + ec.message());
    } else if (auto read = examined_.find(it->first); read == examined_.end()) {
      // Not read yet: there is no reading to look at.
    } else if (Examined& file = read->second; file.refreshDue) {
      // Read outside a refresh, a new version replaced a skipped one or one
      // that describes no device: the refresh that lists it is asked for.
      file.refreshDue = false;
      changed = true;
    } else if ((!file.error.empty() || !file.noDevice.empty()) && !file.refreshAsked) {
      // A file skipped as unusable, or one that describes no device, is
      // enumerated again once it is rewritten, or once a reading too close to
      // its last write may have missed its last version; one refresh is asked
      // for each.
      std::error_code sizeError;
      const FileVersion now = FileVersion::Of(it->first, ec, sizeError);
      const bool rewritten = !ec && now != file.version;
      const bool unsettled = !ec && !file.settled && Settled(now.written);
      if (rewritten || unsettled) {
        file.refreshAsked = true;
        changed = true;
      }
    }
    ++it;
  }
  return changed;
}

void FileConnectionMonitor::Run() {
  SignalListening();
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(monitorMutex_);
      if (stop_) return;
    }
    bool changed = false;
    try {
      changed = Cycle();
    } catch (const std::exception& e) {
      Trace(std::string("Mock directory walk failed: ") + e.what());
    }
    // The refresh runs on the job thread after the base's pause.
    if (changed) ScheduleRefresh();
    {
      std::lock_guard<std::mutex> lock(monitorMutex_);
      ++walks_;
    }
    walked_.notify_all();
    if (WaitForStop(timing_.poll)) return;
  }
}

bool FileConnectionMonitor::WaitForWalksForTesting(int count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(monitorMutex_);
  // The first walk to end may have begun before the call.
  const std::uint64_t until = walks_ + static_cast<std::uint64_t>(count) + 1;
  return walked_.wait_for(lock, bound, [&] { return walks_ >= until; });
}

void FileConnectionMonitor::AddProductFilters(const std::vector<ProductFilter>& pairs) {
  filters_.Add(pairs);
  ScheduleRefresh();
}

void FileConnectionMonitor::RemoveProductFilters(const std::vector<ProductFilter>& pairs) {
  filters_.Remove(pairs);
  ScheduleRefresh();
}

bool FileConnectionMonitor::Settled(fs::file_time_type written) const {
  return fs::file_time_type::clock::now() - written >= timing_.clockGranularity;
}

const FileConnectionMonitor::Examined& FileConnectionMonitor::Examine(const std::string& narrow,
                                                                      bool enumerating) {
  const fs::path path(narrow);
  std::error_code timeError;
  std::error_code sizeError;
  const FileVersion version = FileVersion::Of(path, timeError, sizeError);
  const auto known = examined_.find(narrow);
  // A file whose time cannot be read (gone meanwhile, not readable) is read
  // anew: that reading gives the reason. So is one whose last reading came
  // too soon after its write to tell its versions apart.
  if (known != examined_.end() && !timeError && known->second.settled && version == known->second.version) {
    if (enumerating) known->second.refreshDue = false;
    return known->second;
  }
  Examined found;
  found.version = version;
  // Before the reading: a write after it has a later time than this one.
  found.settled = !timeError && Settled(version.written);
  mock::SharedMockDocument read;
  const bool whole = mock::ReadMockDocument(path, read, found.error);
  const nlohmann::json none;
  const nlohmann::json& document = whole ? *read : none;
  if (!whole) {
    if (found.error.empty()) found.error = "the file cannot be read";
  } else if (!ReadType(document, found.type)) {
    found.error = "\"type\" must be a string";
  } else if (!document.is_object()) {
    // JSON, but no device: its connection is marked so, and the device core
    // gives it up without waiting for channels that never get ready.
    found.noDevice = std::string("the document is not an object but ") + KindText(document);
  } else if (mock::ProductTypeOfMockDocument(document) == device::ProductType::Unrecognized) {
    // The type text itself is not repeated: it is outside input of any
    // length and content.
    found.noDevice = found.type.empty() ? "the document has no \"type\"" : "its \"type\" names no product";
  } else if (found.type == kGenericUvc) {
    if (!ReadUsbId(document, "vid", found.vendorId) || !ReadUsbId(document, "pid", found.productId)) {
      found.error = "\"state\" \"vid\" or \"pid\" is not a decimal number";
    } else if (const auto name = document.find("friendlyName"); name != document.end() && name->is_string()) {
      found.hasFriendlyName = true;
      found.friendlyName = name->get<std::string>();
    }
  }
  if (!found.error.empty()) Trace("Mock file " + narrow + " skipped: " + found.error);
  if (!found.noDevice.empty()) {
    const std::string line = "Mock file " + EchoPath(narrow) + " skipped: " + found.noDevice;
    Trace(line);
    // Once per version: a reading of the same version again (one made too
    // soon after its write is repeated) says nothing new.
    const bool sameVersion = known != examined_.end() && known->second.version == found.version &&
                             known->second.noDevice == found.noDevice;
    if (!sameVersion) utilities::logging::WriteDiagnostic(line + "\n");
  }
  // A reading outside a refresh that replaces a skipped version, or one that
  // describes no device, leaves the published connections as they were: the
  // next walk asks for the refresh that publishes the change.
  const bool wasUnlisted =
      known != examined_.end() &&
      (known->second.refreshDue || !known->second.error.empty() || !known->second.noDevice.empty());
  found.refreshDue = !enumerating && wasUnlisted;
  return examined_[narrow] = std::move(found);
}

std::vector<std::shared_ptr<Connection>> FileConnectionMonitor::EnumerateConnections() {
  std::vector<std::shared_ptr<Connection>> connections;
  std::lock_guard<std::mutex> lock(monitorMutex_);
  if (stop_) return connections;
  for (const auto& entry : remembered_) {
    const std::string& narrow = entry.first;
    // Remembered even when unusable: once rewritten it is enumerated again.
    const Examined& file = Examine(narrow, true);
    if (!file.error.empty()) continue;
    if (file.type == kGenericUvc) {
      if (!filters_.Contains(ProductFilter{file.vendorId, file.productId})) continue;
    }
    connections.push_back(
        std::make_shared<FileConnection>(utilities::PathToWide(narrow), !file.noDevice.empty()));
  }
  return connections;
}

void FileConnectionMonitor::AddMockDirectory(std::wstring path, bool& found) {
  found = false;
  const fs::path spelled = AbsoluteDirectory(path);
  const fs::path directory = StandsForItsParent(path, spelled) ? spelled.parent_path() : spelled;
  // The directory walked: the one decided for the path when it is watched
  // already, wherever the path leads now; else its real path, once it is a
  // directory.
  fs::path walked;
  {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    DecideFound();
    const auto watched = FindAdded(directory, spelled);
    if (watched != directories_.end() && watched->Decided()) walked = watched->real;
  }
  std::error_code ec;
  if (walked.empty() && fs::is_directory(fs::status(directory, ec))) walked = RealPath(directory);
  // Walked without the monitor lock; watched from the taking in of what
  // the walk found, so that the monitor's own walks do not take its files
  // in first.
  Listing listing;
  if (!walked.empty() && LeadsToItself(walked)) listing = ListDirectory(walked);
  {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    Watch(directory, spelled, walked);
    // Taken in only as the files of the directory watched: another add may
    // have decided it otherwise meanwhile.
    const auto watched = FindAdded(directory, spelled);
    if (watched != directories_.end() && watched->Decided() && watched->real == walked) {
      found = TakeIn(listing, true);
    }
  }
  ScheduleRefresh();
}

void FileConnectionMonitor::RemoveMockDirectory(std::wstring path) {
  bool foundGone = false;
  {
    std::lock_guard<std::mutex> lock(monitorMutex_);
    const auto watched = FindWatched(path);
    if (watched == directories_.end()) return;
    const fs::path directory = watched->real;
    // Every file remembered below it, not only those a walk finds now: one
    // removed and written again just as the directory goes would otherwise
    // stay remembered, and listed, for good.
    for (auto file = remembered_.begin(); file != remembered_.end();) {
      if (!IsBelow(fs::path(file->first), directory)) {
        ++file;
        continue;
      }
      std::error_code ec;
      if (fs::symlink_status(file->first, ec).type() == fs::file_type::not_found) foundGone = true;
      mock::ForgetMockDocument(file->first);
      examined_.erase(file->first);
      file = remembered_.erase(file);
    }
    directories_.erase(watched);
  }
  // A file found gone is reported removed by the refresh that a walk
  // finding it gone would have asked for; the others wait for the next one.
  if (foundGone) ScheduleRefresh();
}

void FileConnectionMonitor::ListAgainOnceRewritten(const std::shared_ptr<Connection>& connection) {
  if (!connection || !ForgetConnection(connection)) return;
  const std::string narrow = utilities::PathFromWide(connection->name_);
  std::lock_guard<std::mutex> lock(monitorMutex_);
  if (stop_ || remembered_.count(narrow) == 0) return;
  std::error_code timeError;
  std::error_code sizeError;
  const FileVersion version = FileVersion::Of(narrow, timeError, sizeError);
  // As a reading that found the file unusable: Cycle asks for the refresh
  // that reads it again once it changes or settles, and Examine keeps this
  // finding until then.
  Examined found;
  found.version = version;
  found.settled = !timeError && Settled(version.written);
  found.error = "it did not read as a device when it was probed";
  Trace("Mock file " + narrow + " set aside: " + found.error + "; it is listed again once rewritten");
  examined_[narrow] = std::move(found);
}

std::vector<device::ComponentInfo> FileConnectionMonitor::GetGenericUvcProducts() {
  std::vector<device::ComponentInfo> products;
  std::lock_guard<std::mutex> lock(monitorMutex_);
  for (const auto& entry : remembered_) {
    const std::string& narrow = entry.first;
    const Examined& file = Examine(narrow, false);
    if (!file.error.empty() || file.type != kGenericUvc) continue;
    if (!file.hasFriendlyName) {
      TraceOnce(narrow, "Mock file " + narrow + " skipped: \"friendlyName\" must be a string");
      continue;
    }
    device::ComponentInfo product;
    product.first = file.vendorId;
    product.second = file.productId;
    product.text = utilities::ToWide(file.friendlyName);
    products.push_back(std::move(product));
  }
  return products;
}

std::map<std::string, fs::file_time_type> FileConnectionMonitor::RememberedFiles() const {
  std::lock_guard<std::mutex> lock(monitorMutex_);
  return remembered_;
}

std::vector<std::wstring> FileConnectionMonitor::WatchedDirectories() const {
  std::lock_guard<std::mutex> lock(monitorMutex_);
  std::vector<std::wstring> out;
  for (const Watched& directory : directories_) {
    out.push_back(utilities::ToWide((directory.Decided() ? directory.real : directory.path).string()));
  }
  return out;
}

}  // namespace bexlon::network::physical
