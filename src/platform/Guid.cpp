/*
 * Converts GUIDs between the struct, 16 wire bytes and braced text, and makes random ones. Two
 * byte orders meet here: the wire form stores the first three fields little-endian, while the text
 * shows them as numbers, highest digit first. So 0x01020304 is 04 03 02 01 on the wire but
 * 01020304 in text. Ordering and random creation go through the wire form.
 */
#include "platform/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/ByteOrder.h"

namespace bexlon::platform {
namespace {

int HexValue(std::uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Parses the braced form from any character type; `at(i)` gives the i-th
// character as a code value.
template <typename Text>
HResult ParseBraced(const Text& text, Guid& out) {
  // The length is settled first, so the fixed indexes below stay within the text.
  if (text.size() != kGuidTextLength) return hr::kClassString;
  auto at = [&](std::size_t i) {
    // Going through the unsigned type keeps a negative char from being sign-extended: 0xE9 stays
    // 0xE9, not 0xFFFFFFE9.
    return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<typename Text::value_type>>(text[i]));
  };
  if (at(0) != '{' || at(37) != '}' || at(9) != '-' || at(14) != '-' || at(19) != '-' || at(24) != '-') {
    return hr::kClassString;
  }
  // Positions of the 16 bytes' high nibbles in the text.
  static constexpr std::size_t kBytePos[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
  std::uint8_t bytes[16];
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(at(kBytePos[i]));
    const int lo = HexValue(at(kBytePos[i] + 1));
    if (hi < 0 || lo < 0) return hr::kClassString;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  Guid g;
  // The bytes are in reading order here, hence big-endian reads; FromWireBytes would swap the
  // first three fields.
  g.data1 = GetBe32(bytes);
  g.data2 = GetBe16(bytes + 4);
  g.data3 = GetBe16(bytes + 6);
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  // Assigned only after every digit has passed, so a failed parse leaves the caller's value alone.
  out = g;
  return hr::kOk;
}

}  // namespace

bool operator==(const Guid& a, const Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && a.data4 == b.data4;
}

bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }

// The order is not numeric: data1 0x100 (00 01 00 00) sorts before data1 1 (01 00 00 00).
bool operator<(const Guid& a, const Guid& b) { return ToWireBytes(a) < ToWireBytes(b); }

std::array<std::uint8_t, kGuidWireSize> ToWireBytes(const Guid& guid) {
  std::array<std::uint8_t, kGuidWireSize> out{};
  PutLe32(out.data(), guid.data1);
  PutLe16(out.data() + 4, guid.data2);
  PutLe16(out.data() + 6, guid.data3);
  for (std::size_t i = 0; i < 8; ++i) out[8 + i] = guid.data4[i];
  return out;
}

Guid FromWireBytes(const std::uint8_t* bytes) {
  Guid g;
  g.data1 = GetLe32(bytes);
  g.data2 = GetLe16(bytes + 4);
  g.data3 = GetLe16(bytes + 6);
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
  return g;
}

bool CreateGuid(Guid& out) {
  std::uint8_t bytes[kGuidWireSize];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is already filled.
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  Guid g = FromWireBytes(bytes);
  // The top four bits become version 4, so 0xABCD turns into 0x4BCD; below, the top two bits of
  // data4[0] become binary 10, so 0xFF turns into 0xBF.
  g.data3 = static_cast<std::uint16_t>((g.data3 & 0x0FFF) | 0x4000);
  g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);
  out = g;
  return true;
}

std::string GuidToString(const Guid& guid) {
  // One extra place for the terminator that snprintf writes; the returned string leaves it out.
  char text[kGuidTextLength + 1];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3],
                guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return std::string(text, kGuidTextLength);
}

std::wstring GuidToWideString(const Guid& guid) {
  const std::string text = GuidToString(guid);
  // The text is pure ASCII, so widening it char by char is exact.
  return std::wstring(text.begin(), text.end());
}

HResult ParseGuidString(std::string_view text, Guid& out) { return ParseBraced(text, out); }

HResult ParseGuidString(std::wstring_view text, Guid& out) {
  // A wide character above 0xFF must not alias a hex digit.
  for (wchar_t c : text) {
    if (static_cast<std::uint32_t>(c) > 0x7F) return hr::kClassString;
  }
  return ParseBraced(text, out);
}

}  // namespace bexlon::platform
