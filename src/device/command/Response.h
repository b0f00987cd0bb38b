// The result record of every command: status name and code, texts for the
// caller, the raw reply payload and one typed value selected by
// `payloadKind`.
//
// Lifetime and threading: made with MakeResponse (one allocation) at the
// start of a command's execution, filled only by the thread that runs the
// command, then handed once to the command's callback; read-only from then
// on. Always held through std::shared_ptr.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/command/StatusCodeTable.h"

namespace bexlon::device::command {

// Which typed value of a Response carries the result. No kind has code 4;
// `None` marks a response that carries no decoded value.
enum class PayloadKind : int32_t {
  None = -1,
  String = 0,
  Number = 1,
  Number64 = 2,
  Location = 3,
  DeviceStatus = 5,
  LocationEx = 6,
  LocationTdoa = 7,
  Geometry = 8,
  ZoneDefinition = 9,
  RoomDimensions = 10,
  AudioStreamSubscription = 11,
  AudioStreamFrames = 12,
  SharedData = 13,
  MicrophoneEq = 14,
  BlockTransferInfo = 15,
  ZepGeometry = 16,
  ZepRoomDimensions = 17,
  ComponentGeometry = 18,
  PackageInstallStatus = 19,
};

// Bits of the `flags` word of the location records.
inline constexpr uint16_t kFlagFarEnd = 0x01;          // bp_far_end
inline constexpr uint16_t kFlagNoise = 0x02;           // bp_noise
inline constexpr uint16_t kFlagSpeaker = 0x04;         // bp_speaker
inline constexpr uint16_t kFlagVoiceAmpSignal = 0x08;  // bp_voice_amp_signal
inline constexpr uint16_t kFlagVoiceActivity = 0x10;   // bp_voice_activity_detected

struct LocationValue {  // kind 3
  int32_t x = 0, y = 0, z = 0, power = 0;
};

struct LocationExValue {  // kind 6
  int32_t x = 0, y = 0, z = 0;
  uint32_t bp_level_smooth = 0;
  uint32_t bp_level_raw = 0;
  uint16_t flags = 0;
};

struct LocationTdoaValue {  // kind 7
  int32_t x = 0, y = 0, z = 0;
  uint32_t bp_level_smooth = 0;
  uint32_t bp_level_raw = 0;
  uint16_t flags = 0;
  int32_t tdoa_x = 0;
  int32_t tdoa_y = 0;
  // The rest of the reply as the decoder keeps it.
  uint32_t value16a = 0;  // a 16-bit value held in 32 bits
  uint32_t value32a = 0, value32b = 0, value32c = 0, value32d = 0;
  uint16_t value16b = 0;
};

struct GeometryValue {  // kind 8
  int32_t x_limit_left = 0, x_limit_right = 0;
  int32_t y_limit_near = 0, y_limit_far = 0;
  int32_t z_limit_down = 0, z_limit_up = 0;
  int32_t bar0_x = 0, bar0_y = 0, bar0_z = 0;
  int32_t bar1_x = 0, bar1_y = 0, bar1_z = 0;
  uint8_t bar1_to_bar0_orientation = 0;  // 0 south, 1 east, 2 north, 3 west
};

struct ZepDevicePlacement {
  int32_t x = 0, y = 0, z = 0;
  uint8_t orientation_to_bar0 = 0;
  uint8_t mount_type = 0;
  uint8_t wall_mount_gross = 0;
  int32_t wall_mount_fine = 0;
  int32_t ceiling_mount_gross = 0;
  int32_t accelerometer = 0;
  int32_t magnetometer = 0;
};

struct ZepGeometryValue {  // kind 16
  int32_t x_limit_left = 0, x_limit_right = 0;
  int32_t y_limit_near = 0, y_limit_far = 0;
  int32_t z_limit_down = 0, z_limit_up = 0;
  ZepDevicePlacement bar0, bar1, bar2, bar3, pod0, pod1;
};

struct RoomDimensionsValue {  // kind 10
  int32_t x_limit_left = 0, x_limit_right = 0;
  int32_t y_limit_near = 0, y_limit_far = 0;
  int32_t z_limit_down = 0, z_limit_up = 0;
  int32_t bar1_x = 0, bar1_y = 0, bar1_z = 0;
  uint8_t bar1_to_bar0_orientation = 0;
};

struct RoomDimensionsZEPValue {  // kind 17
  int32_t x_limit_left = 0, x_limit_right = 0;
  int32_t y_limit_near = 0, y_limit_far = 0;
  int32_t z_limit_down = 0, z_limit_up = 0;
};

// The component's placement as the component-information commands exchange
// it, in wire order: the 4-byte wall-mount fine value comes before the
// wall-mount gross byte (the ZEP geometry record has them the other way
// round), so each field is named here rather than by its position.
struct ComponentGeometryValue {  // kind 18
  int32_t x = 0, y = 0, z = 0;
  uint8_t orientation_to_bar0 = 0, mount_type = 0;
  int32_t wall_mount_fine = 0;
  uint8_t wall_mount_gross = 0, ceiling_mount_gross = 0;
  int32_t accelerometer = 0, magnetometer = 0;
};

struct ZonePoint {
  int16_t x = 0, y = 0, z = 0;
};

struct ZoneDefinitionValue {  // kind 9
  ZonePoint point0, point1, point2, point3, point4, point5, point6, point7;
  uint8_t bitShift = 0;
  uint8_t zonePriority = 0;
  uint8_t numberOfVertices = 0;
  uint8_t zoneIndex = 0;  // the command's own index, not from the reply
};

struct AudioStreamSubscriptionValue {  // kind 11
  uint32_t value32 = 0;                // stream identifier
  int32_t value8 = 0;                  // reply byte 4
  int32_t code = 0;                    // format code 1 to 4, 0 for any other
  uint16_t value16 = 0;                // reply bytes 7 and 8
};

struct MicrophoneEqValue {  // kind 14
  int32_t low = 0, mid = 0, high = 0;
  uint8_t lowerMidBinLimit = 0;
  uint8_t upperMidBinLimit = 0;
};

struct BlockTransferInfoValue {  // kind 15
  uint8_t value0 = 0;            // reply byte 0
  uint8_t value1 = 0;            // reply byte 1
  uint16_t blockSize = 0;        // bytes
  uint32_t value4 = 0;           // reply bytes 4 to 7
};

struct ZupkgStatusValue {  // kind 19
  uint8_t gstat = 0, fwProg = 0, comp = 0, state = 0, stProg = 0;
};

struct Response {
  // Use MakeResponse; this stores the two and leaves everything else empty.
  Response(std::string statusName, int16_t statusCode);

