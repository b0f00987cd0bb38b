#include "Utilities/Crc.h"

#include <zlib.h>

#include <array>

#include "Utilities/ByteOrder.h"

namespace bexlon::utilities {
namespace {

// Tables of the reflected polynomial 0xA001 for eight bytes at a time:
// kCrc16Tables[0][b] is the CRC register step for byte b, and
// kCrc16Tables[k][b] the same followed by k zero bytes. The results equal the
// bitwise (or nibble-wise) CRC-16/MODBUS.
using Crc16Tables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr Crc16Tables MakeCrc16Tables() {
  Crc16Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xA001u : crc >> 1;
    }
    t[0][i] = static_cast<std::uint16_t>(crc);
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint16_t prev = t[k - 1][i];
      t[k][i] = static_cast<std::uint16_t>((prev >> 8) ^ t[0][prev & 0xFFu]);
    }
  }
  return t;
}

constexpr Crc16Tables kCrc16Tables = MakeCrc16Tables();

}  // namespace

std::uint16_t Crc16(const std::vector<std::uint8_t>& data) { return Crc16(data.data(), data.size()); }

std::uint16_t Crc16(const std::uint8_t* data, std::size_t length) {
  std::uint32_t crc = 0xFFFF;
  if (data == nullptr) return static_cast<std::uint16_t>(crc);
  const auto& t = kCrc16Tables;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const std::uint8_t* p = data + i;
    crc ^= GetLe16(p);
    crc = static_cast<std::uint32_t>(t[7][crc & 0xFFu]) ^ t[6][crc >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; i < length; ++i) {
    crc = (crc >> 8) ^ t[0][(crc ^ data[i]) & 0xFFu];
  }
  return static_cast<std::uint16_t>(crc);
}

std::uint32_t Crc32(std::uint32_t seed, const std::uint8_t* data, std::int32_t length) {
  if (data == nullptr || length <= 0) return seed;
  // zlib's crc32 has exactly these semantics: the register starts at the
  // complement of the seed and the result is complemented. Its tables are
  // static and read-only, so first calls on several threads are safe.
  return static_cast<std::uint32_t>(crc32(static_cast<uLong>(seed), data, static_cast<uInt>(length)));
}

}  // namespace bexlon::utilities
