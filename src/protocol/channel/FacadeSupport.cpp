/*
 * Maps a protocol string to its report code and reply class, and reshapes frames on both sides of
 * a transfer. A request gets its prefix and then zero padding; a reply may lose its first byte
 * before it is wrapped in a packet. FrameOnce has to run before PadTo, because a prefix inserted
 * into an already padded frame would push it past the report size.
 */
#include "protocol/channel/FacadeSupport.h"

#include <algorithm>

#include "Utilities/KitError.h"
#include "Utilities/logging/TraceAgent.h"
#include "protocol/configuration/Packet.h"
#include "protocol/file_transfer/Packet.h"
#include "protocol/firmware_load/Packets.h"
#include "protocol/firmware_version/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::protocol::channel::detail {

// When nothing matches, code keeps the value the caller had in it.
bool PacketReportCode(const std::string& protocol, std::uint16_t& code) {
  if (Contains(protocol, "config")) {
    code = 0x6A6A;
  } else if (Contains(protocol, "fw-load")) {
    // The facades split the code: the high byte, here 0x66, goes in front of what is sent, and the
    // HID read asks for its report by the low byte, here 0x68.
    code = 0x6668;
  } else if (Contains(protocol, "fw-version")) {
    code = 0x6767;
  } else if (Contains(protocol, "file-transfer")) {
    code = 0x6C6C;
  } else {
    return false;
  }
  return true;
}

ReplyKind ReportReplyKind(const std::string& protocol, bool withQuorlink, bool& dropFirst) {
  // Cleared first, so a caller's earlier value cannot survive on the paths that return without
  // setting it.
  dropFirst = false;
  if (Contains(protocol, "config")) {
    dropFirst = true;
    return ReplyKind::Configuration;
  }
  if (Contains(protocol, "fw-load")) return ReplyKind::FirmwareLoad;
  if (Contains(protocol, "fw-version")) return ReplyKind::FirmwareVersion;
  if (Contains(protocol, "file-transfer")) {
    dropFirst = true;
    return ReplyKind::FileTransfer;
  }
  if (withQuorlink && Contains(protocol, "quorlink")) return ReplyKind::QuorLink;
  return ReplyKind::None;
}

void FrameOnce(Packet& request, bool zeroPrefix, std::optional<std::uint8_t> reportByte) {
  if (request.framed_ || !request.wire_) return;
  Bytes& frame = *request.wire_;
  if (zeroPrefix) frame.insert(frame.begin(), std::uint8_t{0});
  // Inserted after the zero byte and so ends up before it: with both prefixes and report byte
  // 0x6A, the frame 01 02 becomes 6A 00 01 02.
  if (reportByte) frame.insert(frame.begin(), *reportByte);
  request.framed_ = true;
}

std::shared_ptr<Packet> MakeReply(ReplyKind kind, const SharedBytes& bytes, bool dropFirst) {
  SharedBytes data = bytes ? bytes : std::make_shared<Bytes>();
  if (dropFirst) {
    // A new vector is built so that other holders of the received bytes still see the first one.
    // Empty input gives an empty range instead of stepping past the end.
    data = std::make_shared<Bytes>(data->empty() ? data->end() : data->begin() + 1, data->end());
  }
  switch (kind) {
    case ReplyKind::Configuration:
      return std::make_shared<configuration::Packet>(data);
    case ReplyKind::FirmwareLoad:
      return std::make_shared<firmware_load::ReplyPacket>(data);
    case ReplyKind::FirmwareVersion:
      return std::make_shared<firmware_version::Packet>(data);
    case ReplyKind::FileTransfer:
      return std::make_shared<file_transfer::Packet>(data);
    case ReplyKind::QuorLink:
      return std::make_shared<quor_link::Packet>(data);
    case ReplyKind::None:
      break;
  }
  // Reached for None, which the Read methods of the facades rule out beforehand by throwing.
  return nullptr;
}

void PadTo(Bytes& frame, std::size_t size) {
  if (frame.size() < size) frame.resize(size, std::uint8_t{0});
}

void TraceFrame(const char* label, const std::string& protocol, const Bytes& frame, std::size_t keepForFile) {
  auto& agent = utilities::logging::g_traceAgent;
  if (!agent.IsEnabled()) return;
  std::size_t keep = frame.size();
  // The minimum protects short frames: with a limit of 8, a 5-byte frame is traced whole rather
  // than read beyond its end.
  if (Contains(protocol, "file-transfer")) keep = std::min(keep, keepForFile);
  auto traced = std::make_shared<Bytes>(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(keep));
  agent.Trace(utilities::logging::kTraceInfo, utilities::logging::kTraceComponentPkt, traced, "%s", label);
}

void ThrowUnknownProtocol(const char* facade, const std::string& protocol) {
  throw utilities::KitError(
      "ErrorTransport",
      std::string(facade) + " facade has no reply packet for protocol \"" + protocol + "\"");
}

}  // namespace bexlon::protocol::channel::detail
