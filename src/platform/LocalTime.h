// Calendar conversion in the local time zone (thread-safe).
#pragma once

#include <ctime>

namespace bexlon::platform {

// Fills `out` with the local calendar time of `seconds` since 1970-01-01 UTC.
// Returns false (and zero-fills `out`) when the time cannot be converted.
bool ToLocalTime(std::time_t seconds, std::tm& out);

}  // namespace bexlon::platform
