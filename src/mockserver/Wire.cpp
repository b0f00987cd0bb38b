#include "mockserver/Wire.h"

#include "Utilities/socket_library/MockGuid.h"

namespace bexlon::mockserver {

void AppendReply(Bytes& out, const Id& serverId, std::uint32_t state, std::uint32_t result,
                 std::uint32_t command, const std::uint8_t* data, std::size_t size) {
  wire::ReplyHeader header;
  header.serverId = serverId;
  header.state = state;
  header.result = result;
  header.command = command;
  const std::size_t start = out.size();
  out.resize(start + wire::kHeaderSize);
  // The codec writes a whole reply into a vector of its own; the header is
  // copied so that several replies can share one output buffer.
  Bytes one;
  wire::EncodeReply(header, nullptr, 0, one);
  std::copy(one.begin(), one.begin() + static_cast<std::ptrdiff_t>(wire::kHeaderSize),
            out.begin() + static_cast<std::ptrdiff_t>(start));
  if (size != 0) out.insert(out.end(), data, data + size);
}

std::string IdToString(const Id& id) { return utilities::socket_library::GuidToString(id); }

Id NewRandomId() {
  static std::uint64_t fallback = 0;
  for (;;) {
    Id id;
    if (!platform::CreateGuid(id)) {
      // No system randomness: a counter still gives unique ids.
      ++fallback;
      id.data1 = static_cast<std::uint32_t>(fallback);
      id.data2 = static_cast<std::uint16_t>(fallback >> 32);
      id.data4[7] = 0xA5;
    }
    if (!wire::IsZeroGuid(id)) return id;
  }
}

}  // namespace bexlon::mockserver
