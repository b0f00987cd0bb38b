// The SPI and UDP socket device connections. No monitor creates them; the
// device core's choice of connection facade still recognises their kinds,
// and their connection facades are complete.
//
// Both carry the channel list they are built with (an SPIChannel or a
// UDPSocketChannel first); the UDP connection also keeps the device record
// whose first bytes are the vendor id (16 bits, little-endian), the product
// id (16 bits, little-endian) and a build-type byte.
//
// Threading and lifetime as for every Connection.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "network/physical/Connection.h"
#include "network/physical/ConnectionType.h"

namespace bexlon::network::physical {

class SPIConnection : public Connection {
 public:
  explicit SPIConnection(std::vector<std::shared_ptr<transport::Channel>> channels)
      : offered_(std::move(channels)) {
    type_ = static_cast<std::int32_t>(ConnectionType::Spi);
    RefreshChannels();
  }
  std::vector<std::shared_ptr<transport::Channel>> GetChannels() override { return offered_; }

 private:
  std::vector<std::shared_ptr<transport::Channel>> offered_;
};

class UDPSocketDeviceConnection : public Connection {
 public:
  UDPSocketDeviceConnection(std::vector<std::uint8_t> deviceRecord,
                            std::vector<std::shared_ptr<transport::Channel>> channels)
      : deviceRecord_(std::move(deviceRecord)), offered_(std::move(channels)) {
    type_ = static_cast<std::int32_t>(ConnectionType::Udp);
    RefreshChannels();
  }
  std::vector<std::shared_ptr<transport::Channel>> GetChannels() override { return offered_; }

  const std::vector<std::uint8_t> deviceRecord_;

 private:
  std::vector<std::shared_ptr<transport::Channel>> offered_;
};

}  // namespace bexlon::network::physical
