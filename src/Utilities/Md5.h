// MD5 (RFC 1321). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bexlon::utilities {

inline constexpr std::size_t kMd5DigestSize = 16;
inline constexpr std::size_t kMd5HexSize = 33;  // 32 digits and a zero

// Writes the 16-byte digest of `length` bytes at `data`. Returns -1 and
// writes nothing when `data` or `digest` is null or `length` is negative;
// else 0. A valid pointer with length 0 gives the digest of the empty
// message.
std::int32_t Md5(const std::uint8_t* data, std::int32_t length, std::uint8_t* digest);

// Appends the 32 lower-case hex digits of `digest` ("%02x" per byte) to the
// zero-terminated text already in `text`, a buffer of `textSize` bytes (33 for
// an empty text). Returns false and changes nothing when the digits and the
// terminating zero would not fit, or when `text` holds no terminating zero
// within `textSize`.
bool Md5ToHex(const std::uint8_t* digest, char* text, std::size_t textSize = kMd5HexSize);
// The 32 lower-case hex digits of `digest`.
std::string Md5ToHex(const std::uint8_t* digest);

}  // namespace bexlon::utilities
