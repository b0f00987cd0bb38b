// CRC-16/MODBUS and CRC-32. Pure; any thread (the CRC-32 table is built once,
// thread-safely, on first use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bexlon::utilities {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial 0xFFFF, no final XOR.
// Empty input gives 0xFFFF; "123456789" gives 0x4B37. A null pointer with a
// non-zero length is treated as empty input.
std::uint16_t Crc16(const std::vector<std::uint8_t>& data);
std::uint16_t Crc16(const std::uint8_t* data, std::size_t length);

// The standard CRC-32 (reflected polynomial 0xEDB88320) continued from `seed`:
// seed 0 gives the plain CRC-32, and passing a previous result as the seed
// continues it over further bytes. A null pointer or a length of 0 or less
// processes no bytes and returns `seed`.
std::uint32_t Crc32(std::uint32_t seed, const std::uint8_t* data, std::int32_t length);

}  // namespace bexlon::utilities