  std::string statusName;  // a key of StatusCodeTable
  int16_t statusCode = 0;  // its code, 499 when the name is unknown
  std::string message;     // short text for the caller
  std::string details;     // sentence explaining a failure
  bool retry = false;
  uint64_t retryDelayMs = 0;
  std::vector<uint8_t> payload;  // reply payload of a successful exchange
  PayloadKind payloadKind = PayloadKind::None;
  std::string stringValue;  // kind 0, and the value name for kind 1
  int32_t numberValue = 0;
  int64_t number64Value = 0;
  LocationValue location;
  LocationExValue locationEx;
  LocationTdoaValue locationTdoa;
  GeometryValue geometry;
  ZepGeometryValue zepGeometry;
  RoomDimensionsValue roomDimensions;
  RoomDimensionsZEPValue zepRoomDimensions;
  ComponentGeometryValue componentGeometry;
  std::array<uint8_t, 16> deviceStatus{};  // raw device status block
  ZoneDefinitionValue zoneDefinition;
  AudioStreamSubscriptionValue audioSubscription;
  std::shared_ptr<std::vector<uint8_t>> sharedData;  // kind 13, shared not copied
  MicrophoneEqValue microphoneEq;
  BlockTransferInfoValue blockTransferInfo;
  ZupkgStatusValue zupkgStatus;
};

// A new response named `statusName` with its code from StatusCodeTable (499
// for a name missing from it). Every response of the system is made this way.
std::shared_ptr<Response> MakeResponse(const std::string& statusName);
// MakeResponse with the response's `message` and `details` filled in.
std::shared_ptr<Response> MakeFailure(const std::string& statusName, const std::string& message,
                                      const std::string& details);

}  // namespace bexlon::device::command
