// The connection facades of a USB connection, an SPI connection and a UDP
// socket device connection.
//
// Usb builds, over the connection's cached channel list (not refreshed):
// on the maker's devices a Hid facade per HID channel by usage page
// (0x000B "headset", 0x000C "cntrl", 0xFFA0 three facades "fw-load",
// "fw-version", "fw-file", 0xFFA2 "config", 0xFFCC "quorlink") and a UsbBulk
// facade "bulk-transfer"; on the maker's camera four Uvc facades per UVC
// channel ("fw-load", "fw-version", "fw-file", "config"); on any other
// device one Uvc facade "config" per UVC channel. A later channel with the
// same key replaces the earlier facade.
//
// Threading and lifetime as for every connection facade.
#pragma once

#include <memory>

#include "network/physical/DormantConnections.h"
#include "network/physical/UsbMonitor.h"
#include "protocol/connection/Facade.h"

namespace bexlon::protocol::connection {

inline constexpr std::int32_t kMakerVendorId = 0x5C93;
inline constexpr std::int32_t kMakerCameraProductId = 0x0011;

class Usb : public Facade {
 public:
  explicit Usb(std::shared_ptr<network::physical::UsbConnection<platform::Guid>> connection);
  std::shared_ptr<network::physical::UsbConnection<platform::Guid>> usbConnection_;
};

// Five SPI facades over the connection's first channel when it is an
// SPIChannel ("fw-load", "fw-version", "fw-file", "config", "quorlink");
// none otherwise.
class SPI : public Facade {
 public:
  explicit SPI(std::shared_ptr<network::physical::SPIConnection> connection);
  // Always 2 (KRN160).
  int GetProductType() const { return 2; }
  std::shared_ptr<network::physical::SPIConnection> spiConnection_;
};

// One UDPSockChannelFacade "quorlink" (read time-out 300 ms) over the
// connection's first channel when it is a UDPSocketChannel; none otherwise.
class UDPSockConnectionFacade : public Facade {
 public:
  explicit UDPSockConnectionFacade(std::shared_ptr<network::physical::UDPSocketDeviceConnection> connection);
  // From the device record: 5 system hub, 6 audio bar, 7 microphone pod,
  // 8 unrecognised (also for a record too short to hold the ids).
  int GetProductType() const;
  // 0 release, 1 development, 2 manufacturing, 3 anything else.
  int GetBuildType() const;
  std::shared_ptr<network::physical::UDPSocketDeviceConnection> udpConnection_;
};

}  // namespace bexlon::protocol::connection
