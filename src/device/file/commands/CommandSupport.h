// Steps shared by the file, block-transfer and audio-stream commands:
// argument reading, the locked exchange that always ends in one response,
// trace lines and the transport's frame size.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/KitError.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/command/Command.h"

namespace bexlon::device::file::detail {

// Element `index` of `args` as a T. A missing element or one of another type
// throws utilities::KitError("ErrorUnknownArgument") naming the command and
// the argument, so that no command is built from a vector of another layout.
template <typename T>
T TakeArgument(const std::vector<std::any>& args, std::size_t index, const char* command, const char* what) {
  if (index >= args.size()) {
    throw utilities::KitError("ErrorUnknownArgument", std::string(command) + " needs its " + what +
                                                          " (argument " + std::to_string(index) + ")");
  }
  const T* held = std::any_cast<T>(&args[index]);
  if (held == nullptr) {
    throw utilities::KitError("ErrorUnknownArgument", std::string(command) + ": argument " +
                                                          std::to_string(index) + " is not its " + what);
  }
  return *held;
}

// Runs `exchange` on `response` while the command's facade is locked and
// hands the outcome to the command's callback exactly once. The lock is
// released on every path; an exception from the facade, a packet or the
// exchange ends it with a failed response ("ErrorTransport", or the status
// of a utilities::KitError) whose details hold the exception's text. A
// command without a facade fails with "ErrorTransport" before anything is
// sent. `finish` (may be empty) adjusts the response after the unlock.
void RunExchange(command::Command& command,
                 const std::function<void(std::shared_ptr<command::Response>&)>& exchange,
                 const std::function<void(command::Response&)>& finish = {});

// "ErrorTransport" with the message "Transport error." and `details`.
std::shared_ptr<command::Response> TransportFailure(const std::string& details);

// The largest write of the facade's transport, 0 without a transport.
std::uint32_t FrameSizeOf(const command::Command& command);

// One trace line of the packet component.
template <typename... Args>
void Trace(std::int32_t level, const char* format, Args... args) {
  utilities::logging::g_traceAgent.Trace(level, utilities::logging::kTraceComponentPkt, nullptr, format,
                                         args...);
}
template <typename... Args>
void TraceVerbose(const char* format, Args... args) {
  Trace(utilities::logging::kTraceVerbose, format, args...);
}

}  // namespace bexlon::device::file::detail
