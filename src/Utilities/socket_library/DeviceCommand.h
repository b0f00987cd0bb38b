// Framing of the device commands carried inside mock-server device data, and
// the names of a mock device's reply status byte.
//
// Lengths in these frames are 32-bit big-endian. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bexlon::utilities::socket_library {

enum DeviceStatusCode : std::uint8_t {
  kDeviceStatusSuccess = 0,
  kDeviceStatusTaskRunning = 1,
  kDeviceStatusTaskCancelled = 2,
  kDeviceStatusInvalidProperty = 129,  // also: a request that cannot be framed
  kDeviceStatusServerError = 130,      // also: the exchange with the server failed
  kDeviceStatusInvalidOp = 131,        // also: a reply of an invalid class
  kDeviceStatusOpNotImplemented = 132,
  kDeviceStatusInvalidReplyBuf = 133,  // also: a reply too short for its layout
  kDeviceStatusMockGetError = 134,
  kDeviceStatusMockSetError = 135,
  kDeviceStatusTaskAlreadyInProgressError = 136,
  kDeviceStatusTaskExecuteError = 137,
  kDeviceStatusAudioStreamSubscriptionError = 138,
  kDeviceStatusBarAlreadyConnectedError = 144,
  kDeviceStatusBarNotConnectedError = 145,
};

// Status value -> name ("Success", "TaskRunning", ...). Values without a
// name are absent.
const std::map<std::uint8_t, std::string>& DeviceStatusNames();

// Text command: code, text length (big-endian), text. False, with `out`
// untouched, for an empty text (or one too long for a 32-bit length);
// otherwise `out` is replaced by the frame.
bool EncodeDeviceCommand(std::uint8_t code, const std::string& text, std::vector<std::uint8_t>& out);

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

}  // namespace bexlon::utilities::socket_library
