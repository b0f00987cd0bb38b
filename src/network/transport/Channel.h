#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/transport/ChannelType.h"

namespace bexlon::network::transport {

// One raw frame transport that a connection offers (a HID interface, a bulk
// interface, a camera, a mock device file, a mock-server device).
//
// Lifetime: channels are created with std::make_shared by the channel-list
// builders and shared between a connection's channel list and the facades
// that use them; a concrete channel owns its system handles and releases
// them in its destructor.
//
// Threading: the base holds no lock. `name_`, `type_` and `plug_` are set in
// the concrete constructor and never change afterwards, so they may be read from
// any thread. Each concrete channel documents the concurrency of its own
// transfers.
class Channel {
 public:
  virtual ~Channel() = default;

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Largest number of bytes the channel moves in one transfer.
  virtual std::size_t GetMaxWriteSize() const = 0;
  virtual std::size_t GetMaxReadSize() const = 0;

  // Set by the concrete channel: a HID channel's handle value in decimal, a
  // file channel's path, a socket channel's device id, ...
  std::wstring name_;
  // The ChannelType code, assigned in the concrete constructor.
  std::int32_t type_ = -1;
  // What names the plug of the device the channel reaches, set in the
  // concrete constructor: a HID or bulk channel's interface path, a camera
  // channel's video-input path and plug. On Linux each holds the kernel's
  // device number of the plug, so a device unplugged and plugged again gets
  // another. Empty for channels that reach no USB device (files, sockets).
  std::wstring plug_;

 protected:
  Channel() = default;
};

}  // namespace bexlon::network::transport
