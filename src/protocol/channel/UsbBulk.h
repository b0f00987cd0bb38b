#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "network/transport/BulkChannel.h"
#include "protocol/channel/Facade.h"

namespace bexlon::protocol::channel {

// A protocol over the WinUSB bulk channel: "loopback" frames padded to 512
// bytes without a report byte; configuration, firmware-load,
// firmware-version and file-transfer frames behind their report byte, padded
// to 64 bytes. The bulk facade does not know "quorlink".
//
// Threading: Lock and Unlock do nothing. Write frames the request packet in
// place once (then sets its `framed_` flag), so writing the same packet
// again sends the same bytes.
class UsbBulk : public Facade {
 public:
  explicit UsbBulk(std::shared_ptr<network::transport::BulkChannel> channel);
  ~UsbBulk() override = default;

  // The reply of the selected protocol from one IN transfer, built from
  // exactly the bytes that arrived. A transfer that brought nothing gives
  // the reply packets no bytes: the configuration, file-transfer and
  // firmware-load replies then throw std::out_of_range ("invalid vector
  // subscript"), which fails the exchange; a firmware-version reply carries
  // no bytes. Throws utilities::KitError("ErrorTransport") without reading
  // for a protocol it does not speak.
  std::shared_ptr<Packet> Read() override;
  // False for a null packet, a frame longer than its padded size (64, or
  // 512 for "loopback"), or a transfer the channel refuses (a frame longer
  // than the OUT pipe's packet size among them).
  bool Write(std::shared_ptr<Packet> request) override;
  void SetProtocol(const std::string& protocol) override;
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }

  std::uint16_t ReportCode() const { return reportCode_; }
  bool ZeroPrefix() const { return zeroPrefix_; }

 private:
  std::shared_ptr<network::transport::BulkChannel> bulkChannel_;
  std::uint16_t reportCode_ = 0;
  bool zeroPrefix_ = false;
};

}  // namespace bexlon::protocol::channel
