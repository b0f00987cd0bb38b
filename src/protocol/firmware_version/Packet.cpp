/*
 * Carries a byte vector for either side of the version exchange; ParseReply runs on the request
 * and reads just the reply's bytes.
 */
#include "protocol/firmware_version/Packet.h"

#include <utility>

namespace bexlon::protocol::firmware_version {

Packet::Packet(SharedBytes bytes) : protocol::Packet(), bytes(std::move(bytes)) {}

Packet::~Packet() = default;

ReplyParseResult Packet::ParseReply(std::shared_ptr<protocol::Packet> reply) const {
  ReplyParseResult result;
  if (!reply) return result;
  const auto* r = dynamic_cast<const Packet*>(reply.get());
  if (r == nullptr) {
    result.error = true;
    result.statusName = "ErrorBadParseTarget";
    result.message = "The reply is not a firmware-version packet.";
    return result;
  }
  result.success = true;
  result.error = false;
  // A reply holding a null vector still counts as success and leaves `data` at its default.
  if (r->bytes) result.data = *r->bytes;
  return result;
}

}  // namespace bexlon::protocol::firmware_version
