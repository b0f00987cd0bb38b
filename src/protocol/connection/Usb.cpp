/*
 * Turns the channels of one physical connection into the keyed facades that callers fetch with
 * GetChannels. Each constructor takes the connection's channel list once, picks channels by their
 * runtime type and fills channels_; a null connection or an unsuitable channel leaves the map
 * without those entries instead of throwing. The UDP class also classifies its device from the raw
 * device record, independently of the channels.
 */
#include "protocol/connection/Usb.h"

#include "Utilities/ByteOrder.h"
#include "network/transport/BulkChannel.h"
#include "network/transport/HidChannel.h"
#include "network/transport/SpiChannel.h"
#include "network/transport/UdpChannel.h"
#include "network/transport/UvcChannel.h"
#include "protocol/channel/Hid.h"
#include "protocol/channel/Spi.h"
#include "protocol/channel/UdpSockChannelFacade.h"
#include "protocol/channel/UsbBulk.h"
#include "protocol/channel/Uvc.h"

namespace bexlon::protocol::connection {

namespace transport = network::transport;

// Bases are initialized first, so Facade copies the shared pointer before this class moves it.
// Both then hold the connection, and the body must test usbConnection_ rather than the emptied
// argument.
Usb::Usb(std::shared_ptr<network::physical::UsbConnection<platform::Guid>> connection)
    : Facade(connection), usbConnection_(std::move(connection)) {
  if (!usbConnection_) return;
  const auto list = usbConnection_->Channels();
  const bool maker = usbConnection_->vendorId == kMakerVendorId;
  if (maker) {
    for (const auto& channel : list) {
      if (auto hid = std::dynamic_pointer_cast<transport::HidChannel>(channel)) {
        switch (hid->UsagePage()) {
          case 0x000B:
            channels_["headset"] = std::make_shared<channel::Hid>(hid);
            break;
          case 0x000C:
            channels_["cntrl"] = std::make_shared<channel::Hid>(hid);
            break;
          case 0xFFA0:
            channels_["fw-load"] = std::make_shared<channel::Hid>(hid);
            channels_["fw-version"] = std::make_shared<channel::Hid>(hid);
            channels_["fw-file"] = std::make_shared<channel::Hid>(hid);
            break;
          case 0xFFA2:
            channels_["config"] = std::make_shared<channel::Hid>(hid);
            break;
          case 0xFFCC:
            channels_["quorlink"] = std::make_shared<channel::Hid>(hid);
            break;
          default:
            break;
        }
      } else if (auto bulk = std::dynamic_pointer_cast<transport::BulkChannel>(channel)) {
        channels_["bulk-transfer"] = std::make_shared<channel::UsbBulk>(bulk);
      }
    }
    // This second pass runs after the HID facades are in place, so on the camera a UVC channel
    // replaces entries under these four keys, while "headset", "cntrl", "quorlink" and
    // "bulk-transfer" stay.
    if (usbConnection_->productId == kMakerCameraProductId) {
      for (const auto& channel : list) {
        if (auto uvc = std::dynamic_pointer_cast<transport::UvcChannel>(channel)) {
          channels_["fw-load"] = std::make_shared<channel::Uvc>(uvc);
          channels_["fw-version"] = std::make_shared<channel::Uvc>(uvc);
          channels_["fw-file"] = std::make_shared<channel::Uvc>(uvc);
          channels_["config"] = std::make_shared<channel::Uvc>(uvc);
        }
      }
      return;
    }
  }
  // Maker devices other than the camera get here too, so a UVC channel there replaces a "config"
  // facade made from a HID channel.
  for (const auto& channel : list) {
    if (auto uvc = std::dynamic_pointer_cast<transport::UvcChannel>(channel)) {
      channels_["config"] = std::make_shared<channel::Uvc>(uvc);
    }
  }
}

SPI::SPI(std::shared_ptr<network::physical::SPIConnection> connection)
    : Facade(connection), spiConnection_(std::move(connection)) {
  if (!spiConnection_) return;
  const auto list = spiConnection_->Channels();
  // The empty test must come first, because front() on an empty list is undefined; a first channel
  // of another type casts to null.
  auto spi = list.empty() ? nullptr : std::dynamic_pointer_cast<transport::SPIChannel>(list.front());
  if (!spi) return;  // no SPI channel: the agents report the missing facade
  for (const char* key : {"fw-load", "fw-version", "fw-file", "config", "quorlink"}) {
    channels_[key] = std::make_shared<channel::SPI>(spi);
  }
}

UDPSockConnectionFacade::UDPSockConnectionFacade(
    std::shared_ptr<network::physical::UDPSocketDeviceConnection> connection)
    : Facade(connection), udpConnection_(std::move(connection)) {
  if (!udpConnection_) return;
  const auto list = udpConnection_->Channels();
  auto udp = list.empty() ? nullptr : std::dynamic_pointer_cast<transport::UDPSocketChannel>(list.front());
  if (!udp) return;
  // The UDP facade's read time-out is 300 ms from its construction.
  channels_["quorlink"] = std::make_shared<channel::UDPSockChannelFacade>(udp);
}

int UDPSockConnectionFacade::GetProductType() const {
  // The conditional yields a temporary vector, which the const reference keeps alive until the
  // function returns.
  const auto& record = udpConnection_ ? udpConnection_->deviceRecord_ : std::vector<std::uint8_t>{};
  if (record.size() < 4) return 8;
  // The record begins with two little-endian ids: bytes 93 5C 04 80 read as vendor 0x5C93 and
  // product 0x8004, giving 5.
  const int vendor = utilities::GetLe16(record.data());
  const int product = utilities::GetLe16(record.data() + 2);
  if (vendor != kMakerVendorId) return 8;
  switch (product) {
    case 0x0004:
    case 0x8004:
      return 5;
    case 0x0104:
    case 0x8104:
      return 6;
    case 0x0204:
    case 0x8204:
      return 7;
    default:
      return 8;
  }
}

int UDPSockConnectionFacade::GetBuildType() const {
  const auto& record = udpConnection_ ? udpConnection_->deviceRecord_ : std::vector<std::uint8_t>{};
  // The build byte is the fifth, so a 4-byte record can still yield a product type but gives build
  // type 3.
  if (record.size() < 5) return 3;
  const std::uint8_t build = record[4];
  return build <= 2 ? build : 3;
}

}  // namespace bexlon::protocol::connection
