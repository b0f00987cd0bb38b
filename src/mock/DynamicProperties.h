#pragma once
// Templates of dynamic mock properties (values that change on every read:
// temperatures, noise levels, location estimates, PoE readings, test
// progress) and the generation of reply bytes from them.
//
// A document keeps its templates in the top-level object "dynamicProperties":
// each key is "/" + the property's camelCase name ("/coreTemperature"), or for
// parts of a location value "/" + name + "/" + one letter
// ("/locationInformation/x"); each value is a `DynamicPropertyTemplate`, a
// JSON array of a generator name and numbers:
//   ["randomBoolean"]                 one byte 1 or 0
//   ["randomRange", lo, hi]           a 32-bit value in [lo, hi]
//   ["unsignedRandomRange", lo, hi]   the same, unsigned for location parts
//   ["randomByte", lo, hi]            one byte from [lo, hi]
//   ["randomBytes", n, lo, hi]        n bytes, each from [lo, hi]
//   ["byteSequence", n, v1..vn]       the next value as 1 byte
//   ["wordSequence", n, v1..vn]       the next value as 2 bytes, big-endian
//   ["dwordSequence", n, v1..vn]      the next value as 4 bytes, big-endian
// A sequence keeps the index of its next value in "state"/<name>.
//
// Documents come from user-edited mock files, so every function here checks
// what it reads: a malformed document or template makes the call fail with a
// clear text in `*error` (when given) instead of throwing. Nothing here locks
// a document: the caller holds it exclusively for the call. Random draws go
// through the process-wide engine of MockRandom.h, which is thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "mock/MockDocument.h"

namespace bexlon::mock {

// One template: ["generatorName", numbers...].
using DynamicPropertyTemplate = nlohmann::json;

// The most bytes one "randomBytes" template may produce.
constexpr int32_t kMaxRandomBytesCount = 4096;

// Replace the document's "dynamicProperties" with the template set of the
// product type ("krn120"; "krn150"/"dual-krn"; "krn190"/"krn160"; any text
// containing "ZEP_") for the document's "buildType" ("release" and
// "development" get the live set, any other build type the test set). Other
// product types leave the document unchanged. False, with `*error` set, when
// "buildType" is missing or not a string (checked whatever the product type).
bool AddDynamicPropertyTemplates(const std::string& productType, MockDeviceFile& document,
                                 std::string* error = nullptr) noexcept;

// Whether "dynamicProperties" holds a template for the camelCase `name`: a key
// in which the first occurrence of `name` ends at the key's end ("/rt60" for
// "rt60"), or for "locationInformation", "locationInfoext" and
// "locationInfoTdoa" a key "/" + name + "/" + one letter. False when the
// document has no "dynamicProperties" object.
bool IsDynamicProperty(const std::string& name, const MockDeviceFile& document) noexcept;

// Evaluate every template that matches the camelCase `name` and return the
// reply payload bytes; updates "state" (sequence indexes, the last value of
// the numeric properties, the "poe0Status"/"poe1Status" text). A name without
// a template still gets its encoding (for example [0, 0] for "rt60").
// On a malformed document or template: an empty result, `*error` set, and the
// state updates of templates evaluated before the fault kept.
std::vector<uint8_t> GenerateDynamicValue(const std::string& name, MockDeviceFile& document,
                                          std::string* error = nullptr) noexcept;

}  // namespace bexlon::mock
