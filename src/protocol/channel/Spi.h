#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "network/transport/SpiChannel.h"
#include "protocol/channel/Facade.h"

namespace bexlon::protocol::channel {

// The configuration, firmware-load, firmware-version, file-transfer and
// quorlink protocols over an SPI transport. Dormant: no connection creates an
// SPI channel, and the SPI transport's transfers always fail.
//
// Threading: all SPI facades share one process-wide mutex, taken by Lock and
// released by Unlock (not recursive: lock once per exchange, preferably
// through FacadeLock). Write frames the request packet in place once.
class SPI : public Facade {
 public:
  explicit SPI(std::shared_ptr<network::transport::SPIChannel> channel);
  ~SPI() override = default;

  // A failed transfer is read as 64 zero bytes. Throws
  // utilities::KitError("ErrorTransport") without a transfer for a
  // protocol it does not speak.
  std::shared_ptr<Packet> Read() override;
  bool Write(std::shared_ptr<Packet> request) override;
  void SetProtocol(const std::string& protocol) override;
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }
  // Takes the SPI mutex; std::system_error when it cannot be taken.
  void Lock() override;
  void Unlock() override;

  // One-byte frame with the high byte of the report code.
  bool SendProtocolSelector();
  // One-byte frame 0x68.
  bool SendFirmwareLoadSelector();

  std::uint16_t ReportCode() const { return reportCode_; }

 private:
  std::shared_ptr<network::transport::SPIChannel> spiChannel_;
  std::uint16_t reportCode_ = 0;
};

}  // namespace bexlon::protocol::channel
