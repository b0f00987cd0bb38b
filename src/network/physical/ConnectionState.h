#pragma once

#include <memory>

#include "network/physical/Connection.h"

namespace bexlon::network::physical {

// Payload of a monitor's events: one connection that appeared or vanished.
// Exactly one of the two flags is true. The flags are plain values, so a
// receiver may keep a copy of the state beyond the publishing call.
struct ConnectionState {
  std::shared_ptr<Connection> connection;
  bool added = false;
  bool removed = false;
};

}  // namespace bexlon::network::physical
