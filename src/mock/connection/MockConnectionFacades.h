// The connection facades of the two kinds of mock connection, and the
// identity a mock gives the device core without being asked over a protocol.
//
// connection::File (a mock device file) holds four channel::File facades,
// "fw-load", "fw-version", "fw-file" and "config", each with its own
// document, all over the connection's one FileChannel; it has no "quorlink".
// connection::SockConnectionFacade (a device of a mock-server session) holds
// five channel::SockChannelFacade facades, the same keys and "quorlink", over
// the connection's one SocketChannel. No protocol text is set: each agent
// sets it on the facade it takes. A connection whose first channel is
// missing or of another kind gets no facades at all (the device core then
// finds it not ready and gives it up).
//
// Identity readers (codes of records/device/ProductType.h and
// firmware/Firmware.h BuildType):
// - File reads the mock file anew at every call (a text read before is not
//   parsed again: mock/channel/MockFileText.h): build type from
//   "buildType" ("release" 0, "development" 1, "manufacturing" 2, other text
//   3; absent or not text 0; a file that cannot be read or parsed 3);
//   product type from "type" (exact names, then the ZEP rules with the
//   component counts, 8 for anything it cannot tell); IsDefaultAudioDevice
//   from "state" "defaultDeviceStatus".
// - SockConnectionFacade reads the device record the server listed: its
//   build-type and type texts (the ZEP names, no "morlind", no counts).
// - File::ReadWhole tells whether the mock file reads as one whole document
//   now, and which version of the file that is, for a reader that must not
//   take a half-written file for a device (the device core's reading of a
//   mock device).
//
// Threading: built on one thread, then only read (see protocol/connection/
// Facade.h); the identity readers keep no state and may run on any thread.
// Lifetime: made with std::make_shared by the device core; each facade
// shares its connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "mock/channel/File.h"
#include "mock/connection/FileConnectionMonitor.h"
#include "mock/connection/SocketConnectionMonitor.h"
#include "protocol/connection/Facade.h"

namespace bexlon::protocol::connection {

// "manufacturing" 2, "release" 0, "development" 1, anything else 3.
int BuildTypeFromText(const std::string& text);
class File : public Facade {
 public:
  // Builds the channel facades (CreateChannels). `timing` is handed to every
  // channel::File (its reboot gap and sleeper).
  explicit File(std::shared_ptr<network::physical::FileConnection> connection,
                channel::File::Timing timing = {});

  // Fills the map; a facade already under a key is replaced.
  void CreateChannels();

  int GetBuildType() const;
  int GetProductType() const;
  // True when "state" is not an object or has no "defaultDeviceStatus";
  // otherwise whether that is the text "default". Throws std::runtime_error
  // when the file cannot be read or parsed or is not an object, and the
  // JSON library's type error when the member is not text.
  bool IsDefaultAudioDevice() const;

  // One version of the mock file: its last-write time and size.
  using DocumentVersion = network::physical::FileVersion;
  // What one reading of the file found.
  enum class Reading {
    // Its text parsed as a whole document, and the file did not change
    // while it was read: `version` names that version.
    Whole,
    // Its text does not parse, or the file changed while it was read: a file
    // still being written (or one broken since it was listed). Another
    // reading later may find it whole.
    Unfinished,
    // Not there, not a regular file, too large or not readable: waiting does
    // not help.
    Unreadable,
  };
  // Reads and parses the whole file once.
  Reading ReadWhole(DocumentVersion& version) const;
  // The file's version now, from a look at it alone (nothing is read):
  // false when it cannot be looked at. A version that a whole reading
  // named before still holds that whole document.
  bool VersionNow(DocumentVersion& version) const;

  std::shared_ptr<network::physical::FileConnection> fileConnection_;

 private:
  channel::File::Timing timing_;
};

class SockConnectionFacade : public Facade {
 public:
  explicit SockConnectionFacade(std::shared_ptr<network::physical::SocketMockDeviceConnection> connection);

  void CreateChannels();

  int GetBuildType() const;
  int GetProductType() const;

  std::shared_ptr<network::physical::SocketMockDeviceConnection> socketConnection_;
};

}  // namespace bexlon::protocol::connection
