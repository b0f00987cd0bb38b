/*
 * Sends protocol packets as UDP datagrams and turns what comes back into reply packets.
 * SetProtocol must run first, since it derives the report code that both directions use: the high
 * byte goes out with the frame, the low byte is handed to the channel's read. For a code of
 * 0x1234, Write frames with 0x12 and Read passes 0x34. Neither method takes the lock, so the
 * caller brackets an exchange with Lock and Unlock.
 */
#include "protocol/channel/UdpSockChannelFacade.h"

#include <mutex>

#include "protocol/channel/FacadeSupport.h"

namespace bexlon::protocol::channel {

using namespace detail;

namespace {
std::mutex& UdpMutex() {
  static std::mutex mutex;
  return mutex;
}
}  // namespace

UDPSockChannelFacade::UDPSockChannelFacade(std::shared_ptr<network::transport::UDPSocketChannel> channel)
    : Facade(channel), udpChannel_(std::move(channel)) {}

void UDPSockChannelFacade::SetProtocol(const std::string& protocol) {
  protocol_ = protocol;
  PacketReportCode(protocol_, reportCode_);
  isQuorlink_ = Contains(protocol_, "quorlink");
}

void UDPSockChannelFacade::Lock() { UdpMutex().lock(); }

void UDPSockChannelFacade::Unlock() { UdpMutex().unlock(); }

bool UDPSockChannelFacade::Write(std::shared_ptr<Packet> request) {
  if (!request || !request->wire_ || !udpChannel_) return false;
  Bytes& frame = *request->wire_;
  std::optional<std::uint8_t> reportByte;
  if (!Contains(protocol_, "quorlink")) reportByte = static_cast<std::uint8_t>(reportCode_ >> 8);
  FrameOnce(*request, false, reportByte);
  TraceFrame("Cmd:", protocol_, frame, 1 + kFileTransferHeaderSize);
  return udpChannel_->Write(request->wire_, true);
}

std::shared_ptr<Packet> UDPSockChannelFacade::Read() {
  bool dropFirst = false;
  const ReplyKind kind = ReportReplyKind(protocol_, true, dropFirst);
  if (kind == ReplyKind::None || !udpChannel_) ThrowUnknownProtocol("UDP", protocol_);

  SharedBytes bytes = udpChannel_->Read(static_cast<std::uint8_t>(reportCode_ & 0xFF),
                                        static_cast<std::uint8_t>(isQuorlink_ ? 1 : 0), readTimeoutMs_, true);
  // A missing datagram becomes an all-zero frame, so MakeReply has bytes to parse and a time-out
  // does not surface here as an error.
  if (!bytes || bytes->empty()) bytes = std::make_shared<Bytes>(kReportFrameSize, std::uint8_t{0});
  TraceFrame("Reply:", protocol_, *bytes, 1 + kFileTransferHeaderSize);
  return MakeReply(kind, bytes, dropFirst);
}

}  // namespace bexlon::protocol::channel
