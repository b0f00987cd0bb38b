#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/transport/Channel.h"

namespace bexlon::network::physical {

// One attached device as a monitor found it.
//
// Identity: two connections with equal `name_` (exact, case-sensitive) are
// the same connection for the monitors. A USB connection's name is its
// container id as braced lower-case GUID text.
//
// Lifetime: created by the monitors with std::make_shared and shared between
// the monitor's known list, the events and the device core. Every concrete
// connection calls RefreshChannels() as the last step of its constructor.
//
// Threading: a connection carries no lock. RefreshChannels() replaces
// `channels_` while it runs; it is called on the monitor's job thread while
// the connection is new and later only by the device core on its own job
// thread while it handles that connection.
class Connection {
 public:
  virtual ~Connection() = default;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Number of channels in the cached list; does not enumerate.
  virtual std::size_t GetChannelCount() const { return channels_.size(); }

  // Enumerates the channels the device offers now and returns new channel
  // objects. An enumeration that finds nothing yields an empty list.
  virtual std::vector<std::shared_ptr<transport::Channel>> GetChannels() = 0;

  // Rebuilds `channels_` from GetChannels(): the fresh enumeration in its
  // order, with a repeated channel object kept once. Old channel objects are
  // dropped by the connection (a facade that still holds one keeps it).
  void RefreshChannels();

  std::wstring name_;
  std::vector<std::shared_ptr<transport::Channel>> channels_;
  // The ConnectionType code, assigned in the concrete constructor's body.
  std::int32_t type_ = -1;

 protected:
  Connection() = default;
};

}  // namespace bexlon::network::physical
