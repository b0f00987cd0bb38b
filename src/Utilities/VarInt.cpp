/*
 * Packs unsigned 64-bit values into bytes of seven bits each, lowest group first, with the high
 * bit announcing a further byte, and unpacks them again; one private pass at construction does the
 * work, so length and success are final once the object exists.
 */
#include "Utilities/VarInt.h"

#include <algorithm>
#include <utility>

namespace bexlon::utilities {

VarIntDecoder::VarIntDecoder(std::shared_ptr<std::uint8_t> buffer, std::uint8_t maxLength)
    : maxLength_(maxLength), buffer_(std::move(buffer)) {
  Decode(buffer_.get());
}

// The clamp comes before the narrowing cast, since 256 available bytes cast directly would become
// a limit of 0.
VarIntDecoder::VarIntDecoder(const std::uint8_t* data, std::size_t available)
    : maxLength_(static_cast<std::uint8_t>(std::min<std::size_t>(available, kMaxBytes))) {
  Decode(data);
}

void VarIntDecoder::Decode(const std::uint8_t* data) {
  value_ = 0;
  length_ = 0;
  ok_ = false;
  if (maxLength_ == 0 || data == nullptr) {
    value_ = 0;
    return;
  }
  std::uint64_t value = 0;
  // The bytes 0xAC 0x02 give 44 + (2 << 7) = 300 with length 2.
  for (std::uint8_t i = 0; i < kMaxBytes; ++i) {
    const std::uint8_t byte = data[i];
    length_ = static_cast<std::uint8_t>(i + 1);
    // Of a tenth byte only the lowest bit fits (bit 63).
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      value_ = value;
      ok_ = true;
      return;
    }
    if (i + 1 >= maxLength_) break;
  }
  // Reached when the last permitted byte still announced another one, so the length counted so far
  // is taken back.
  value_ = 0;
  length_ = 0;
}

VarIntEncoder::VarIntEncoder(std::uint64_t value, std::shared_ptr<std::uint8_t> buffer,
                             std::uint8_t maxLength)
    : maxLength_(maxLength), buffer_(std::move(buffer)), value_(value) {
  Encode(buffer_.get());
}

VarIntEncoder::VarIntEncoder(std::uint64_t value, std::uint8_t* out, std::size_t capacity)
    : maxLength_(static_cast<std::uint8_t>(std::min<std::size_t>(capacity, 255))), value_(value) {
  Encode(out);
}

void VarIntEncoder::Encode(std::uint8_t* out) {
  length_ = 0;
  ok_ = false;
  if (out == nullptr) return;
  std::uint64_t v = value_;
  for (;;) {
    // Checked before each write, so a limit of 0 writes nothing.
    if (length_ >= maxLength_) {
      length_ = 0;
      return;
    }
    out[length_] = static_cast<std::uint8_t>((v & 0x7F) | (v > 127 ? 0x80 : 0));
    ++length_;
    if (v < 128) {
      ok_ = true;
      return;
    }
    v >>= 7;
  }
}

}  // namespace bexlon::utilities
