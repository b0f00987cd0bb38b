// The base of every device command.
//
// A command is created by name from a command registry with an argument
// vector and a response callback, receives its value through one of the four
// setters, is checked against the device's firmware description, and is run
// once (`Execute`) on an agent's job thread, where it ends by handing exactly
// one Response to its callback.
//
// Arguments: [0] std::shared_ptr<firmware::Firmware>, [1]
// std::shared_ptr<protocol::channel::Facade>, then what the command family
// reads (see configuration::Command for the configuration commands).
//
// Threading: a command is used by one thread at a time (built on the caller's
// thread, executed on the agent's job thread); it is held through
// std::shared_ptr and not reused. Building a command makes its trace context
// the trace log's current context; destroying one clears the current context
// (process-wide, whichever context it holds).
#pragma once

#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Utilities/logging/TraceContext.h"
#include "device/command/Response.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::protocol::channel {
class Facade;
}

namespace bexlon::device::command {

using ResponseCallback = std::function<void(std::shared_ptr<Response>)>;

// A firmware version span: minimum included, maximum excluded, compared as
// unsigned numbers (major, then minor, then patch).
struct VersionRange {
  std::uint32_t minMajor = 0;
  std::uint32_t minMinor = 0;
  std::uint32_t minPatch = 0;
  std::uint32_t maxMajor = 0;
  std::uint32_t maxMinor = 0;
  std::uint32_t maxPatch = 0;

  bool Contains(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) const;
};

inline constexpr std::uint32_t kNoVersionLimit = 0xFFFFFFFFu;
// ">= major.minor.patch", without an upper bound.
VersionRange VersionFrom(std::uint32_t major, std::uint32_t minor, std::uint32_t patch);
// Every version (">= 0.0.0").
VersionRange AnyVersion();
// Admits no version at all (minimum and maximum both the largest version).
VersionRange NoVersion();

// Reports a name missing from the registry, a value or argument shape that a
// command does not take, a command the firmware does not support, and
// read-only or write-only misuse. `what()` is the message it was built with.
class UnsupportedCommandException : public std::exception {
 public:
  explicit UnsupportedCommandException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The trace context of one command (component 1). Print adds
// " S:" sequence " A:" attempts " R:" readsLeft to the base's text.
class TraceContextCmd : public utilities::logging::TraceContext {
 public:
  TraceContextCmd() : TraceContext(1, 0) {}
  void Print(std::ostream& out) const override;
  std::shared_ptr<utilities::logging::TraceContext> Clone() const override;

  std::uint8_t sequence = 0;
  std::int32_t attempts = 0;
  std::int32_t readsLeft = 0;
};

// Fixed texts of the base.
inline constexpr const char kReadOnlyHyphenText[] = "UnsupportedCommandException: this command is read-only.";
inline constexpr const char kMultipleValuesText[] =
    "UnsupportedCommandException: this function has no definition taking a vector of values "
    "with size greater than one.";
inline constexpr const char kStringPayloadText[] =
    "Setting a string payload is not supported for this command.";
inline constexpr const char kFirmwareNotSupportedText[] =
    "UnsupportedCommandException: this firmware build does not support the function you are "
    "attempting to call.";

class Command {
 public:
  // Throws utilities::KitError("ErrorUnknownArgument") when `args` has fewer
  // than two elements or when element 0 is not a
  // std::shared_ptr<firmware::Firmware> or element 1 not a
  // std::shared_ptr<protocol::channel::Facade>.
  Command(std::vector<std::any> args, ResponseCallback callback);
  virtual ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Builds the request for the channel's protocol, runs the exchange and
  // calls `callback_` exactly once.
  virtual void Execute() = 0;
  // Default: exactly one value goes to SetValue; any other count throws
  // UnsupportedCommandException(kMultipleValuesText).
  virtual void SetValues(const std::vector<std::int32_t>& values);
  // Default: writable and inside [min_, max_], else UnsupportedCommandException
  // (readOnlyText_) or BoundedValueException<int>; the payload becomes the 8
  // bytes of `value`, least significant first.
  virtual void SetLongValue(std::int64_t value);
  // Default: throws UnsupportedCommandException(kStringPayloadText).
  virtual void SetStringValue(const std::string& value);
  // Default: writable, else UnsupportedCommandException(readOnlyText_); the
  // value must lie in [min_, max_] or be itself a key of valueNames_ (0 to
  // 255), else BoundedValueException<int>; appends its low byte.
  virtual void SetValue(std::int32_t value);
  // Decodes the reply payload that the exchange put into the response.
  virtual void ProcessResponse(std::shared_ptr<Response> response) = 0;
  // Checks product type, build type, version ranges (majors of 100 and
  // above count as major - 100) and, when restricted, the patch number;
  // throws UnsupportedCommandException(kFirmwareNotSupportedText). Throws
  // utilities::KitError("ErrorUnknownArgument") without a firmware
  // description.
  virtual void Validate();

  // Replaces the trace context by a copy changed by `change` and makes the
  // copy the trace log's current context. Installed contexts are never
  // changed in place, since other threads may be cloning them.
  void UpdateTraceContext(const std::function<void(TraceContextCmd&)>& change);
  // A snapshot of this command's trace context fields.
  TraceContextCmd TraceContextSnapshot() const;

  // Fields set by the concrete constructors and read by the registry, the
  // agents and the exchange.
  std::shared_ptr<TraceContextCmd> traceContext_;
  std::string name_;
  std::vector<std::any> args_;
  ResponseCallback callback_;
  std::shared_ptr<firmware::Firmware> firmware_;
  std::shared_ptr<protocol::channel::Facade> channel_;
  std::vector<std::int32_t> products_;
  std::vector<std::int32_t> buildTypes_;
  std::vector<VersionRange> versionRanges_;
  std::vector<std::int32_t> buildNumbers_;
  std::shared_ptr<std::vector<std::uint8_t>> payload_;
  std::map<std::uint8_t, std::string> valueNames_;
  bool readable_ = false;
  bool writable_ = false;
  bool internal_ = false;  // left out of the supported-command list
  bool supported_ = true;  // cleared when the command does not apply
  bool restrictToBuildNumbers_ = false;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  std::int64_t step_ = 0;
  std::string readOnlyText_;

 protected:
  // Throws BoundedValueException<int> with the low 32 bits of min_, max_ and
  // `value` and the text "BoundedValueException: !(min<=value<=max)".
  [[noreturn]] void ThrowOutOfBounds(std::int64_t value) const;
};

}  // namespace bexlon::device::command
