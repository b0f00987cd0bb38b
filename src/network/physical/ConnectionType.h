#pragma once

#include <cstdint>

namespace bexlon::network::physical {

// Kind code of a connection and of the monitor that finds it. No monitor
// creates Spi or Udp connections, but the choice of connection facade still
// recognises both values.
enum class ConnectionType : std::int32_t {
  Usb = 0,
  Spi = 1,
  File = 2,    // a mock device file
  Socket = 3,  // a device of a mock-server session
  Udp = 4,
};

}  // namespace bexlon::network::physical
