// Arbitrary bytes through the text conversions at the edges of the system.
//
// As UTF-8: ToWide gives only Unicode scalar values, never more elements than
// input bytes; ToUtf8 of that is stable (a second pass changes nothing); and
// input without malformed sequences comes back unchanged.
// As wide text (the bytes taken four at a time, any 32-bit value): ToUtf8
// gives UTF-8 that the next ToWide/ToUtf8 pass reproduces exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Utilities/StringConversion.h"

namespace {

using bexlon::utilities::ToUtf8;
using bexlon::utilities::ToWide;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsScalar(wchar_t c) {
  const auto cp = static_cast<std::uint32_t>(c);
  return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

void FromUtf8(const std::string& text) {
  const std::wstring wide = ToWide(text);
  Check(wide.size() <= text.size());
  bool replaced = false;
  for (wchar_t c : wide) {
    Check(IsScalar(c));
    replaced = replaced || static_cast<std::uint32_t>(c) == 0xFFFD;
  }
  const std::string utf8 = ToUtf8(wide);
  Check(ToWide(utf8) == wide);
  Check(ToUtf8(ToWide(utf8)) == utf8);
  // No replacement character: every sequence was well formed.
  if (!replaced) Check(utf8 == text);
}

void FromWide(const std::uint8_t* data, std::size_t size) {
  std::wstring wide(size / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(&wide[0], data, wide.size() * sizeof(wchar_t));
  const std::string utf8 = ToUtf8(wide);
  const std::wstring back = ToWide(utf8);
  for (wchar_t c : back) Check(IsScalar(c));
  Check(ToUtf8(back) == utf8);
  Check(ToWide(ToUtf8(back)) == back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FromUtf8(std::string(reinterpret_cast<const char*>(data), size));
  FromWide(data, size);
  return 0;
}
