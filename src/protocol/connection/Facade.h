// A connection facade: the set of channel facades, keyed by channel key
// ("config", "quorlink", "fw-load", "fw-version", "fw-file", "bulk-transfer",
// "cntrl", "headset"), that one physical connection offers its device.
//
// Lifetime: created with std::make_shared and shared by the device, its
// connection list and the device core's probes. Built complete by the
// concrete constructor and never changed afterwards (a device whose channels
// change needs a new connection facade).
//
// Threading: built on one thread before it is shared; afterwards only read,
// so GetChannels may be called from any thread. Every channel facade leaves
// the constructor with an empty protocol text.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "network/physical/Connection.h"
#include "protocol/channel/Facade.h"

namespace bexlon::protocol::connection {

using ChannelMap = std::map<std::string, std::shared_ptr<channel::Facade>>;

class Facade {
 public:
  explicit Facade(std::shared_ptr<network::physical::Connection> connection)
      : connection_(std::move(connection)) {}
  virtual ~Facade() {
    channels_.clear();
    connection_.reset();
  }
  Facade(const Facade&) = delete;
  Facade& operator=(const Facade&) = delete;

  // A copy of the map; the facades themselves are shared.
  ChannelMap GetChannels() const { return channels_; }

  std::shared_ptr<network::physical::Connection> connection_;
  ChannelMap channels_;
};

}  // namespace bexlon::protocol::connection
