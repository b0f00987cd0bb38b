// What the server adds to the socket library's wire codec: reply building,
// id generation and the byte type it works in. The protocol's numbers come
// from the socket library's table (MockServerProtocol.h), byte order from
// Utilities/ByteOrder.h. Pure functions; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/MockServerProtocol.h"
#include "Utilities/socket_library/WireFormat.h"
#include "platform/Guid.h"

namespace bexlon::mockserver {

namespace wire = utilities::socket_library::wire;
namespace protocol = utilities::socket_library;

using Bytes = std::vector<std::uint8_t>;
// Client ids, the server id, session tokens and device ids: 16 opaque bytes
// held in the Windows GUID layout; compared and ordered byte for byte.
using Id = platform::Guid;

// A run of bytes owned by someone else (a received message, a device frame).
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  bool empty() const { return size == 0; }
  const std::uint8_t* begin() const { return data; }
  const std::uint8_t* end() const { return data + size; }
  std::uint8_t operator[](std::size_t i) const { return data[i]; }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

inline void AppendId(Bytes& out, const Id& id) {
  const auto bytes = platform::ToWireBytes(id);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes the 32-byte reply header at the start of `reply`, which must hold at
// least that many bytes.
void PutReplyHeader(Bytes& reply, const Id& serverId, std::uint32_t state, std::uint32_t result,
                    std::uint32_t command);

// Appends one bare reply header (a refusal, or a reply without data) to `out`.
void AppendReply(Bytes& out, const Id& serverId, std::uint32_t state, std::uint32_t result,
                 std::uint32_t command);

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", as the add-ons print ids.
std::string IdToString(const Id& id);

// A random id, never all zero.
Id NewRandomId();

}  // namespace bexlon::mockserver
