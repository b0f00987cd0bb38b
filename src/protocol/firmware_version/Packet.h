// The "fw-version" packet: a request built from an empty vector (only the
// facade's report prefix and padding go out) and a reply that wraps the
// received report, whose bytes become the result's data.
// One thread at a time, like every packet.
#pragma once

#include <memory>

#include "protocol/Packet.h"

namespace bexlon::protocol::firmware_version {

class Packet : public protocol::Packet {
 public:
  // Holds `bytes` (shared, may be null); `wire_` and `payload_` are new empty
  // vectors.
  explicit Packet(SharedBytes bytes);
  ~Packet() override;

  // With a reply: success and a copy of the reply's bytes. With a null reply
  // every field keeps its default (success and error both false).
  ReplyParseResult ParseReply(std::shared_ptr<protocol::Packet> reply) const override;

  SharedBytes bytes;
};

}  // namespace bexlon::protocol::firmware_version
