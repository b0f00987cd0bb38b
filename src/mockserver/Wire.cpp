/*
 * Fills reply headers through the wire codec, in place or appended to a buffer, and makes new ids.
 */
#include "mockserver/Wire.h"

#include "Utilities/socket_library/MockGuid.h"

namespace bexlon::mockserver {

void PutReplyHeader(Bytes& reply, const Id& serverId, std::uint32_t state, std::uint32_t result,
                    std::uint32_t command) {
  wire::ReplyHeader header;
  header.serverId = serverId;
  header.state = state;
  header.result = result;
  header.command = command;
  wire::PutReplyHeader(reply.data(), header);
}

void AppendReply(Bytes& out, const Id& serverId, std::uint32_t state, std::uint32_t result,
                 std::uint32_t command) {
  // Kept as an offset because resize may move the storage.
  const std::size_t start = out.size();
  out.resize(start + wire::kHeaderSize);
  wire::ReplyHeader header;
  header.serverId = serverId;
  header.state = state;
  header.result = result;
  header.command = command;
  wire::PutReplyHeader(out.data() + start, header);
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
      // The counter's low 32 bits go into data1 and the next 16 here, so 0x100000002 gives 2 and
      // 1; the fixed last byte keeps a fallback id from being all zero.
      id.data2 = static_cast<std::uint16_t>(fallback >> 32);
      id.data4[7] = 0xA5;
    }
    if (!wire::IsZeroGuid(id)) return id;
  }
}

}  // namespace bexlon::mockserver
