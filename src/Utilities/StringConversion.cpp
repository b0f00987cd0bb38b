#include "Utilities/StringConversion.h"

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

}  // namespace bexlon::utilities
