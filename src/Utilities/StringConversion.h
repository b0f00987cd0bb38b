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

// The UTF-16LE text of `bytes` bytes at `data`, up to its first zero unit (a
// terminator) or its end; an odd trailing byte is ignored. A surrogate pair
// becomes its one code point, so text outside the Basic Multilingual Plane
// comes back whole.
std::wstring Utf16LeToWide(const std::uint8_t* data, std::size_t bytes);
std::wstring Utf16LeToWide(const std::vector<std::uint8_t>& bytes);

}  // namespace bexlon::utilities
