// UTF-8 <-> wide text conversion.
//
// `wchar_t` is 32 bits on this platform, so a `std::wstring` holds one Unicode
// code point per element (UTF-32). Invalid input never fails and never reads
// past the end of the input: each malformed UTF-8 sequence (bad lead byte,
// missing or bad continuation bytes, over-long forms, surrogates, values above
// U+10FFFF, truncation at the end) becomes U+FFFD, as does each wide element
// that is not a Unicode scalar value. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bexlon::platform {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

// UTF-16 (for example USB string descriptors) to wide text; unpaired
// surrogates become U+FFFD.
std::wstring Utf16ToWide(std::u16string_view text);
// Wide text to UTF-16; elements that are not scalar values become U+FFFD.
std::u16string WideToUtf16(std::wstring_view text);
// Wide text as UTF-16LE bytes (as Windows structures and USB descriptors carry
// it), without a terminator.
std::vector<std::uint8_t> WideToUtf16LeBytes(std::wstring_view text);
// The same with the two-byte terminator, as device properties, interface
// details and hub names carry text.
std::vector<std::uint8_t> WideToUtf16LeBytesTerminated(std::wstring_view text);

// `text` folded to lower case one element at a time (towlower), as device,
// interface and video-input paths are compared.
std::wstring ToLower(std::wstring text);

}  // namespace bexlon::platform
