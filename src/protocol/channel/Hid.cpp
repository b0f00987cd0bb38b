#include "protocol/channel/Hid.h"

#include <algorithm>

#include "Utilities/LateReplyWait.h"
#include "protocol/channel/FacadeSupport.h"

namespace bexlon::protocol::channel {

using namespace detail;

Hid::Hid(std::shared_ptr<network::transport::HidChannel> channel)
    : Facade(channel), hidChannel_(std::move(channel)) {
  // A report written is the device's: the write completes only once the
  // device has taken it (a feature report's control transfer, an interrupt
  // transfer), and the device answers when it has done what was asked.
  lateReplies_.Allow(std::chrono::milliseconds(utilities::kLateReplyWaitMs));
}

void Hid::SetProtocol(const std::string& protocol) {
  protocol_ = protocol;
  if (Contains(protocol_, "config")) {
    reportCode_ = 0x6A6A;
    if (hidChannel_ && hidChannel_->ProductId() == 0x0001) zeroPrefix_ = true;
    return;
  }
  if (PacketReportCode(protocol_, reportCode_)) return;
  if (Contains(protocol_, "quorlink")) reportCode_ = 0xCCCC;
}

bool Hid::Write(std::shared_ptr<Packet> request) {
  if (!request || !request->wire_ || !hidChannel_) return false;
  Bytes& frame = *request->wire_;
  std::optional<std::uint8_t> reportByte;
  if (!Contains(protocol_, "quorlink")) reportByte = static_cast<std::uint8_t>(reportCode_ >> 8);
  FrameOnce(*request, zeroPrefix_, reportByte);
  TraceFrame("Cmd:", protocol_, frame, (zeroPrefix_ ? 2 : 1) + kFileTransferHeaderSize);
  if (frame.size() > kReportFrameSize) return false;
  PadTo(frame, kReportFrameSize);
  return hidChannel_->Write(request->wire_);
}

std::shared_ptr<Packet> Hid::Read() {
  bool dropFirst = false;
  const ReplyKind kind = ReportReplyKind(protocol_, true, dropFirst);
  if (kind == ReplyKind::None || !hidChannel_) ThrowUnknownProtocol("HID", protocol_);
  // A firmware-load report starts with its report id (0x68); the reply code
  // the load's check judges is the byte after it.
  if (kind == ReplyKind::FirmwareLoad) dropFirst = true;

  SharedBytes bytes = hidChannel_->Read(static_cast<std::uint8_t>(reportCode_ & 0xFF));
  // A read that brought nothing is the report id and zeros; a device whose
  // feature report keeps its last reply until it has a new one hands that
  // one out again. Only a report other than the last one heard came from
  // the device now for certain; the last one again, with no empty read
  // between them, may be the device repeating itself (a refusal without a
  // request number) or the report it still holds (LateReplies::HeardAgain).
  // A read that brought nothing shows that the device holds no report: the
  // next one it hands out, whatever its bytes, it sent anew.
  const bool brought = bytes->size() > 1 &&
                       std::any_of(bytes->begin() + 1, bytes->end(), [](std::uint8_t b) { return b != 0; });
  {
    std::lock_guard<std::mutex> lock(heardMutex_);
    if (!brought) {
      lastHeard_.clear();
    } else if (*bytes != lastHeard_) {
      lastHeard_ = *bytes;
      lateReplies_.Heard();
    } else {
      lateReplies_.HeardAgain();
    }
  }
  TraceFrame("Reply:", protocol_, *bytes, 1 + kFileTransferHeaderSize);
  return MakeReply(kind, bytes, dropFirst);
}

}  // namespace bexlon::protocol::channel
