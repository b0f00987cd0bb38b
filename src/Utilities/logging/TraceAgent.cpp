/*
 * Keeps the latest trace entries in a ring in memory and prints them on demand. An entry takes its
 * time and a clone of its context when it is built, and AddEntry then copies it into the ring,
 * overwriting the oldest one once the ring is full. The level and component filter is applied when
 * entries are printed, not when they are stored, so a filter widened later also reveals older
 * entries. One mutex guards ring, filter and context; the capacity is atomic as well, so that
 * IsEnabled needs no lock.
 */
#include "Utilities/logging/TraceAgent.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

#include "Utilities/StringConversion.h"
#include "platform/DebugOutput.h"
#include "platform/LocalTime.h"
#include "platform/NoDestructor.h"

namespace bexlon::utilities::logging {

namespace {
// Never destroyed: any thread may trace while the process ends.
platform::NoDestructor<TraceAgent> gAgent;
}  // namespace

TraceAgent& g_traceAgent = *gAgent;

// The text is passed as an argument to "%s", not as the format, so percent signs in it are not
// read as conversions.
void TraceText(std::int32_t level, const std::string& text) noexcept {
  try {
    g_traceAgent.Trace(level, kTraceComponentBase, nullptr, "%s", text);
  } catch (...) {
    // A trace that cannot be stored changes nothing.
  }
}

const char* TraceLevelName(std::int32_t level) {
  switch (level) {
    case kTraceBase:
      return "Base";
    case kTraceCritical:
      return "Critical";
    case kTraceFatal:
      return "Fatal";
    case kTraceError:
      return "Error";
    case kTraceWarning:
      return "Warning";
    case kTraceInfo:
      return "Info";
    case kTraceVerbose:
      return "Verbose";
    case kTraceAll:
      return "All";
    default:
      return "";
  }
}

const char* TraceComponentName(std::int32_t component) {
  switch (component) {
    case kTraceComponentBase:
      return "Base";
    case kTraceComponentCmd:
      return "Cmd";
    case kTraceComponentPkt:
      return "Pkt";
    default:
      return "";
  }
}

namespace detail {

// Rewrites wide string conversions for arguments that are already UTF-8: "%-5ws" becomes "%-5s"
// and "%ls" becomes "%s", while "%lu" keeps its length letter and "%%" passes through. A null
// format gives an empty string.
std::string NarrowFormat(const char* format) {
  std::string out;
  if (format == nullptr) return out;
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    out.push_back(*p++);
    if (*p == '%') {
      out.push_back(*p++);
      continue;
    }
    // Flags, width, precision and length up to the conversion letter.
    std::string spec;
    while (*p != '\0' && std::string_view("-+ #0123456789.*'hlLqjzt").find(*p) != std::string_view::npos) {
      spec.push_back(*p++);
    }
    if (*p == 'w' && p[1] == 's') {
      ++p;  // "%ws": a wide text, handed over as UTF-8
    } else if (*p == 's' && !spec.empty() && spec.back() == 'l') {
      spec.pop_back();  // "%ls": likewise
    }
    out += spec;
    // A format that ends inside a conversion has no letter left to copy, and stepping on would
    // pass the terminator.
    if (*p != '\0') out.push_back(*p++);
  }
  return out;
}

std::string WideArgToUtf8(const wchar_t* text) {
  // Constructing a std::wstring from a null pointer is undefined, so null is answered first.
  if (text == nullptr) return "(null)";
  return ToUtf8(std::wstring(text));
}

}  // namespace detail

TraceEntry::TraceEntry(std::int32_t level, std::int32_t component,
                       const std::shared_ptr<TraceContext>& context)
    : level_(level), component_(component) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Stored in units of 100 ns since the clock's epoch; WriteHeader divides by the same unit.
  time_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100;
  if (context) context_ = context->Clone();
}

void TraceEntry::SetBuffer(const TraceBytes& bytes) {
  buffer_.clear();
  if (!bytes) return;
  // A negative maximum counts as 0; longer input is cut to its first bytes.
  const std::size_t limit = static_cast<std::size_t>(std::max(maxBufferBytes_, 0));
  const std::size_t count = std::min(bytes->size(), limit);
  buffer_.assign(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(count));
}

void TraceEntry::WriteHeader(std::ostream& out) const {
  constexpr std::int64_t kTicksPerSecond = 10000000;
  std::int64_t seconds = time_ / kTicksPerSecond;
  std::int64_t ticks = time_ % kTicksPerSecond;
  // Division truncates towards zero, so times before the epoch need a borrow: -1 tick becomes
  // second -1 with 9999999 ticks.
  if (ticks < 0) {
    ticks += kTicksPerSecond;
    --seconds;
  }
  std::tm local{};
  platform::ToLocalTime(static_cast<std::time_t>(seconds), local);
  // A stream of its own keeps the caller's locale, width and fill out of the stamp, and leaves the
  // caller's fill unchanged. Ticks / 10000 are milliseconds: 50000 ticks print as "005".
  std::ostringstream stamp;
  stamp.imbue(std::locale::classic());
  stamp << std::put_time(&local, "%D %T") << '.' << std::setw(3) << std::setfill('0') << ticks / 10000;
  out << stamp.str() << '(' << TraceLevelName(level_) << '-' << TraceComponentName(component_) << ") ";
  if (context_) {
    out << '(';
    context_->Print(out);
    out << ") ";
  }
}

