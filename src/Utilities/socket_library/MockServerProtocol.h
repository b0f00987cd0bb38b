// The numbers of the mock-server protocol, in one table for both ends: the
// mock device server (kelmock), the device-client role and the manager role.
//
// - protocol states, carried in every request and echoed in every reply;
// - request commands of each level (server, session, device);
// - the result codes a server sends (the ClientError values of the server's
//   refusals);
// - device command codes carried inside device data: the device-client role's
//   state requests and the manager role's device commands;
// - the status byte of a device reply and the reply form each code takes.
//
// Magic words and byte layouts are in WireFormat.h, the framing of device
// commands and replies in DeviceCommand.h. Constants only; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Utilities/socket_library/ClientError.h"

namespace bexlon::utilities::socket_library {

// Client roles, as the client's mode: 0 is the manager role ("SMMQ"), any
// other value the device-client role ("SCMQ").
enum ClientMode : std::int32_t {
  kManagerMode = 0,
  kDeviceClientMode = 1,
};

// Protocol states.
enum ProtocolState : std::uint32_t {
  kStateNew = 0,
  kStateConnected = 1,
  kStateSessionOpen = 2,
  kStateManagerDeviceOpen = 3,
  kStateClientDeviceOpen = 4,
};

// Server-level requests (state 1, 44-byte form).
enum ServerCommand : std::uint32_t {
  kListSessions = 0,
  kCreateSession = 1,
  kDeleteSession = 2,
  kOpenSession = 3,
};

// Session-level requests (state 2).
enum SessionCommand : std::uint32_t {
  kCloseSession = 0,
  kListDevices = 1,
  kCreateDevice = 2,               // product form, development build
  kCreateManufacturingDevice = 3,  // product form, manufacturing build
  kCreateDeviceFromDocument = 4,   // document form
  kDeleteDevice = 5,
  kPlugDevice = 6,
  kUnplugDevice = 7,
  kManagerOpenDevice = 8,  // -> state 3
  kClientOpenDevice = 9,   // -> state 4
};
inline constexpr std::uint32_t kLastSessionCommand = kClientOpenDevice;

// Device-level requests (state 3 in the manager role, 4 in the device-client
// role).
enum DeviceLevelCommand : std::uint32_t {
  kCloseDevice = 0,
  kDeviceData = 1,
};

// Result codes a server may send: success and the refusals of the ClientError
// table (10 and 12 to 18). The client sets every other code itself.
inline constexpr bool IsServerResult(std::uint32_t code) {
  return code == Success || code == InvalidCommand || (code >= TokenNotFound && code <= CommandFailed);
}

// State requests of the device-client role (device data in state 4): 1 to 11
// are queries (text form), 33 to 41 commands (resource form).
enum MockStateRequest : std::uint8_t {
  kIsDynamicProperty = 1,
  kIsDefaultDynamicProperty = 2,
  kGenerateDynamicValue = 3,
  kGetString = 4,
  kGetInt32 = 5,
  kGetUInt64 = 6,
  kContains = 7,
  kDefaultContains = 8,
  kInputAudioStreamSubscribe = 9,
  kOutputAudioStreamSubscribe = 10,
  kAudioStreamFrames = 11,
  kResetToDefault = 33,
  kResetValueToDefault = 34,
  kSetString = 35,
  kSetInt32 = 36,
  kSetUInt64 = 37,
  kResetMatchingToDefault = 38,
  kSetArrayItemString = 39,
  kReboot = 40,
  kAudioStreamUnsubscribe = 41,
};

// Device commands of the manager role (device data in state 3). The bar
// commands run in pairs from 98 (connect, then disconnect), with 102 taken by
// the factory reset.
enum MockDeviceCommand : std::uint8_t {
  kGetCurrentJson = 66,  // 'B', text "current"
  kSetResource = 82,     // 'R', resource form
  kTaskStatus = 97,      // 'a'
  kFactoryReset = 102,   // 'f'
};
inline constexpr std::size_t kBarCount = 6;
inline constexpr std::uint8_t kConnectBarCodes[kBarCount] = {98, 100, 103, 105, 107, 109};
inline constexpr std::uint8_t kDisconnectBarCodes[kBarCount] = {99, 101, 104, 106, 108, 110};

// The text of the get-current-json command and the resource names of the
// set-resource command.
inline constexpr char kCurrentStateText[] = "current";
inline constexpr char kAudioStreamingBufferResource[] = "audio_streaming_buffer";
inline constexpr char kBubbleLocationsResource[] = "bubble_locations";

// Bar slot and direction of a bar command code; false for any other code.
inline constexpr bool DecodeBarCode(std::uint8_t code, std::size_t& bar, bool& connect) {
  for (std::size_t i = 0; i < kBarCount; ++i) {
    if (code == kConnectBarCodes[i] || code == kDisconnectBarCodes[i]) {
      bar = i;
      connect = code == kConnectBarCodes[i];
      return true;
    }
  }
  return false;
}

// Whether a device command with this code travels in the resource form
// (name and data); every other code uses the text form.
inline constexpr bool IsResourceFormCode(std::uint8_t code) {
  return (code >= kResetToDefault && code <= kAudioStreamUnsubscribe) || code == kSetResource;
}

// Status byte of a device reply.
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

// Layout of a device reply, chosen by the class of its code (the low seven
// bits): a data reply carries a length and payload after a zero status, a
// status reply only the status; four classes are never valid.
enum class DeviceReplyForm { kData, kStatus, kInvalid };
inline constexpr DeviceReplyForm ReplyFormOf(std::uint8_t code) {
  const std::uint8_t cls = code & 0x7F;
  if (cls == 0x20 || cls == 0x40 || cls == 0x50 || cls == 0x60) return DeviceReplyForm::kInvalid;
  if (cls <= 0x1F || (cls >= 0x41 && cls <= 0x4F)) return DeviceReplyForm::kData;
  return DeviceReplyForm::kStatus;
}

}  // namespace bexlon::utilities::socket_library
