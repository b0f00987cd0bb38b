/*
 * Gives moved-from reply results a defined state, and starts packets with fresh vectors for frame
 * and payload wherever the constructor is not handed one.
 */
#include "protocol/Packet.h"

#include <utility>

namespace bexlon::protocol {

// The members first take their default values and are then filled by the move assignment, so both
// kinds of move leave the source alike.
ReplyParseResult::ReplyParseResult(ReplyParseResult&& other) noexcept { *this = std::move(other); }

ReplyParseResult& ReplyParseResult::operator=(ReplyParseResult&& other) noexcept {
  // Without this test a self-move would reach the clears below and wipe its own strings and data.
  if (this != &other) {
    code = other.code;
    success = other.success;
    error = other.error;
    retry = other.retry;
    status = other.status;
    retryDelayMs = other.retryDelayMs;
    statusName = std::move(other.statusName);
    message = std::move(other.message);
    data = std::move(other.data);
    payload = std::move(other.payload);
    // The standard leaves a moved-from string's content unspecified, so clearing makes it
    // certainly empty; payload needs no such step, as a moved-from shared_ptr is null.
    other.statusName.clear();
    other.message.clear();
    other.data.clear();
  }
  return *this;
}

Packet::Packet(uint8_t categoryId, uint8_t functionId, char op, SharedBytes payload, std::string name,
               ValueNames valueNames)
    : categoryId_(categoryId),
      functionId_(functionId),
      wire_(std::make_shared<Bytes>()),
      op_(op),
      payload_(std::move(payload)),
      name_(std::move(name)),
      valueNames_(std::move(valueNames)) {}

Packet::Packet(uint8_t categoryId, uint8_t functionId)
    : categoryId_(categoryId),
      functionId_(functionId),
      wire_(std::make_shared<Bytes>()),
      payload_(std::make_shared<Bytes>()) {}

Packet::Packet() : Packet(0, 0) {}

Packet::Packet(SharedBytes wire) : wire_(std::move(wire)), payload_(std::make_shared<Bytes>()) {}

Packet::~Packet() = default;

bool Packet::IsEmpty() const { return false; }

}  // namespace bexlon::protocol
