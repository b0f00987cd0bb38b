#pragma once

#include <cstdint>

namespace bexlon::network::transport {

// Kind code of a transport channel. Values 2 and 5 are not given to any
// channel. Consumers tell channels apart by their concrete class; the code
// is informational.
enum class ChannelType : std::int32_t {
  Hid = 0,
  Uvc = 1,
  File = 3,
  Socket = 4,
  Bulk = 6,
};

}  // namespace bexlon::network::transport
