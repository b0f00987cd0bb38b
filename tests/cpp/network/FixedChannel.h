// A channel without a transport, for tests of connections and monitors.
#pragma once

#include <cstddef>

#include "network/transport/Channel.h"

namespace bexlon::testing {

class FixedChannel : public network::transport::Channel {
 public:
  std::size_t GetMaxWriteSize() const override { return 64; }
  std::size_t GetMaxReadSize() const override { return 64; }
};

}  // namespace bexlon::testing
