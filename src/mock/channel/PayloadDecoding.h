// Decoding of written property values: the bytes a set request carries,
// turned into values of the mock document through the facade's state slots,
// mirroring the encodings of the device commands (big-endian integers, value
// names, character strings, addresses, clock readings, positions, room
// geometry, zone definitions, equaliser words).
//
// Every decoder checks that the payload holds all the bytes it needs before
// it stores anything: a payload too short raises std::out_of_range and the
// document is left as it was. A zone-enable mask that is not a number raises
// std::invalid_argument (or std::out_of_range beyond 64 bits), also before
// any store. A store the document refuses (a member on the way that is not an
// object, such as a bar's info held as a number) raises std::runtime_error, so
// the request fails instead of passing for a value that was not kept.
//
// Called by Mock::Write while the state is open, on the thread of that
// exchange.
#pragma once

#include <cstdint>
#include <string>

#include "mock/channel/Mock.h"

namespace bexlon::protocol::channel {

// A set request whose key the state holds (under "state"): by payload
// length, then by key. A serial number ("serialNumber", "boardSerialNumber")
// is its bytes as text whatever their length. The tracking properties'
// 8-byte record stores the property's own byte of it, as a single written
// byte.
void ApplyStateValue(Mock& mock, const std::string& key, const std::string& name, const Bytes& payload,
                     const ValueNames& valueNames);

// A set request for an entry of ["state", "zoning"] (or "zoneEnable");
// `configurable` is true when the zoning mode is exactly "Config".
void ApplyZoningValue(Mock& mock, const std::string& key, const Bytes& payload, const ValueNames& valueNames,
                      bool configurable);

// A set request of "microphone_eq_segment<n>": the payload as 16-bit words
// stored as text under ["state", "microphoneEq", "segment<n>"]. A name shorter
// than 14 characters raises std::out_of_range.
void ApplyMicrophoneEqValue(Mock& mock, const std::string& name, const Bytes& payload);

// True for the bar and pod info names: "bar_" or "pod_", one digit, then
// "_info" ("bar_2_info", "pod_0_info", "bar_1_info_calibrated"). Names such
// as "second_bar_info" keep their own key.
bool IsBarPodInfoName(std::string name);

// The state key of a bar or pod info entry: the ordinal of the name's fifth
// character ('0' "first" .. '3' "fourth", any other "first") and "BarInfo"
// or "PodInfo" ("bar_1_info" -> "secondBarInfo"). A name shorter than five
// characters raises std::out_of_range.
std::string MakeBarPodInfoKey(std::string name);

// True when the name contains "zone" or "zoning".
bool IsZoneName(std::string name);

}  // namespace bexlon::protocol::channel
