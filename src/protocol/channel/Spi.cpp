/*
 * Exchanges packets over SPI by writing a prefixed, padded frame in one transfer and fetching the
 * reply through another. SetProtocol comes first, since it selects the report code whose high byte
 * leads each written frame, and Read chooses the reply class from the same protocol string.
 * Neither Read nor Write takes the mutex, so the caller holds Lock across the whole exchange.
 */
#include "protocol/channel/Spi.h"

#include "protocol/channel/FacadeSupport.h"

namespace bexlon::protocol::channel {

using namespace detail;

namespace {
std::mutex& SpiMutex() {
  // Created on first use, which the language makes thread-safe, and shared by every SPI instance.
  static std::mutex mutex;
  return mutex;
}
}  // namespace

SPI::SPI(std::shared_ptr<network::transport::SPIChannel> channel)
    : Facade(channel), spiChannel_(std::move(channel)) {}

void SPI::SetProtocol(const std::string& protocol) {
  protocol_ = protocol;
  PacketReportCode(protocol_, reportCode_);
}

void SPI::Lock() { SpiMutex().lock(); }

void SPI::Unlock() { SpiMutex().unlock(); }

bool SPI::Write(std::shared_ptr<Packet> request) {
  if (!request || !request->wire_ || !spiChannel_) return false;
  Bytes& frame = *request->wire_;
  FrameOnce(*request, false, static_cast<std::uint8_t>(reportCode_ >> 8));
  // The prefix counts towards the limit: 63 bytes become 64 and fit, while 64 become 65 and are
  // refused, with the prefix left in the packet.
  if (frame.size() > kReportFrameSize) return false;
  PadTo(frame, kReportFrameSize);
  TraceFrame("Cmd:", protocol_, frame, 1 + kFileTransferHeaderSize);
  return spiChannel_->Transfer(request->wire_);
}

std::shared_ptr<Packet> SPI::Read() {
  ReplyKind kind = ReplyKind::None;
  bool dropFirst = true;
  if (Contains(protocol_, "config")) {
    kind = ReplyKind::Configuration;
  } else if (Contains(protocol_, "fw-load")) {
    kind = ReplyKind::FirmwareLoad;
    dropFirst = false;
  } else if (Contains(protocol_, "file-transfer")) {
    kind = ReplyKind::FileTransfer;
  } else if (Contains(protocol_, "fw-version")) {
    kind = ReplyKind::FirmwareVersion;
  } else if (Contains(protocol_, "quorlink")) {
    kind = ReplyKind::QuorLink;
  }
  if (kind == ReplyKind::None || !spiChannel_) ThrowUnknownProtocol("SPI", protocol_);

  auto buffer = std::make_shared<Bytes>();
  bool ok = spiChannel_->Transfer(buffer);
  // Transfer mode 2 needs a second successful transfer before the received data is fetched.
  if (ok && spiChannel_->GetTransferMode() == 2) ok = spiChannel_->Transfer(buffer);
  SharedBytes received = ok ? spiChannel_->GetReceivedData() : nullptr;
  // Failure and an empty result look the same from here on; where the first byte is dropped, the
  // packet gets 63 zeros.
  if (!received || received->empty()) received = std::make_shared<Bytes>(kReportFrameSize, std::uint8_t{0});
  TraceFrame("Reply:", protocol_, *received, 1 + kFileTransferHeaderSize);
  return MakeReply(kind, received, dropFirst);
}

bool SPI::SendProtocolSelector() {
  if (!spiChannel_) return false;
  // Sent unpadded and without a packet; after "file-transfer" was selected, 0x6C6C gives the byte
  // 0x6C.
  return spiChannel_->Transfer(std::make_shared<Bytes>(1, static_cast<std::uint8_t>(reportCode_ >> 8)));
}

bool SPI::SendFirmwareLoadSelector() {
  if (!spiChannel_) return false;
  return spiChannel_->Transfer(std::make_shared<Bytes>(1, std::uint8_t{0x68}));
}

}  // namespace bexlon::protocol::channel
