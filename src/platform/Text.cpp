/*
 * Converts text between UTF-8, UTF-16 and wide strings, where a wide character holds a whole code
 * point. Malformed input never fails a conversion: kReplacementCharacter takes its place and
 * decoding goes on. The byte forms build on WideToUtf16, and the terminated one on the plain one.
 */
#include "platform/Text.h"

#include <cstdint>
#include <cwctype>

#include "platform/ByteOrder.h"

namespace bexlon::platform {
namespace {

bool IsScalar(std::uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

void AppendUtf8(std::string& out, std::uint32_t cp) {
  // Catches what the callers let through, such as a surrogate without its partner, so the output
  // is always valid UTF-8.
  if (!IsScalar(cp)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // U+1F600 gives F0 9F 98 80: three bits in the lead byte, then six in each following byte.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = static_cast<std::uint32_t>(text[i]);
    // Text that came from UTF-16 may still carry surrogate pairs.
    if (IsHighSurrogate(cp) && i + 1 < text.size() &&
        IsLowSurrogate(static_cast<std::uint32_t>(text[i + 1]))) {
      const std::uint32_t low = static_cast<std::uint32_t>(text[i + 1]);
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// The lead byte sets how many bytes must follow and the range allowed for the first of them; the
// loop then gathers six bits from each.
std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto byteAt = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  while (i < n) {
    const std::uint8_t lead = byteAt(i);
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    }
    std::size_t need;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    std::uint32_t cp;
    // C0 and C1 are left out because they could only start over-long forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0Fu;
      if (lead == 0xE0) lo = 0xA0;  // no over-long forms
      if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      cp = lead & 0x07u;
      if (lead == 0xF0) lo = 0x90;  // no over-long forms
      if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // A stray continuation byte or an impossible lead costs one byte and yields one replacement.
      out.push_back(static_cast<wchar_t>(kReplacementCharacter));
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= n) {
        valid = false;
        break;
      }
      const std::uint8_t b = byteAt(j);
      // Only the first following byte has a narrowed range; that alone rules out over-long forms,
      // surrogates and values above U+10FFFF.
      const std::uint8_t min = k == 0 ? lo : 0x80;
      const std::uint8_t max = k == 0 ? hi : 0xBF;
      if (b < min || b > max) {
        valid = false;
        break;
      }
      cp = cp << 6 | (b & 0x3Fu);
    }
    // An invalid sequence is replaced as a whole up to the first byte that
    // does not belong to it; that byte starts the next sequence.
    out.push_back(static_cast<wchar_t>(valid ? cp : kReplacementCharacter));
    // For E2 82 41, j stops at 41: one replacement is written and the next round reads "A". At
    // least the lead byte is always consumed, so the loop ends.
    i = j;
  }
  return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
  std::wstring out;
  // Enough for any input, since a pair of units shrinks to one wide character.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t u = text[i];
    if (IsHighSurrogate(u) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      const std::uint32_t low = text[i + 1];
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      // A half without its partner is replaced alone; the unit after it is still read in its own
      // right.
      out.push_back(static_cast<wchar_t>(kReplacementCharacter));
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}

std::u16string WideToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    std::uint32_t cp = static_cast<std::uint32_t>(c);
    if (!IsScalar(cp)) cp = kReplacementCharacter;
    if (cp >= 0x10000) {
      // The reverse of the joining above: 0x1F600 leaves 0xF600, whose upper ten bits 0x3D give
      // D83D and lower ten 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::vector<std::uint8_t> WideToUtf16LeBytes(std::wstring_view text) {
  std::vector<std::uint8_t> bytes;
  // Two bytes per character is only a first guess; characters above U+FFFF take four and the
  // vector grows.
  bytes.reserve(text.size() * 2);
  for (char16_t unit : WideToUtf16(text)) AppendLe16(bytes, unit);
  return bytes;
}

std::vector<std::uint8_t> WideToUtf16LeBytesTerminated(std::wstring_view text) {
  std::vector<std::uint8_t> bytes = WideToUtf16LeBytes(text);
  // Two zero bytes make one UTF-16 terminator, added even when the text is empty.
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::wstring ToLower(std::wstring text) {
  // towlower follows the current C locale and maps one character to one, so the length never
  // changes.
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
  return text;
}

}  // namespace bexlon::platform
