/*
 * Sets the type code; the transfer ignores its argument and reports failure.
 */
#include "network/transport/SpiChannel.h"

namespace bexlon::network::transport {

SPIChannel::SPIChannel() { type_ = kChannelType; }

bool SPIChannel::Transfer(std::shared_ptr<std::vector<std::uint8_t>> /*data*/) { return false; }

}  // namespace bexlon::network::transport
