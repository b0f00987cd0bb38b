/*
 * Hands GUID work to the platform layer, adding only the widening of narrow text that its parser
 * needs.
 */
#include "Utilities/socket_library/MockGuid.h"

namespace bexlon::utilities::socket_library {

bool CreateGuid(Guid& out) { return platform::CreateGuid(out); }

std::string GuidToString(const Guid& guid) { return platform::GuidToString(guid); }

platform::HResult GetMockUuidFromString(const std::string& text, Guid& out) {
  std::wstring wide;
  wide.reserve(text.size());
  // Going through unsigned char keeps a byte such as 0xE9 at 233 where char is signed.
  for (const char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return platform::ParseGuidString(std::wstring_view(wide), out);
}

bool GuidEquals(const Guid& a, const Guid& b) { return platform::ToWireBytes(a) == platform::ToWireBytes(b); }

}  // namespace bexlon::utilities::socket_library
