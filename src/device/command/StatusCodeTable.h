// The process-wide table from status name to three-digit status code:
// progress names below 200, success names 200 to 214, failures 403 to 499.
// Only 200 counts as success. Built on first use (thread-safe) and never
// changed afterwards, so it is read without a lock from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bexlon::device::command {

using StatusCodeMap = std::map<std::string, int16_t>;

inline constexpr int16_t kStatusSuccess = 200;
inline constexpr int16_t kStatusUnknown = 499;

// The 67 entries, name -> code.
const StatusCodeMap& StatusCodeTable();

// The code of `statusName` (exact, case-sensitive match); 499 when the table
// has no such name.
int16_t LookupStatusCode(const std::string& statusName);

}  // namespace bexlon::device::command
