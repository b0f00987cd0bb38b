// The names of the package-update states and the texts of its status codes,
// as the hub reports them in the five bytes of "zupkg_stat". Built once
// before main and only read afterwards; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/NoDestructor.h"

namespace bexlon::device::firmware {

// State 0 "Idle" to 11 "Done".
extern const platform::NoDestructor<std::map<std::uint8_t, std::string>> ZupkgStateNames;
// 0x00 to 0x02: progress of the current state; 0x10 and above: errors.
extern const platform::NoDestructor<std::map<std::uint8_t, std::string>> ZupkgStatusMessages;

inline constexpr std::uint8_t kZupkgStateDone = 11;
inline constexpr std::uint8_t kZupkgFirstError = 0x10;

}  // namespace bexlon::device::firmware
