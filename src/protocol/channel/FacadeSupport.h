#pragma once

// Shared steps of the packet facades: protocol matching, report codes,
// padding, reply construction and packet traces.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/Packet.h"

namespace bexlon::protocol::channel::detail {

inline constexpr std::size_t kReportFrameSize = 64;
inline constexpr std::size_t kLoopbackFrameSize = 512;
// Header bytes of a file-transfer frame; its payload is never traced.
inline constexpr std::size_t kFileTransferHeaderSize = 7;

// Protocol tests are substring searches, not equality.
inline bool Contains(const std::string& protocol, const char* name) {
  return protocol.find(name) != std::string::npos;
}

// The report code of the first of "config", "fw-load", "fw-version" and
// "file-transfer" that `protocol` contains; false for none of them.
bool PacketReportCode(const std::string& protocol, std::uint16_t& code);

enum class ReplyKind {
  None,
  Configuration,    // first byte dropped
  FirmwareLoad,     // as read
  FirmwareVersion,  // as read
  FileTransfer,     // first byte dropped
  QuorLink,         // as read
};

// The reply kind of the first of "config", "fw-load", "fw-version",
// "file-transfer" and, where `withQuorlink`, "quorlink" that `protocol`
// names; None for none of them. Configuration and file-transfer replies lose
// their first byte (the report id), which sets `dropFirst`.
ReplyKind ReportReplyKind(const std::string& protocol, bool withQuorlink, bool& dropFirst);

// Puts the facade's prefix in front of the request's frame, once per packet:
// a zero byte where `zeroPrefix`, then `reportByte` when there is one. The
// packet's `framed_` flag records it, so writing the packet again sends the
// same bytes.
void FrameOnce(Packet& request, bool zeroPrefix, std::optional<std::uint8_t> reportByte);

// Builds the reply packet of `kind` from `bytes`, dropping the first byte
// where `dropFirst` is set (on a copy; the other kinds share `bytes`).
std::shared_ptr<Packet> MakeReply(ReplyKind kind, const SharedBytes& bytes, bool dropFirst);

// Appends zero bytes until `frame` holds `size` bytes.
void PadTo(Bytes& frame, std::size_t size);

// Traces `label` ("Cmd:" or "Reply:") at level Info for the packet component
// with `frame` as the entry's buffer. File-transfer frames carry device
// files (registration keys among them), so only their first `keepForFile`
// bytes (prefix and header) are traced.
void TraceFrame(const char* label, const std::string& protocol, const Bytes& frame, std::size_t keepForFile);

// The failure of a Read whose protocol the facade does not speak.
[[noreturn]] void ThrowUnknownProtocol(const char* facade, const std::string& protocol);

}  // namespace bexlon::protocol::channel::detail
