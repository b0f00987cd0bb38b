// What the server adds to the socket library's wire codec: the result codes it
// sends, reply building, id generation and the byte helpers of the device
// frames. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/socket_library/WireFormat.h"
#include "platform/Guid.h"

namespace bexlon::mockserver {

namespace wire = utilities::socket_library::wire;

using Bytes = std::vector<std::uint8_t>;
// Client ids, the server id, session tokens and device ids: 16 opaque bytes
// held in the Windows GUID layout; compared and ordered byte for byte.
using Id = platform::Guid;

// Result codes the server may send; the client's error table names each.
enum Result : std::uint32_t {
  kOk = 0,
  kInvalidCommand = 10,
  kTokenNotFound = 12,
  kCreateSessionFailed = 13,
  kInvalidSession = 14,
  kCreateDeviceFailed = 15,
  kInvalidMessageBuffer = 16,
  kDeviceIdNotFound = 17,
  kCommandFailed = 18,
};

inline std::uint16_t ReadLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadBe32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline void AppendLe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void AppendLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void AppendLe64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void AppendBe32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void AppendId(Bytes& out, const Id& id) {
  const auto bytes = platform::ToWireBytes(id);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Appends one reply (32-byte header, then `data`) to `out`.
void AppendReply(Bytes& out, const Id& serverId, std::uint32_t state, std::uint32_t result,
                 std::uint32_t command, const std::uint8_t* data = nullptr, std::size_t size = 0);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", as the add-ons print ids.
std::string IdToString(const Id& id);

// A random id, never all zero.
Id NewRandomId();

}  // namespace bexlon::mockserver
