// The base of the camera commands: the properties of the VYC70 camera and of
// generic UVC cameras, carried over the camera's standard camera-control and
// video-processing properties and over its extension units.
//
// A camera command is built by name from a command registry with the
// configuration agent's argument vector: [0] firmware description, [1]
// channel facade, [2..4] version, sequence and source bytes (unused here),
// [5] std::vector<int> values. Without element 5 (or with one of another
// type) the command is a read; with values it is a write. The command runs
// one exchange through the facade under the channel key "config": on a
// camera that is the UVC facade (protocol/channel/Uvc.h), which performs the
// operation that the request's name selects; on a simulated camera a mock
// facade answers from its state.
//
// Execute makes exactly one attempt and always ends with exactly one call of
// the callback: a facade that refuses the request, a camera that fails the
// operation and an exception from the facade (a mock value that fails to
// convert, a vanished camera) all become a failed Response. A facade that
// refuses with a reason of its own (Facade::WriteRefusal) gives it as the
// message, with empty details, as a configuration command does. Repeating a
// failed exchange is the agent's business.
//
// Threading: built on the caller's thread, executed on the agent's job
// thread, one thread at a time. No facade lock is taken. The request packet
// is shared with the facade, which may keep it after the exchange; the packet
// keeps the buffer it points to alive (see `dataOwner_`).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/command/Command.h"

namespace bexlon::device::camera {

using command::Response;
using command::ResponseCallback;

// Texts of the camera commands.
inline constexpr const char kPropertyNotSupportedText[] =
    "UnsupportedCommandException: property not supported.";
inline constexpr const char kRestoreDefaultsNotGettableText[] =
    "UnsupportedCommandException: RestoreDefaults is not gettable.";
inline constexpr const char kTrackingVectorText[] =
    "UnsupportedCommandException: this function requires a vector of 8 (eight) integers as its argument. ";
// A read of a command that can only be written is refused with this text
// before anything is sent.
inline constexpr const char kWriteOnlyText[] = "UnsupportedCommandException: this command is write only.";

class Command : public command::Command {
 public:
  // Builds the command::Command base from `args` (utilities::KitError for
  // fewer than two elements or mistyped elements 0 and 1) and takes element 5
  // as the values when it is a std::vector<int>.
  Command(std::vector<std::any> args, const ResponseCallback& callback);
  ~Command() override;

  // One exchange: '=' with the payload when the command holds values, else
  // '?'. Calls the callback exactly once.
  void Execute() override;
  // Default decoding: a 32-bit number from the first reply byte (signed when
  // `signedReply_` is set), -1 for an empty reply, and the byte's value name
  // as text when it has one.
  void ProcessResponse(std::shared_ptr<Response> response) override;

  std::uint8_t categoryId_ = 0;   // extension unit, for extension-unit commands
  std::uint8_t functionId_ = 0;   // control selector, for extension-unit commands
  std::uint8_t* data_ = nullptr;  // buffer the facade may fill (serial number only)
  std::int32_t controlId_ = 0;    // camera-control or video-processing property
  bool signedReply_ = false;
  std::vector<std::string> channelKinds_;
  std::vector<std::int32_t> values_;

 protected:
  // On a facade whose transport is a UVC channel: throws
  // UnsupportedCommandException(kPropertyNotSupportedText) unless the facade
  // is the UVC facade and the camera offers property `controlId_` of the
  // camera-control (true) or video-processing (false) interface. Any other
  // transport (mock file, mock server): nothing.
  void CheckControlSupported(bool isCameraControl);

  // Keeps `data_` alive for as long as the request packet lives.
  std::shared_ptr<void> dataOwner_;

 private:
  std::shared_ptr<Response> Exchange();
};

}  // namespace bexlon::device::camera
