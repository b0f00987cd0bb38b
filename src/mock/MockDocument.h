#pragma once
// The mock device document and the small functions that read and change it.
//
// A mock device keeps its whole simulated state in one JSON object (the
// content of a mock ".json" file, or the document the mock server keeps): the
// top-level "type", "buildType", identity members, "state" with one member per
// property (keys in camelCase) and "dynamicProperties" with value templates.
// Every function here is a free function over a caller-owned document; none
// keeps state, none throws, and none is synchronised: the caller holds the
// document exclusively for the duration of a call.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bexlon::mock {

// One simulated device: a JSON object whose members are ordered by key.
using MockDeviceFile = nlohmann::json;

// Member keys from the document's top level, e.g. {"state", "speakerVolume"}.
// A key path never enters an array; an empty path designates the document.
using KeyPath = std::vector<std::string>;

// Kind code of a JSON value, as the contains operations report it (the mock
// server answers the same codes). 0 also stands for "nothing at the path".
enum class JsonValueKind : uint8_t {
  Null = 0,
  Object = 1,
  Array = 2,
  String = 3,
  Boolean = 4,
  SignedInteger = 5,
  UnsignedInteger = 6,
  Float = 7,
  Binary = 8,
};

// The 16 device-status bytes kept as text in "state"/"deviceStatus".
using DeviceStatusBytes = std::array<uint8_t, 16>;

// --- Reading -----------------------------------------------------------------

// Kind of the value at `path`; Null when a key is missing, a value on the way
// is not an object, or the value itself is null.
JsonValueKind JsonPathExists(KeyPath path, const MockDeviceFile& document) noexcept;

// The text at `path`; "" when absent or not a string.
std::string JsonGetString(KeyPath path, const MockDeviceFile& document) noexcept;

// The number at `path` as a signed 32-bit value: an integer gives its low 32
// bits, a string is read as a decimal number ("12abc" gives 12; no digits or a
// value outside the 32-bit range give 0); anything else gives 0.
int32_t JsonGetInt32(KeyPath path, const MockDeviceFile& document) noexcept;

// An integer at `path` as 64 bits (a negative one as its two's complement);
// anything else, texts included, gives 0.
uint64_t JsonGetUInt64(KeyPath path, const MockDeviceFile& document) noexcept;

// --- Storing -----------------------------------------------------------------

// Whether `text` can stand in a document as it is: well-formed UTF-8, the
// only text a JSON document holds (a zero byte included). The JSON library
// writes any other bytes (a lone 0x80 or 0xFF, a sequence cut short, an
// over-long form, a surrogate, a code point past U+10FFFF) replaced, or not
// at all, so a document given them could not be saved as it was written.
bool IsDocumentText(const std::string& text);

// Store a value at `path`, creating every missing level as an object (a null
// level becomes an object). False, with levels created so far kept, when a
// level on the way is neither an object nor null. JsonSetUInt64 stores a signed
// 64-bit integer, so 2^64 - 1 is stored as -1.
bool JsonSetString(KeyPath path, MockDeviceFile& document, const std::string& text) noexcept;
bool JsonSetInt32(KeyPath path, MockDeviceFile& document, int32_t value) noexcept;
bool JsonSetUInt64(KeyPath path, MockDeviceFile& document, uint64_t value) noexcept;

// Store `text` at `subPath` inside element `index` of the array member
// `arrayKey` of the object at `path` (created as an empty array when missing).
// An index equal to the element count appends an element; a larger or
// negative index, or a member that is not an array, gives false.
bool JsonSetArrayItemString(KeyPath path, const std::string& arrayKey, int index, KeyPath subPath,
                            MockDeviceFile& document, const std::string& text) noexcept;

// Copy the defaults' value at `path` into `target`, creating missing target
// levels. False when the defaults lack the path or a target level is neither
// an object nor null; target levels created before that stay. Not transactional.
bool ResetPathToDefault(KeyPath path, MockDeviceFile& target, const MockDeviceFile& defaults) noexcept;

// Walk both documents along `path` as ResetPathToDefault does, then copy
// every member of the defaults node whose key contains `name` (byte-wise; ""
// matches every key) into the target node, replacing same-key members.
bool CopyMatchingDefaults(KeyPath path, const std::string& name, MockDeviceFile& target,
                          const MockDeviceFile& defaults) noexcept;

// --- Device status text ------------------------------------------------------

// The 16 bytes listed in "state"/"deviceStatus": pieces separated by runs of
// commas and white space, each read with automatic base ("0x" hex, leading
// "0" octal, else decimal), low 8 bits kept. A piece without a number, or with
// a number outside the signed 32-bit range, leaves its byte 0. Pieces after
// the sixteenth are ignored.
DeviceStatusBytes ParseDeviceStatusList(const MockDeviceFile& document) noexcept;

// Write the bytes back as "0x01,0x20,..." (lower-case hex, no blanks) into
// "state"/"deviceStatus"; the result of JsonSetString.
bool SetDeviceStatusText(const DeviceStatusBytes& bytes, MockDeviceFile& document) noexcept;

// --- Small value helpers -----------------------------------------------------

// Command name to state key: each '_' is removed and the character after it
// upper-cased ("speaker_volume" -> "speakerVolume", "clock_12mhz" ->
// "clock12mhz", "a__b" -> "a_b", a trailing '_' is dropped).
std::string SnakeToCamelCase(std::string name);

// `value` modulo base^width written in `base` (16 hexadecimal, 8 octal, any
// other base decimal), upper-case, zero-padded to `width` digits.
std::string FormatNumberPadded(uint64_t value, int base, int width);

// Append `value` as four bytes, most significant first.
void AppendUInt32BigEndian(uint32_t value, std::vector<uint8_t>& bytes);

}  // namespace bexlon::mock
