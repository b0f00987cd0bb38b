// The reply decoders of the configuration commands N-Z: each turns the
// reply payload (Response::payload) of its property into the response's
// typed value.
//
// Every decoder sets the payload kind, never changes the status and never
// reads past the payload: a reply of an unexpected length gives the number
// -1, a fixed text or an all-zero record, as each one states. The only
// exception is DecodePoEPortStatus, which throws std::out_of_range for a
// reply too short for its fields, so that the exchange fails instead of
// reporting part of a status. Pure; any thread.
#pragma once

#include <cstdint>

#include "device/command/Response.h"

namespace bexlon::device::configuration::nz {

// Text of the read back of an empty component-slot reply.
inline constexpr const char kNoComponentSerial[] = "000000000000000";

// Kind 19 from 5 bytes or more (gstat, fwProg, comp, state, stProg); else
// kind 1, -1.
void DecodeZupkgStat(command::Response& response);
// 9 bytes: kind 11 (value32 LE, value8, code LE16 when 1 to 4 else 0,
// value16 LE); 4 bytes: kind 1, LE32 as signed; else kind 1, -1.
void DecodeOutputAudioStreamSubscribe(command::Response& response);
// Kind 0: "failed to get string" for no bytes; else bytes 0 to 2 as numbers
// each followed by ", ", then the rest as alternating integer part and
// fraction (16-bit big-endian pairs from 10 bytes up, single bytes below),
// with the units "mA" and "V" after the 2nd and 4th values and "W" after a
// last even value that ends the reply.
void DecodePoEChannelStatus(command::Response& response);
// 7 bytes or more: kind 0 "Fault mask: 0x.., PoE Temperature: .., PoE Main
// Voltage(mV): .., PoE Total Power(mW): .."; else kind 1, -1.
void DecodePoEGlobalStatus(command::Response& response);
// "PoE Run Control: " active / not active / undefined; no bytes: kind 1, -1.
void DecodePoERunCtrl(command::Response& response);
// 3 bytes or more: kind 0 "Token: 0x<LE16 hex> State: <byte 2>\n"; else
// kind 0 "failed to get publish opcode".
void DecodePublishOpcode(command::Response& response);
// Kind 1: BE16 unsigned from 2 bytes or more; else -1, with the message
// "invalid vector subscript" (the status is left as it is).
void DecodeRt60(command::Response& response);
// Exactly 7 bytes: kind 0 "YYYY-MM-DD hh:mm:ss" (year LE16); else kind 1,
// -1.
void DecodeRealTimeClock(command::Response& response);
// Kind 17; exactly 24 bytes fill the six limits (BE32 signed each); any
// other length leaves the record all zero.
void DecodeRoomDimensionsZep(command::Response& response);
// Kind 10; exactly 37 bytes fill the nine int32 fields (BE32 each) and the
// orientation (byte 36); any other length leaves the record all zero.
void DecodeRoomDimensionsInternal(command::Response& response);
// Kind 0; exactly 50 bytes: "XX " per byte in upper-case hex; else
// "Invalid answer: only <n>bytes received out of 50.".
void DecodeRpiDataStorage(command::Response& response);
// Kind 0; exactly 3 bytes: "LED ID: 0x.., Color: .., State: .."; else
// "failed to get Rpi LED state data".
void DecodeRpiLedState(command::Response& response);
// No bytes: kind 1, -1; else kind 0 "success" (1), "failure" (0) or
// "undefined".
void DecodeSpiStatus(command::Response& response);
// Kind 2; fewer than 2 bytes: -1; else the bytes from index 2 fill, in
// order, the value bytes whose bit is set in the mask byte 1.
void DecodeStickyErrors(command::Response& response);
// Kind 0; exactly 4 bytes {format, hour, minute, second}: "hh:mm:ss" with
// " AM"/" PM" and a 12-hour hour for format 1; else "failed to get time
// data".
void DecodeTime(command::Response& response);
// Kind 0; 18 bytes or more with a known type (1 to 3) and build (1 to 2):
// "<type>-<build>: " and the bytes from index 2 as characters; else
// "failed to get string".
void DecodeQlpDiscover(command::Response& response);
// Kind 1; exactly 4 bytes: BE32 as signed; else -1.
void DecodeMicrophoneThreshold(command::Response& response);
// Exactly 8 bytes: kind 2, LE64; else kind 1, -1.
void DecodeZoneFlags(command::Response& response);
// Kind 1; no bytes: -1; else byte 0 as a signed 8-bit value (gains written
// in two's complement read back as written).
void DecodeSignedByte(command::Response& response);
// Kind 0; no bytes: kNoComponentSerial; else the serial-number text (every
// space removed, trailing white space and NULs trimmed).
void DecodeComponentSerial(command::Response& response);

// The PoE port reading of one kind.
enum class PoEStatusKind : std::int32_t { Status = 0, Voltage = 1, Current = 2 };
// No bytes: kind 1, -1. Else kind 0: the status labels over bytes 1 to 9, or
// the voltage / current label and LE16 of bytes 1 and 2. A reply too short
// for its fields throws std::out_of_range("invalid vector subscript").
void DecodePoEPortStatus(command::Response& response, PoEStatusKind kind);
// Exactly 51 bytes: kind 9 (24 BE16 signed coordinates, bit shift, zone
// priority, number of vertices) with `zoneIndex`; else kind 1, -1.
void DecodeZoneDefinition(command::Response& response, std::uint8_t zoneIndex);

}  // namespace bexlon::device::configuration::nz
