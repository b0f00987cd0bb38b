/*
 * Carries what device commands share: construction takes the firmware description and channel
 * facade out of the argument vector and installs a trace context, the setters check a value and
 * encode it into the payload, and Validate matches the firmware description with the declared
 * support lists. Bounds, access flags and support lists start out zero, false or empty, so a
 * concrete class has to fill them before the default setters or Validate can accept anything.
 */
#include "device/command/Command.h"

#include <algorithm>
#include <tuple>

#include "Utilities/BoundedTypes/value.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/KitError.h"
#include "Utilities/logging/TraceAgent.h"

namespace bexlon::device::command {

namespace {

using utilities::logging::g_traceAgent;

template <typename T>
std::shared_ptr<T> TakeArgument(const std::vector<std::any>& args, std::size_t index, const char* what) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, and it
  // matches the exact type: a shared_ptr to a derived class is refused too. A null shared_ptr of
  // the right type passes. The caller must have checked the index.
  const auto* held = std::any_cast<std::shared_ptr<T>>(&args[index]);
  if (held == nullptr) {
    throw utilities::KitError("ErrorUnknownArgument",
                              std::string("command argument ") + std::to_string(index) + " is not " + what);
  }
  return *held;
}

}  // namespace

bool VersionRange::Contains(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) const {
  // Tuples compare field by field from the left: with a range from 1.9.0 to 2.0.0, version 1.10.5
  // is inside because 10 exceeds 9, and 2.0.0 is outside.
  const auto version = std::tie(major, minor, patch);
  return std::tie(minMajor, minMinor, minPatch) <= version &&
         version < std::tie(maxMajor, maxMinor, maxPatch);
}

VersionRange VersionFrom(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
  return {major, minor, patch, kNoVersionLimit, kNoVersionLimit, kNoVersionLimit};
}

VersionRange AnyVersion() { return VersionFrom(0, 0, 0); }

VersionRange NoVersion() {
  return {kNoVersionLimit, kNoVersionLimit, kNoVersionLimit,
          kNoVersionLimit, kNoVersionLimit, kNoVersionLimit};
}

void TraceContextCmd::Print(std::ostream& out) const {
  TraceContext::Print(out);
  out << " S:" << static_cast<unsigned>(sequence) << " A:" << attempts << " R:" << readsLeft;
}

std::shared_ptr<utilities::logging::TraceContext> TraceContextCmd::Clone() const {
  return std::make_shared<TraceContextCmd>(*this);
}

Command::Command(std::vector<std::any> args, ResponseCallback callback)
    : args_(std::move(args)),
      callback_(std::move(callback)),
      payload_(std::make_shared<std::vector<std::uint8_t>>()),
      readOnlyText_(kReadOnlyHyphenText) {
  if (args_.size() < 2) {
    throw utilities::KitError("ErrorUnknownArgument",
                              "a command needs its firmware description and channel facade");
  }
  firmware_ = TakeArgument<firmware::Firmware>(args_, 0, "a firmware description");
  channel_ = TakeArgument<protocol::channel::Facade>(args_, 1, "a channel facade");
  // Installed last, so arguments refused above leave the trace log's current context untouched.
  traceContext_ = std::make_shared<TraceContextCmd>();
  g_traceAgent.SetContext(traceContext_);
}

// Also runs when a derived constructor throws after this base was built, so a refused command
// leaves no context behind.
Command::~Command() { g_traceAgent.SetContext(nullptr); }

void Command::UpdateTraceContext(const std::function<void(TraceContextCmd&)>& change) {
  // If `change` throws, the old context stays in place, since the copy is published only
  // afterwards.
  auto next = std::make_shared<TraceContextCmd>(*traceContext_);
  change(*next);
  traceContext_ = next;
  g_traceAgent.SetContext(std::move(next));
}

TraceContextCmd Command::TraceContextSnapshot() const { return *traceContext_; }

void Command::SetValues(const std::vector<std::int32_t>& values) {
  if (values.size() != 1) throw UnsupportedCommandException(kMultipleValuesText);
  SetValue(values.front());
}

void Command::ThrowOutOfBounds(std::int64_t value) const {
  throw utilities::BoundedValueException<int>(
      static_cast<int>(min_), static_cast<int>(max_), static_cast<int>(value),
      "BoundedValueException: !(" + std::to_string(min_) + "<=" + std::to_string(value) +
          "<=" + std::to_string(max_) + ")");
}

void Command::SetLongValue(std::int64_t value) {
  if (!writable_) throw UnsupportedCommandException(readOnlyText_);
  if (value < min_ || value > max_) ThrowOutOfBounds(value);
  // A fresh vector replaces the payload, so a second call overwrites the first and a holder of the
  // earlier bytes sees no change. The value 258 becomes 02 01 followed by six zero bytes.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  utilities::AppendLe64(*bytes, static_cast<std::uint64_t>(value));
  payload_ = std::move(bytes);
}

void Command::SetStringValue(const std::string&) { throw UnsupportedCommandException(kStringPayloadText); }

void Command::SetValue(std::int32_t value) {
  if (!writable_) throw UnsupportedCommandException(readOnlyText_);
  const bool inBounds = value >= min_ && value <= max_;
  // Outside the bounds only a value that is itself a named value passes: a
  // larger number whose low byte happens to be named is refused rather than
  // cut down to that byte.
  const bool named = value >= 0 && value <= 0xFF && valueNames_.count(static_cast<std::uint8_t>(value)) != 0;
  if (!inBounds && !named) ThrowOutOfBounds(value);
  // Appends, so two calls leave two bytes in the payload. A negative value within the bounds is
  // stored in two's complement: -1 becomes 0xFF.
  payload_->push_back(static_cast<std::uint8_t>(value));
}

void Command::Validate() {
  if (!firmware_) {
    throw utilities::KitError("ErrorUnknownArgument", "the command has no firmware description to check");
  }
  const firmware::Firmware& fw = *firmware_;
  const std::int32_t major = fw.major < 100 ? fw.major : fw.major - 100;
  const auto has = [](const std::vector<std::int32_t>& list, std::int32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
  };
  const bool inRange = std::any_of(versionRanges_.begin(), versionRanges_.end(), [&](const VersionRange& r) {
    return r.Contains(static_cast<std::uint32_t>(major), static_cast<std::uint32_t>(fw.minor),
                      static_cast<std::uint32_t>(fw.patch));
  });
  // An empty product, build type or range list admits nothing. The build number list counts only
  // when restricted, and it is matched against the patch number.
  const bool supported = has(products_, fw.productType) && has(buildTypes_, fw.buildType) && inRange &&
                         (!restrictToBuildNumbers_ || has(buildNumbers_, fw.patch));
  if (!supported) throw UnsupportedCommandException(kFirmwareNotSupportedText);
}

}  // namespace bexlon::device::command
