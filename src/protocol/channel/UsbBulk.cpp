/*
 * Carries one protocol's frames over bulk transfers, one OUT transfer for a write and one IN
 * transfer for a read. SetProtocol selects the report code first; Write then frames, pads and
 * sends, and Read picks the reply type from the same protocol name.
 */
#include "protocol/channel/UsbBulk.h"

#include "protocol/channel/FacadeSupport.h"

namespace bexlon::protocol::channel {

using namespace detail;

UsbBulk::UsbBulk(std::shared_ptr<network::transport::BulkChannel> channel)
    : Facade(channel), bulkChannel_(std::move(channel)) {}

void UsbBulk::SetProtocol(const std::string& protocol) {
  protocol_ = protocol;
  if (Contains(protocol_, "config")) {
    // Both bytes of this code are equal; returning early keeps PacketReportCode from being
    // consulted for configuration.
    reportCode_ = 0x6A6A;
    if (bulkChannel_ && bulkChannel_->ProductId() == 0x0001) zeroPrefix_ = true;
    return;
  }
  PacketReportCode(protocol_, reportCode_);
}

bool UsbBulk::Write(std::shared_ptr<Packet> request) {
  if (!request || !request->wire_ || !bulkChannel_) return false;
  Bytes& frame = *request->wire_;
  const bool loopback = Contains(protocol_, "loopback");
  std::optional<std::uint8_t> reportByte;
  if (!loopback) reportByte = static_cast<std::uint8_t>(reportCode_ >> 8);
  FrameOnce(*request, zeroPrefix_, reportByte);
  const std::size_t size = loopback ? kLoopbackFrameSize : kReportFrameSize;
  // The check follows framing, so added bytes count: a 64-byte report frame has room for 63 bytes
  // behind its report byte. An oversized frame is refused, not cut.
  if (frame.size() > size) return false;
  PadTo(frame, size);
  TraceFrame("Cmd:", protocol_, frame, (zeroPrefix_ ? 2 : 1) + kFileTransferHeaderSize);
  return bulkChannel_->Write(request->wire_);
}

std::shared_ptr<Packet> UsbBulk::Read() {
  bool dropFirst = false;
  // Loopback is decided before ReportReplyKind is asked, and its replies are parsed as
  // firmware-load replies with dropFirst left false.
  const ReplyKind kind = Contains(protocol_, "loopback") ? ReplyKind::FirmwareLoad
                                                         : ReportReplyKind(protocol_, false, dropFirst);
  if (kind == ReplyKind::None || !bulkChannel_) ThrowUnknownProtocol("USB bulk", protocol_);

  // A transfer that brought nothing (time-out, failure, a channel without
  // pipes) gives no bytes: the reply packets refuse them (std::out_of_range),
  // so the exchange fails instead of reading an invented reply.
  SharedBytes bytes = bulkChannel_->Read();
  if (!bytes) bytes = std::make_shared<Bytes>();
  TraceFrame("Reply:", protocol_, *bytes, 1 + kFileTransferHeaderSize);
  return MakeReply(kind, bytes, dropFirst);
}

}  // namespace bexlon::protocol::channel
