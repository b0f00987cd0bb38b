#include "Utilities/StringConversion.h"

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