// A capacity of 0 means tracing starts disabled.
TraceAgent::TraceAgent() { TraceAgent::Initialize(0, false); }

TraceAgent::~TraceAgent() = default;

// Empties the ring and drops the context but keeps the filter. The old entries and context are
// moved into locals declared outside the locked block, so their destructors run after the mutex is
// released.
void TraceAgent::Initialize(std::uint16_t maxEntries, bool debugPrint) {
  std::vector<TraceEntry> discarded;
  std::shared_ptr<TraceContext> droppedContext;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    discarded.swap(entries_);
    maxEntries_.store(maxEntries);
    nextIndex_ = 0;
    debugPrint_ = debugPrint;
    droppedContext = std::move(context_);
    context_.reset();
  }
  // Stays outside the locked block because the mutex is not recursive and AddEntry takes it.
  if (maxEntries != 0) {
    Trace(kTraceBase, kTraceComponentBase, nullptr,
          "Initialized tracing with %u max entries and debug_print: %s", static_cast<unsigned>(maxEntries),
          debugPrint ? "true" : "false");
  }
}

// Higher numbers are filtered out first; an empty component list accepts every component. Callers
// hold mutex_.
bool TraceAgent::PassesFilter(const TraceEntry& entry) const {
  if (entry.level_ > filterLevel_) return false;
  return componentFilter_.empty() || std::find(componentFilter_.begin(), componentFilter_.end(),
                                               entry.component_) != componentFilter_.end();
}

void TraceAgent::AddEntry(TraceEntry& entry, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint16_t maxEntries = maxEntries_.load();
  // Also covers a capacity of 0, which would otherwise reach the modulo below as a division by
  // zero.
  if (nextIndex_ >= maxEntries) return;
  entry.message_ = message;
  // The vector grows until it holds maxEntries elements, then slots are reused: with a capacity of
  // 3, the fourth entry replaces slot 0.
  if (nextIndex_ < entries_.size()) {
    entries_[nextIndex_] = entry;
  } else {
    entries_.push_back(entry);
  }
  nextIndex_ = (nextIndex_ + 1) % maxEntries;
  if (debugPrint_ && PassesFilter(entry)) {
    std::ostringstream line;
    WriteEntry(line, entry);
    platform::DebugOutput(line.str());
  }
}

void TraceAgent::SetFilter(std::int32_t level, std::shared_ptr<std::vector<std::int32_t>> components) {
  std::lock_guard<std::mutex> lock(mutex_);
  filterLevel_ = level;
  componentFilter_.clear();
  // The list is copied, so later changes to the caller's vector have no effect; null clears the
  // component filter.
  if (components) componentFilter_ = *components;
}

void TraceAgent::SetContext(std::shared_ptr<TraceContext> context) {
  // Declared before the lock, hence destroyed after it: the old context's destructor never runs
  // under the mutex.
  std::shared_ptr<TraceContext> previous;
  std::lock_guard<std::mutex> lock(mutex_);
  previous = std::move(context_);
  context_ = std::move(context);
}

std::shared_ptr<TraceContext> TraceAgent::GetContext() {
  std::lock_guard<std::mutex> lock(mutex_);
  return context_;
}

// Prints oldest first, holding the mutex throughout, so a slow stream blocks threads that add
// entries, and a context's Print must not call back into a locking method. Entries the filter
// hides still use up the count.
void TraceAgent::Dump(std::ostream& out, std::uint16_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t maxEntries = maxEntries_.load();
  if (maxEntries == 0) return;
  const std::uint32_t n =
      std::min<std::uint32_t>({count, maxEntries, static_cast<std::uint32_t>(entries_.size())});
  // Adding maxEntries first keeps the unsigned subtraction from wrapping: capacity 4, next index 1
  // and n = 3 give position 2, so slots 2, 3 and 0 are visited.
  std::uint32_t position = (nextIndex_ + maxEntries - n) % maxEntries;
  for (std::uint32_t visited = 0; visited < n; ++visited) {
    // While the ring is still filling, the n most recent entries end just
    // before nextIndex_, so every visited position is stored.
    const TraceEntry& entry = entries_[position];
    if (PassesFilter(entry)) {
      std::ostringstream line;
      WriteEntry(line, entry);
      out << line.str();
    }
    position = (position + 1) % maxEntries;
  }
}

// A relaxed snapshot is enough, as AddEntry reads the capacity again under the mutex.
bool TraceAgent::IsEnabled() { return maxEntries_.load(std::memory_order_relaxed) != 0; }

void TraceAgent::WriteEntry(std::ostream& out, const TraceEntry& entry) {
  entry.WriteHeader(out);
  out << entry.message_ << ' ';
  if (!entry.buffer_.empty()) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string bytes = "Buf:";
    // Four characters for the prefix and three per byte: 0x0A 0xFF becomes "Buf:0a ff ".
    bytes.reserve(4 + entry.buffer_.size() * 3);
    for (std::uint8_t b : entry.buffer_) {
      bytes.push_back(kHex[b >> 4]);
      bytes.push_back(kHex[b & 0x0F]);
      bytes.push_back(' ');
    }
    out << bytes;
  }
  out << '\n' << std::flush;
}

}  // namespace bexlon::utilities::logging
