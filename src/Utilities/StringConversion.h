// Text conversion at the edges of the system: UTF-8 <-> wide text, and the
// UTF-16LE bytes that Windows structures and USB descriptors carry -> wide
// text. Built on the platform's text conversion (platform/Text.h).
//
// `std::wstring` holds one code point per element on this platform. Empty in,
// empty out. Invalid input is not refused: each malformed UTF-8 sequence,
// unpaired UTF-16 surrogate or wide element that is not a Unicode scalar
// value becomes U+FFFD, and no byte beyond the input is read. Pure; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bexlon::utilities {

std::string ToUtf8(const std::wstring& text);
std::wstring ToWide(const std::string& text);

// A file path's bytes as wide text that keeps every byte, for a name that
// must tell every file apart whatever its bytes: each whole UTF-8 sequence
// as ToWide reads it, and each byte that is in none (a name that is not
// UTF-8) as the code point U+DC00 plus the byte (U+DC80 to U+DCFF), a lone
// surrogate that no UTF-8 text gives. So two paths never get the same text,
// and PathFromWide gives the very bytes back. Valid UTF-8 gets what ToWide
// gives.
std::wstring PathToWide(const std::string& path);
// The bytes of a path that PathToWide gave: each code point U+DC80 to
// U+DCFF as its byte, the rest as ToUtf8 writes it.
std::string PathFromWide(const std::wstring& text);

// The UTF-16LE text of `bytes` bytes at `data`, up to its first zero unit (a
// terminator) or its end; an odd trailing byte is ignored. A surrogate pair
// becomes its one code point, so text outside the Basic Multilingual Plane
// comes back whole.
std::wstring Utf16LeToWide(const std::uint8_t* data, std::size_t bytes);
std::wstring Utf16LeToWide(const std::vector<std::uint8_t>& bytes);

}  // namespace bexlon::utilities
