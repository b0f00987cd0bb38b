// GUID helpers of the socket library: creation, the braced text form used for
// mock session tokens and device ids, parsing and comparison.
//
// Pure functions (creation uses the system's thread-safe random source); any
// thread may call them.
#pragma once

#include <string>

#include "platform/Guid.h"
#include "platform/Types.h"

namespace bexlon::utilities::socket_library {

using Guid = platform::Guid;

// A new random GUID; false when the system could not supply random bytes.
bool CreateGuid(Guid& out);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower case, zero-filled.
std::string GuidToString(const Guid& guid);

// Parses the braced form (hex digits of either case) into `out`. Returns 0
// on success, else the GUID-string parser's failure code (0x800401F3) with
// `out` untouched. Each byte of `text` is widened on its own, so text that is
// not plain ASCII never parses.
platform::HResult GetMockUuidFromString(const std::string& text, Guid& out);

// All 16 bytes equal.
bool GuidEquals(const Guid& a, const Guid& b);

}  // namespace bexlon::utilities::socket_library
