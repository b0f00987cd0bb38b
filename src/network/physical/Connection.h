#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
// Threading: the cached channel list is guarded, so the monitors, the
// device core and the connection facades of many devices may read it
// (Channels, GetChannelCount) while RefreshChannels replaces it on another
// thread; a reader sees a whole list, never a half-built one. RefreshChannels
// calls themselves are serialised. `name_` and `type_` are set by the concrete
// constructor and only read afterwards.
class Connection {
 public:
  virtual ~Connection() = default;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Number of channels in the cached list; does not enumerate.
  virtual std::size_t GetChannelCount() const;

  // A copy of the cached channel list (the channels themselves are shared).
  std::vector<std::shared_ptr<transport::Channel>> Channels() const;

  // The plugs the cached channels reach (Channel::plug_), sorted: two
  // listings of a device give the same list while it stays plugged, and
  // another once it has been unplugged and plugged again. Does not
  // enumerate.
  std::vector<std::wstring> Plugs() const;

  // Enumerates the channels the device offers now and returns new channel
  // objects. An enumeration that finds nothing yields an empty list.
  virtual std::vector<std::shared_ptr<transport::Channel>> GetChannels() = 0;

  // Rebuilds the cached list from GetChannels(): the old list is released
  // first, then it becomes the fresh enumeration in its order, with a
  // repeated channel object kept once. Old channel objects are dropped by the
  // connection (a facade that still holds one keeps it).
  void RefreshChannels();

  // True for a connection known when it was made to lead to no device (a
  // mock file whose document describes none): the device core gives it up
  // without waiting for its channels to get ready.
  virtual bool DescribesNoDevice() const { return false; }

  std::wstring name_;
  // The ConnectionType code, assigned in the concrete constructor's body.
  std::int32_t type_ = -1;

 protected:
  Connection() = default;

  // Replaces the cached list as it stands (no enumeration, no de-duplication).
  void SetChannels(std::vector<std::shared_ptr<transport::Channel>> channels);

 private:
  std::mutex refreshMutex_;  // serialises RefreshChannels
  mutable std::mutex channelsMutex_;
  std::vector<std::shared_ptr<transport::Channel>> channels_;  // guarded by channelsMutex_
};

}  // namespace bexlon::network::physical
