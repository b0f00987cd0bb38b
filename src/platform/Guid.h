// GUIDs in the Windows memory layout.
//
// `Guid` mirrors the Windows structure: Data1 (32 bits), Data2 and Data3
// (16 bits each) and 8 bytes. On the wire (mock-server messages, device
// properties) the first three fields are little-endian, whatever the host.
// All functions are pure or use only thread-safe system randomness; any thread
// may call them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Types.h"

namespace bexlon::platform {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

bool operator==(const Guid& a, const Guid& b);
bool operator!=(const Guid& a, const Guid& b);
// Orders by the 16 wire bytes; for use as a map key.
bool operator<(const Guid& a, const Guid& b);

inline constexpr std::size_t kGuidWireSize = 16;
// Braced text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": 38 characters.
inline constexpr std::size_t kGuidTextLength = 38;

// The 16 bytes of the Windows memory layout (Data1..Data3 little-endian).
std::array<std::uint8_t, kGuidWireSize> ToWireBytes(const Guid& guid);
// Reads exactly 16 bytes from `bytes` (the caller guarantees them).
Guid FromWireBytes(const std::uint8_t* bytes);

// A random (version 4, RFC 4122 variant) GUID from the system's random
// source. Returns false, leaving `out` untouched, only when no random bytes
// could be obtained.
bool CreateGuid(Guid& out);

// Lower-case braced text form, 38 characters.
std::string GuidToString(const Guid& guid);
std::wstring GuidToWideString(const Guid& guid);

// Parses exactly the braced form (hex digits of either case). Returns hr::kOk
// and fills `out`, or hr::kClassString and leaves `out` untouched.
HResult ParseGuidString(std::string_view text, Guid& out);
HResult ParseGuidString(std::wstring_view text, Guid& out);

}  // namespace bexlon::platform
