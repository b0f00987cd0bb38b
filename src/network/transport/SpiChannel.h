// The SPI transport of the SPI channel facades. A stand-in: no connection
// creates one, and every transfer fails without sending or receiving.
//
// Its channel type code is 2, the value the SPI facades and the file and
// firmware steps test for. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "network/transport/Channel.h"

namespace bexlon::network::transport {

class SPIChannel : public Channel {
 public:
  static constexpr std::int32_t kChannelType = 2;

  SPIChannel();
  ~SPIChannel() override = default;

  std::size_t GetMaxWriteSize() const override { return 64; }
  std::size_t GetMaxReadSize() const override { return 64; }

  // Always false; nothing is sent or received.
  bool Transfer(std::shared_ptr<std::vector<std::uint8_t>> data);
  // No transfer mode asks for a second transfer: always 0.
  std::int32_t GetTransferMode() const { return 0; }
  // No data is ever received: always an empty pointer.
  std::shared_ptr<std::vector<std::uint8_t>> GetReceivedData() const { return nullptr; }
};

}  // namespace bexlon::network::transport
