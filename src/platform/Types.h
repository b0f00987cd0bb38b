// Windows-shaped fixed-width types and status codes of the platform layer.
//
// Code above the platform layer keeps the numeric meaning that the Windows
// interfaces give these values (error numbers printed in traces, HRESULTs that
// callers branch on), whatever backend serves the call.
#pragma once

#include <cstdint>

namespace bexlon::platform {

using Byte = std::uint8_t;
using Word = std::uint16_t;
using Dword = std::uint32_t;
using Qword = std::uint64_t;

// A Win32 error number (GetLastError-style) and a COM result code.
using Win32Error = std::uint32_t;
using HResult = std::int32_t;

namespace err {
inline constexpr Win32Error kOk = 0;
inline constexpr Win32Error kAccessDenied = 5;
inline constexpr Win32Error kInvalidHandle = 6;
inline constexpr Win32Error kInvalidData = 13;
inline constexpr Win32Error kGenFailure = 31;
inline constexpr Win32Error kInvalidParameter = 87;
inline constexpr Win32Error kSemTimeout = 121;
inline constexpr Win32Error kInsufficientBuffer = 122;
inline constexpr Win32Error kNoMoreItems = 259;
inline constexpr Win32Error kOperationAborted = 995;
inline constexpr Win32Error kIoPending = 997;
inline constexpr Win32Error kDeviceNotConnected = 1167;
inline constexpr Win32Error kNotFound = 1168;
}  // namespace err

namespace hr {
inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kFail = static_cast<HResult>(0x80004005u);
inline constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005u);
inline constexpr HResult kInvalidArg = static_cast<HResult>(0x80070057u);
inline constexpr HResult kElementNotFound = static_cast<HResult>(0x80070490u);
inline constexpr HResult kSetNotFound = static_cast<HResult>(0x80070492u);
inline constexpr HResult kMoreData = static_cast<HResult>(0x800700EAu);
// Returned by the GUID text parsers for text that is not a braced GUID.
inline constexpr HResult kClassString = static_cast<HResult>(0x800401F3u);
}  // namespace hr

inline constexpr bool Succeeded(HResult result) { return result >= 0; }
inline constexpr bool Failed(HResult result) { return result < 0; }

}  // namespace bexlon::platform
