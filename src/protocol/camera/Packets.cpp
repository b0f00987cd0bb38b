/*
 * Keeps a camera request and its finished outcome in one kind of record. SetReply stores the
 * outcome in the reply, and ParseReply, called on the request, copies it out without examining any
 * bytes. SetReply must therefore come first: a reply that never received a result yields the
 * default one, with success and error both false.
 */
#include "protocol/camera/Packets.h"

#include <utility>

namespace bexlon::protocol::camera {

Packet::Packet(uint8_t categoryId, uint8_t functionId, int32_t controlId, char op, uint8_t* buffer,
               std::string name, ValueNames valueNames, SharedBytes payload)
    : protocol::Packet(categoryId, functionId, op, std::move(payload), std::move(name),
                       std::move(valueNames)),
      controlId_(controlId),
      buffer_(buffer),
      replyData_(std::make_shared<Bytes>()) {}

Packet::Packet(uint8_t categoryId, uint8_t functionId, char op, SharedBytes payload, std::string name,
               ValueNames valueNames)
    : Packet(categoryId, functionId, 0, op, nullptr, std::move(name), std::move(valueNames),
             std::move(payload)) {}

Packet::Packet() : protocol::Packet(), replyData_(std::make_shared<Bytes>()) {}

Packet::Packet(uint8_t categoryId, uint8_t functionId, uint8_t* buffer)
    : protocol::Packet(categoryId, functionId), buffer_(buffer), replyData_(std::make_shared<Bytes>()) {}

Packet::~Packet() = default;

void Packet::SetReply(ReplyParseResult result) { reply_ = std::move(result); }

ReplyParseResult Packet::ParseReply(std::shared_ptr<protocol::Packet> reply) const {
  // The cast tests the argument, not this request. A dynamic_cast of a null pointer gives null, so
  // a missing reply and one of another class share the failure branch, while a FirmwarePacket
  // passes as a derived class.
  const auto* r = dynamic_cast<const Packet*>(reply.get());
  if (r == nullptr) {
    ReplyParseResult result;
    result.success = false;
    // retry stays false, so this failure does not invite another read.
    result.error = true;
    return result;
  }
  return r->reply_;
}

FirmwarePacket::FirmwarePacket(uint8_t categoryId, uint8_t functionId)
    : Packet(categoryId, functionId, nullptr) {}

FirmwarePacket::FirmwarePacket(uint8_t categoryId, uint8_t functionId, uint8_t* buffer)
    : Packet(categoryId, functionId, buffer) {}

FirmwarePacket::FirmwarePacket() : Packet() {}

FirmwarePacket::~FirmwarePacket() = default;

}  // namespace bexlon::protocol::camera
