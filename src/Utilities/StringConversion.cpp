#include "Utilities/StringConversion.h"

#include <string_view>

#include "Utilities/ByteOrder.h"
#include "platform/Text.h"

namespace bexlon::utilities {

std::string ToUtf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  return platform::WideToUtf8(text);
}

std::wstring ToWide(const std::string& text) {
  if (text.empty()) return std::wstring();
  return platform::Utf8ToWide(text);
}

namespace {

// The code point that stands for a byte in no whole UTF-8 sequence.
constexpr std::uint32_t kEscapedByteBase = 0xDC00;
constexpr std::uint32_t kFirstEscapedByte = kEscapedByteBase + 0x80;
constexpr std::uint32_t kLastEscapedByte = kEscapedByteBase + 0xFF;

// The length of the whole UTF-8 sequence that `text` starts with (1 to 4
// bytes), or 0 when it starts with none: one that reads as one code point
// and writes back as the same bytes.
std::size_t WholeSequenceLength(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const std::string_view candidate = text.substr(0, length);
    const std::wstring wide = platform::Utf8ToWide(candidate);
    if (wide.size() == 1 && platform::WideToUtf8(wide) == candidate) return length;
  }
  return 0;
}

}  // namespace

std::wstring PathToWide(const std::string& path) {
  std::wstring wide = ToWide(path);
  if (ToUtf8(wide) == path) return wide;
  wide.clear();
  const std::string_view bytes(path);
  std::size_t run = 0;  // the start of the whole sequences not yet converted
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (const std::size_t length = WholeSequenceLength(bytes.substr(at)); length > 0) {
      at += length;
      continue;
    }
    if (at > run) wide += platform::Utf8ToWide(bytes.substr(run, at - run));
    wide.push_back(static_cast<wchar_t>(kEscapedByteBase + static_cast<unsigned char>(bytes[at])));
    run = ++at;
  }
  if (at > run) wide += platform::Utf8ToWide(bytes.substr(run));
  return wide;
}

std::string PathFromWide(const std::wstring& text) {
  std::string path;
  const std::wstring_view wide(text);
  std::size_t run = 0;  // the start of the code points not yet written
  for (std::size_t at = 0; at < wide.size(); ++at) {
    const auto point = static_cast<std::uint32_t>(wide[at]);
    if (point < kFirstEscapedByte || point > kLastEscapedByte) continue;
    if (at > run) path += platform::WideToUtf8(wide.substr(run, at - run));
    path.push_back(static_cast<char>(point - kEscapedByteBase));
    run = at + 1;
  }
  if (wide.size() > run) path += platform::WideToUtf8(wide.substr(run));
  return path;
}

std::wstring Utf16LeToWide(const std::uint8_t* data, std::size_t bytes) {
  std::u16string units;
  if (data == nullptr) return std::wstring();
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const std::uint16_t unit = GetLe16(data + i);
    if (unit == 0) break;
    units.push_back(static_cast<char16_t>(unit));
  }
  return platform::Utf16ToWide(units);
}

std::wstring Utf16LeToWide(const std::vector<std::uint8_t>& bytes) {
  return Utf16LeToWide(bytes.data(), bytes.size());
}

}  // namespace bexlon::utilities
