// UTF-8 <-> wide text at the edges of the system.
//
// `std::wstring` holds one code point per element on this platform. Empty in,
// empty out. Invalid input is not refused: each malformed UTF-8 sequence (or
// wide element that is not a Unicode scalar value) becomes U+FFFD, and no
// byte beyond the input is read. Pure; any thread.
#pragma once

#include <string>

namespace bexlon::utilities {

std::string ToUtf8(const std::wstring& text);
std::wstring ToWide(const std::string& text);

}  // namespace bexlon::utilities
