// Decoders that turn a configuration reply payload (Response::payload) into
// the typed value of the response. A leaf command's ProcessResponse calls the
// one that its property uses.
//
// Every decoder sets payloadKind first, never changes the status, and never
// reads past the payload: a reply too short for its property gives the
// number -1 or an explanatory string value (and leaves a structured record
// untouched). Pure functions except DecodeByteAndSettle, which pauses the
// calling (job) thread; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "device/command/Response.h"
#include "records/device/firmware/Firmware.h"

namespace bexlon::device::configuration {

using ValueNames = std::map<std::uint8_t, std::string>;

inline constexpr const char kFailedToGetString[] = "failed to get string";

// The response's value as a number (kind 1) or as a text (kind 0).
void SetNumberPayload(command::Response& response, std::int32_t value);
void SetTextPayload(command::Response& response, std::string text);
// The payload as a 9-byte audio-stream subscription record (kind 11); the
// caller has checked its size: LE32(0), b4, the format code LE16(5) when it
// is 1 to 4 (else 0), LE16(7).
void SetAudioSubscriptionPayload(command::Response& response);

// BE32(offset) of the payload; 0 when fewer than offset + 4 bytes.
std::uint32_t ReadPayloadUInt32BE(const command::Response& response, std::size_t offset);

// Number decoders (kind 1).
// No bytes: -1; else byte 0, and its value name (if any) as stringValue.
void DecodeByte(command::Response& response, const ValueNames& valueNames);
// DecodeByte, then a 100 ms pause when `wasWrite` (the command's payload is
// not empty).
void DecodeByteAndSettle(command::Response& response, const ValueNames& valueNames, bool wasWrite);
// No bytes: -1; 1 to 3 bytes: -1 (too short); else BE32(0) (as int32 bits).
void DecodeUInt32BE(command::Response& response);
// No bytes or 1 byte: -1; else BE16(0) unsigned.
void DecodeUInt16BE(command::Response& response);
// No bytes or 1 byte: -1; else BE16(0) signed.
void DecodeInt16BE(command::Response& response);
// The four core temperatures: `slot` 0 core, 1 core maximum, 2 second core,
// 3 second core maximum. No bytes: -1; 16 bytes or more: LE32(4 * slot);
// 4 to 15 bytes: BE32(0); 1 to 3 bytes: byte 0 for slot 3, -1 otherwise.
void DecodeCoreTemperature(command::Response& response, int slot);
// Register bank replies (banks 0 to 4).
void DecodeHwRegisters(command::Response& response, int bank);

// Text decoders (kind 0; "failed to get string" for an empty reply unless
// noted).
void DecodeText(command::Response& response);
void DecodeSerialNumberText(command::Response& response);
void DecodeHexText(command::Response& response);
void DecodeBoxMacAddress(command::Response& response);
void DecodeApiCompatVer(command::Response& response);
void DecodeAudioClockVco(command::Response& response);
void DecodeFirmwareVersion(command::Response& response, const firmware::Firmware& firmware);
// Sets kind 0 and the build type text; reads no payload.
void DecodeFwBuildType(command::Response& response, const firmware::Firmware& firmware);
// No bytes: kind 1, -1; else `prefix` + "active" (byte 0 is 1), "not
// active" (0) or "undefined".
void DecodeStatusByte(command::Response& response, const char* prefix);
void DecodeGpioCalibButton(command::Response& response);
void DecodeGpioStatus(command::Response& response);
void DecodeJtagLock(command::Response& response);
void DecodeLedLevel(command::Response& response);
void DecodeMicrophoneEqSegment(command::Response& response);

// Structured decoders (each sets its kind; a wrong length leaves the record
// untouched).
// Kind 3; 16 bytes or more: LE32(0), LE32(4), LE32(8), LE32(12).
void DecodeBubbleLocation(command::Response& response);
// Kind 6; exactly 22 bytes. `firmware` may be null.
void DecodeLocationInfoEx(command::Response& response, const firmware::Firmware* firmware);
// Kind 7; exactly 50 bytes. `firmware` may be null.
void DecodeLocationInfoTDoA(command::Response& response, const firmware::Firmware* firmware);
// Kind 8; exactly 49 bytes.
void DecodeGeometryInfo(command::Response& response);
// Kind 16; exactly 191 bytes.
void DecodeGeometryZepInfo(command::Response& response);
// Kind 10; exactly 13 bytes.
void DecodeCalibratedSecondBarInfo(command::Response& response);
// Kind 18; exactly 28 bytes.
void DecodeComponentInfo(command::Response& response);
// Kind 5; exactly 16 bytes, else stringValue "failed to get string".
void DecodeDeviceStatus(command::Response& response);
// Kind 15 with 8 bytes or more; else kind 0 "failed to get block transfer
// info".
void DecodeBlockTransferInfo(command::Response& response);
// Kind 11 with exactly 9 bytes; any other length: kind 0 with a message.
void DecodeInputAudioStreamSubscribe(command::Response& response);
// Kind 12; the frames stay in the payload.
void DecodeAudioStreamFrames(command::Response& response);
// Kind 14 from the given gains and mid-bin limits; reads no payload.
void DecodeMicrophoneEq(command::Response& response, std::int32_t low, std::int32_t mid, std::int32_t high,
                        std::uint8_t lowerLimit, std::uint8_t upperLimit);

// True on KRN160 firmware 1.0 to 1.7, where the location decoders force the
// voice-activity flag (0x10).
bool ForcesVoiceActivityFlag(const firmware::Firmware* firmware);

}  // namespace bexlon::device::configuration
