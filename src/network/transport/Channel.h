#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "network/transport/ChannelType.h"

namespace bexlon::network::transport {

// Where the sequence numbers of the configuration requests sent over one
// channel stand: one count for every configuration agent that sends over
// it, whichever facade it sends through (a device's agent, and the identity
// probes' agents before it, each through a facade of its own over the same
// interface), so that no agent uses a number whose reply to another's
// request may still come. The agents say which number follows which; the
// count keeps the next number of each numbering (the configuration
// protocol's and QLP's), once one has been taken. An agent holds `mutex`
// from reading the next number until it has moved it past the numbers its
// request takes. (The file-transfer and firmware-load agents number their
// own requests.)
struct SequenceCount {
  std::mutex mutex;
  std::optional<std::uint8_t> configuration;  // guarded by mutex
  std::optional<std::uint8_t> quorlink;       // guarded by mutex
};

// One raw frame transport that a connection offers (a HID interface, a bulk
// interface, a camera, a mock device file, a mock-server device).
//
// Lifetime: channels are created with std::make_shared by the channel-list
// builders and shared between a connection's channel list and the facades
// that use them; a concrete channel owns its system handles and releases
// them in its destructor.
//
// Threading: `name_`, `type_` and `plug_` are set in the concrete
// constructor and never change afterwards, so they may be read from any
// thread; `sequences_` is guarded by its own mutex. Each concrete channel
// documents the concurrency of its own transfers.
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
  // The configuration agents' one count of sequence numbers over the
  // channel.
  SequenceCount sequences_;

 protected:
  Channel() = default;
};

}  // namespace bexlon::network::transport
