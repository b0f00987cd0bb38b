// The process-wide trace log: a ring of the most recent trace entries.
//
// There is one agent, `g_traceAgent`, made as the library is loaded and never
// destroyed (any thread may trace while the process ends). Tracing costs
// one virtual call while the agent has no room (the state at load). Each
// stored entry is echoed as one line to the debugger output (standard error)
// when debug printing is on and the entry passes the level and component
// filter.
//
// Threading: any thread may trace. One mutex serialises Initialize, AddEntry
// (including the echo), SetFilter, SetContext, GetContext and Dump; echoed
// lines never interleave. IsEnabled is a lock-free snapshot. The current
// context is one per agent, not per thread.
//
// Format texts are C formatter texts. Wide text arguments (`const wchar_t*`,
// `std::wstring`) are converted to UTF-8 and may be given with "%ws", "%ls" or
// "%s"; `std::string` arguments are passed as their C text.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Utilities/logging/TraceContext.h"

namespace bexlon::utilities::logging {

// Smaller is more severe.
enum TraceLevel : std::int32_t {
  kTraceBase = 0,
  kTraceCritical = 1,
  kTraceFatal = 2,
  kTraceError = 3,
  kTraceWarning = 4,
  kTraceInfo = 5,
  kTraceVerbose = 6,
  kTraceAll = 100,
};

enum TraceComponent : std::int32_t {
  kTraceComponentBase = 0,
  kTraceComponentCmd = 1,
  kTraceComponentPkt = 2,
};

// "Base", "Critical", "Fatal", "Error", "Warning", "Info", "Verbose", "All";
// an empty text for any other number.
const char* TraceLevelName(std::int32_t level);
// "Base", "Cmd", "Pkt"; an empty text for any other number.
const char* TraceComponentName(std::int32_t component);

using TraceBytes = std::shared_ptr<std::vector<std::uint8_t>>;

// One ring slot.
struct TraceEntry {
  static constexpr std::int32_t kMaxBufferBytes = 64;

  TraceEntry() = default;
  // Takes the time from the system clock and stores a Clone of `context`
  // when one is given.
  TraceEntry(std::int32_t level, std::int32_t component, const std::shared_ptr<TraceContext>& context);

  // Copies at most maxBufferBytes_ bytes from the front of `bytes`; the rest
  // is dropped. An empty pointer leaves the buffer empty.
  void SetBuffer(const TraceBytes& bytes);

  // Local date and time "%D %T", "." and three-digit milliseconds, then
  // "(" level "-" component ") " and, with a context, "(" context ") ".
  void WriteHeader(std::ostream& out) const;

  // 100-ns ticks since 1970-01-01 00:00 UTC.
  std::int64_t time_ = 0;
  std::int32_t level_ = 0;
  std::int32_t component_ = 0;
  std::shared_ptr<TraceContext> context_;
  std::string message_;
  std::vector<std::uint8_t> buffer_;
  std::int32_t maxBufferBytes_ = kMaxBufferBytes;
};

namespace detail {
// Rewrites wide string conversions ("%ws", "%ls", "%S" is left alone) into
// "%s", since every wide text argument reaches the formatter as UTF-8.
std::string NarrowFormat(const char* format);
std::string WideArgToUtf8(const wchar_t* text);

// Keeps each argument alive for both formatter calls: wide texts become
// UTF-8 strings, everything else is a decayed copy.
template <typename T>
auto HoldArg(T&& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, const wchar_t*> || std::is_same_v<D, wchar_t*>) {
    return WideArgToUtf8(value);
  } else if constexpr (std::is_same_v<D, std::wstring>) {
    return WideArgToUtf8(value.c_str());
  } else if constexpr (std::is_same_v<D, std::wstring_view>) {
    return WideArgToUtf8(std::wstring(value).c_str());
  } else if constexpr (std::is_same_v<D, std::string_view>) {
    return std::string(value);
  } else {
    return D(std::forward<T>(value));
  }
}

template <typename T>
const T& PassArg(const T& value) {
  static_assert(std::is_trivially_copyable_v<T>, "trace arguments must be numbers, pointers or strings");
  return value;
}
inline const char* PassArg(const std::string& text) { return text.c_str(); }

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
template <typename... A>
int Format(char* out, std::size_t size, const char* format, const A&... args) {
  return std::snprintf(out, size, format, PassArg(args)...);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}  // namespace detail

class TraceAgent {
 public:
  static constexpr const char* kFormatError = "Error during formatting.";

