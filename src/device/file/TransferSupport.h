// Texts and small helpers shared by the transfer agent's source files.
#pragma once

#include <memory>
#include <string>

#include "Utilities/logging/TraceAgent.h"
#include "device/command/Response.h"

namespace bexlon::device::file::detail {

inline constexpr char kClosedText[] = "The file-transfer agent was closed.";
inline constexpr char kTimedOutText[] = "The command did not complete in time.";
inline constexpr char kNoResponseText[] = "The command ended without a response.";
inline constexpr char kUnknownFailureText[] = "The command failed with an unknown exception.";
inline constexpr char kNotBuiltText[] = "The command could not be built.";
inline constexpr char kNotQueuedText[] = "The command could not be queued.";
inline constexpr char kWorkerHeldText[] =
    "The file-transfer agent is still held by a command that did not complete in time.";
inline constexpr char kCanceledName[] = "ErrorTransferCanceled";
inline constexpr char kBusyText[] = "Another file transfer is in progress. Retry later.";

// A response named `statusName` (code from the table) with the two texts.
std::shared_ptr<command::Response> Failure(const std::string& statusName, const std::string& message,
                                           const std::string& details);

// One trace line of the packet component; a line that cannot be formatted
// is dropped rather than failing the transfer.
template <typename... Args>
void TracePkt(std::int32_t level, const char* format, Args... args) {
  try {
    utilities::logging::g_traceAgent.Trace(level, utilities::logging::kTraceComponentPkt, nullptr, format,
                                           args...);
  } catch (...) {
  }
}

}  // namespace bexlon::device::file::detail
