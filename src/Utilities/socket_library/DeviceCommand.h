// Framing of the device commands carried inside mock-server device data and
// of their replies, for both ends (the clients build commands and read
// replies; the mock server reads commands and builds replies), and the names
// of a mock device's reply status byte. The codes and status values are in
// MockServerProtocol.h.
//
// Lengths in these frames are 32-bit big-endian. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Utilities/socket_library/MockServerProtocol.h"

namespace bexlon::utilities::socket_library {

// Status value -> name ("Success", "TaskRunning", ...). Values without a
// name are absent.
const std::map<std::uint8_t, std::string>& DeviceStatusNames();

// Text command: code, text length (big-endian), text. False, with `out`
// untouched, for an empty text (or one too long for a 32-bit length);
// otherwise `out` is replaced by the frame.
bool EncodeDeviceCommand(std::uint8_t code, const std::string& text, std::vector<std::uint8_t>& out);

// The text form with any payload, an empty one included: `out` is replaced
// by code, length (big-endian), payload. `size` must fit in 32 bits.
void EncodeSimpleCommand(std::uint8_t code, const std::uint8_t* payload, std::size_t size,
                         std::vector<std::uint8_t>& out);

// Resource command: code, name length, data length (both big-endian), name,
// data. Empty names and data are allowed. False, with `out` untouched, only
// for a name or data too long for a 32-bit length.
bool EncodeResourceCommand(std::uint8_t code, const std::string& name, const std::vector<std::uint8_t>& data,
                           std::vector<std::uint8_t>& out);

// Reads a device reply. The class of byte 0 (its low seven bits) picks the
// layout: 0-31 and 65-79 a data reply (code, status, length, payload),
// 33-63, 81-95 and 97-127 a status reply (code, status); 32, 64, 80 and 96
// are invalid (131, payload untouched). A reply too short for its layout
// gives 133. A status reply empties `payload` and returns the status; a data
// reply empties `payload`, returns a non-zero status as it stands, and on
// status 0 fills `payload` with the announced bytes (bytes beyond them are
// ignored). An empty reply gives 133 with `payload` untouched.
std::uint8_t DecodeDeviceReply(const std::vector<std::uint8_t>& reply, std::vector<std::uint8_t>& payload);

// A device command as a server reads it, by the form its code takes
// (IsResourceFormCode): the text form fills `name` with the text and leaves
// `data` empty. The pointers point into the frame that was decoded.
struct DeviceCommandView {
  std::uint8_t code = 0;
  const std::uint8_t* name = nullptr;
  std::size_t nameSize = 0;
  const std::uint8_t* data = nullptr;
  std::size_t dataSize = 0;
};
// False unless `frame` is exactly one command of its form.
bool DecodeDeviceCommand(const std::uint8_t* frame, std::size_t size, DeviceCommandView& out);

// Appends a reply to `code` to `out`: code and status, and for a code of the
// data form with status 0 also the payload's length and the payload (the
// length even when it is 0). `size` must fit in 32 bits.
void AppendDeviceReply(std::vector<std::uint8_t>& out, std::uint8_t code, std::uint8_t status,
                       const std::uint8_t* payload = nullptr, std::size_t size = 0);

}  // namespace bexlon::utilities::socket_library
