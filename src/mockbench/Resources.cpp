/*
 * Builds the byte blocks for a device's resources: a file wrapped in a named entry, and
 * set-resource requests wrapped around given data.
 */
#include "mockbench/Resources.h"

#include <algorithm>

#include "Utilities/socket_library/DeviceCommand.h"
#include "mockbench/Files.h"

namespace bexlon::mockbench {
namespace {

namespace sl = utilities::socket_library;

constexpr std::size_t kMaxEntryName = 255;

Bytes ResourceRequest(const char* resource, const Bytes& data) {
  Bytes request;
  sl::EncodeResourceCommand(sl::kSetResource, resource, data, request);
  return request;
}

}  // namespace

std::shared_ptr<Bytes> ReadNamedResourceFile(const std::string& name, const std::string& path) {
  if (path.empty() || name.empty()) return nullptr;
  // The length is sent in one byte, so a 300-byte name keeps only its first 255 bytes.
  const std::size_t n = std::min(name.size(), kMaxEntryName);
  auto entry = std::make_shared<Bytes>();
  entry->push_back(static_cast<std::uint8_t>(n));
  entry->insert(entry->end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n));
  // The file's bytes follow the header already in the buffer: name "0" gives 01 30, then the file.
  // A failed read discards the whole entry.
  if (ReadWholeFile(path, *entry) != FileRead::kOk) return nullptr;
  return entry;
}

Bytes MakeAudioResourceRequest(const Bytes& entry) {
  return ResourceRequest(sl::kAudioStreamingBufferResource, entry);
}

Bytes MakeBubbleResourceRequest(const Bytes& block) {
  return ResourceRequest(sl::kBubbleLocationsResource, block);
}

}  // namespace bexlon::mockbench