  // Empty ring, no room, debug printing off, filter level All, every
  // component, no context.
  TraceAgent();
  TraceAgent(const TraceAgent&) = delete;
  TraceAgent& operator=(const TraceAgent&) = delete;

  // Discards every stored entry and the current context, then sets the room
  // and the echo flag; the filters keep their values. With room, traces the
  // start message at level 0, component 0.
  virtual void Initialize(std::uint16_t maxEntries, bool debugPrint);
  virtual ~TraceAgent();
  // Stores `message` in `entry` and a copy in the ring; echoes it when the
  // filters let it through and debug printing is on. Does nothing without
  // room.
  virtual void AddEntry(TraceEntry& entry, const std::string& message);
  // Sets the most detailed level echoed and dumped, and the components
  // echoed and dumped (an empty pointer: every component).
  virtual void SetFilter(std::int32_t level, std::shared_ptr<std::vector<std::int32_t>> components);
  virtual void SetContext(std::shared_ptr<TraceContext> context);
  // A consistent copy of the current context (or empty).
  virtual std::shared_ptr<TraceContext> GetContext();
  // Writes the `count` most recent entries that pass the filters, oldest
  // first, one line each.
  virtual void Dump(std::ostream& out, std::uint16_t count);
  virtual bool IsEnabled();

  // The one road of all tracing. Returns at once when not enabled. Throws
  // std::runtime_error("Error during formatting.") when the formatter
  // rejects the format or an argument; nothing is stored then.
  template <typename... Args>
  void Trace(std::int32_t level, std::int32_t component, const TraceBytes& bytes, const char* format,
             Args&&... args) {
    if (!IsEnabled()) return;
    const std::string narrow = detail::NarrowFormat(format);
    auto held = std::make_tuple(detail::HoldArg(std::forward<Args>(args))...);
    const int length =
        std::apply([&](const auto&... a) { return detail::Format(nullptr, 0, narrow.c_str(), a...); }, held);
    if (length + 1 <= 0) throw std::runtime_error(kFormatError);
    std::string message(static_cast<std::size_t>(length) + 1, '\0');
    const int written = std::apply(
        [&](const auto&... a) {
          return detail::Format(message.data(), message.size(), narrow.c_str(), a...);
        },
        held);
    if (written < 0) throw std::runtime_error(kFormatError);
    message.resize(static_cast<std::size_t>(length));
    TraceEntry entry(level, component, GetContext());
    if (bytes) entry.SetBuffer(bytes);
    AddEntry(entry, message);
  }

  // Writes one trace line: header, message, " ", optional "Buf:" with each
  // byte as two lower-case hex digits and a blank, newline; then flushes.
  static void WriteEntry(std::ostream& out, const TraceEntry& entry);

 private:
  bool PassesFilter(const TraceEntry& entry) const;  // caller holds mutex_

  std::atomic<std::uint16_t> maxEntries_{0};
  std::uint32_t nextIndex_ = 0;
  std::vector<TraceEntry> entries_;
  std::shared_ptr<TraceContext> context_;
  std::mutex mutex_;
  bool debugPrint_ = false;
  std::int32_t filterLevel_ = kTraceAll;
  std::vector<std::int32_t> componentFilter_;
};

// The process-wide agent (never destroyed).
extern TraceAgent& g_traceAgent;

// Traces `text` as it stands, at `level`, for the base component, on
// g_traceAgent. Never throws: a trace that cannot be stored changes nothing.
void TraceText(std::int32_t level, const std::string& text) noexcept;

}  // namespace bexlon::utilities::logging
