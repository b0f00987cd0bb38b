// Test helper: mock-server requests as raw bytes, built with the socket
// library's codec.
#pragma once

#include <cstdint>
#include <vector>

#include "Utilities/ByteOrder.h"
#include "Utilities/socket_library/WireFormat.h"
#include "platform/Guid.h"

namespace bexlon::testing {

namespace wire = utilities::socket_library::wire;
using RawBytes = std::vector<std::uint8_t>;

// Each builder returns a complete byte vector that a test can send on a raw socket, leaving the
// layout to the library's codec. Fields works in the other direction and picks the state, result
// and command out of a received reply. The helpers share no state, so a test may alter the bytes
// before sending them.
inline constexpr std::uint32_t kManager = wire::kManagerRequestMagic;
inline constexpr std::uint32_t kClient = wire::kClientRequestMagic;

inline platform::Guid NewGuid() {
  platform::Guid g;
  platform::CreateGuid(g);
  return g;
}

inline RawBytes InitRequest(std::uint32_t magic, const platform::Guid& client) {
  RawBytes out;
  wire::EncodeInit({magic, client, {}}, out);
  return out;
}
inline RawBytes ServerRequest(std::uint32_t magic, const platform::Guid& client, std::uint32_t command,
                              const platform::Guid& argument = {}) {
  // The header's second field, the state in FramedRequest, is fixed at 1 here.
  RawBytes out;
  wire::EncodeServerRequest({{magic, 1, client, command}, argument}, out);
  return out;
}
inline RawBytes FramedRequest(std::uint32_t magic, std::uint32_t state, const platform::Guid& client,
                              std::uint32_t command, const RawBytes& payload = {}) {
  RawBytes out;
  wire::EncodeRequest({{magic, state, client, command}, 0}, payload.data(),
                      static_cast<std::uint32_t>(payload.size()), out);
  return out;
}
inline RawBytes GuidPayload(const platform::Guid& g) {
  const auto bytes = platform::ToWireBytes(g);
  return RawBytes(bytes.begin(), bytes.end());
}
inline RawBytes TextPayload(const std::string& text) {
  RawBytes out(text.begin(), text.end());
  // The text ends with a zero byte, so "ab" becomes three bytes and an empty text one.
  out.push_back(0);
  return out;
}

// Fields of a 32-byte reply header.
struct ReplyFields {
  std::uint32_t state, result, command;
};
inline ReplyFields Fields(const RawBytes& reply) {
  // A short or missing reply yields all ones, so a check for result 0 fails instead of reading
  // past the end.
  if (reply.size() < 32) return {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  return {bexlon::utilities::GetLe32(&reply[20]), bexlon::utilities::GetLe32(&reply[24]),
          bexlon::utilities::GetLe32(&reply[28])};
}

}  // namespace bexlon::testing
