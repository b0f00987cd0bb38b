// Request kinds, command codes, status bytes and pauses of the file-transfer
// commands, shared by their source files.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "device/configuration/Sleeper.h"
#include "protocol/Packet.h"

namespace bexlon::device::file::detail {

// Request kinds (the frame's first byte).
inline constexpr std::uint8_t kDataFrame = 0;
inline constexpr std::uint8_t kControlRequest = 1;
inline constexpr std::uint8_t kStatusRequest = 2;
inline constexpr std::uint8_t kStateRequest = 3;

// Command codes of control requests.
inline constexpr std::uint16_t kOpenForWrite = 0x0100;
inline constexpr std::uint16_t kOpenForRead = 0x0200;
inline constexpr std::uint16_t kWriteStatus = 0x0400;
inline constexpr std::uint16_t kCloseFile = 0x0500;
inline constexpr std::uint16_t kDeleteFile = 0x0700;
inline constexpr std::uint16_t kCancel = 0x0800;

// Status bytes of the reply check: nothing came back, the device is busy.
inline constexpr std::uint8_t kNoReplyStatus = 11;
inline constexpr std::uint8_t kBusyStatus = 255;

inline constexpr std::uint64_t kShortPauseMs = 15;
// Retry delay of a failed close or payload write.
inline constexpr std::uint64_t kFailedRetryDelayMs = 200;

inline void Pause(std::uint64_t milliseconds) {
  configuration::Sleep(std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(milliseconds)));
}

// The command's run was cut short (a cancel of the transfer, or its agent
// stopped): its polls and read retries give up with the answer they have.
inline bool PollStopped() { return configuration::StopRequested(); }

// The status name of a failed check: its own name when it has one,
// "ErrorVoidReply" when nothing came back, else `refusal`.
inline std::string FailureName(const protocol::ReplyParseResult& result, const char* refusal) {
  if (!result.statusName.empty()) return result.statusName;
  if (result.status == kNoReplyStatus) return "ErrorVoidReply";
  return refusal;
}

}  // namespace bexlon::device::file::detail
