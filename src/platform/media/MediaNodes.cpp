/*
 * Answers property and instance id queries from a node's own strings, copying each with its
 * terminating zero or reporting that the buffer is too small.
 */
#include "platform/media/MediaNodes.h"

#include <cstring>

namespace bexlon::platform::media {

Win32Error NodeTextProperty(const std::string& friendlyName, const std::string& description, Dword property,
                            Dword& type, std::uint8_t* buffer, Dword size, Dword& required) {
  const std::string* text = nullptr;
  if (property == kSpdrpFriendlyName) text = &friendlyName;
  if (property == kSpdrpDeviceDesc) text = &description;
  // A node without the value has no such property at all.
  if (text == nullptr || text->empty()) return err::kInvalidData;
  type = kRegSz;
  // Type and size are set before the buffer is checked, so a caller may pass null to learn the
  // size: "Mic" needs 4 bytes.
  required = static_cast<Dword>(text->size() + 1);
  if (buffer == nullptr || size < required) return err::kInsufficientBuffer;
  std::memcpy(buffer, text->c_str(), required);
  return err::kOk;
}

Dword CopyInstanceId(const std::string& instanceId, char* buffer, Dword size) {
  // An empty id still needs one byte, for its zero.
  if (buffer == nullptr || size < instanceId.size() + 1) return kCrBufferSmall;
  std::memcpy(buffer, instanceId.c_str(), instanceId.size() + 1);
  return kCrSuccess;
}

}  // namespace bexlon::platform::media
