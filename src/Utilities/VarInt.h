// LEB128 (unsigned, low group first) coders of the QLP tagged messages.
//
// Value objects that do their work in the constructor. The decoder reads at
// most `maxLength` bytes and at most ten; the encoder writes at most
// `maxLength` bytes. Neither touches a byte beyond those limits, so a caller
// that passes the bytes left in its input as the limit is bounded by its
// input. On failure `Length()` is 0 (and the decoder's `Value()` is 0).
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace bexlon::utilities {

class VarIntDecoder {
 public:
  static constexpr std::uint8_t kMaxBytes = 10;

  // Decodes from `buffer` (which the object keeps) reading at most
  // `maxLength` bytes.
  VarIntDecoder(std::shared_ptr<std::uint8_t> buffer, std::uint8_t maxLength);
  // Decodes from `data` reading at most `available` bytes (and at most ten).
  VarIntDecoder(const std::uint8_t* data, std::size_t available);

  std::uint64_t Value() const { return value_; }
  std::uint8_t Length() const { return length_; }
  bool Ok() const { return ok_; }

 private:
  void Decode(const std::uint8_t* data);

  std::uint8_t maxLength_;
  std::uint8_t length_ = 0;
  std::shared_ptr<std::uint8_t> buffer_;
  std::uint64_t value_ = 0;
  bool ok_ = false;
};

class VarIntEncoder {
 public:
  // Encodes `value` into `buffer` (which the object keeps), writing at most
  // `maxLength` bytes. On failure the bytes already written stay.
  VarIntEncoder(std::uint64_t value, std::shared_ptr<std::uint8_t> buffer, std::uint8_t maxLength);
  // Encodes into `out`, writing at most `capacity` bytes.
  VarIntEncoder(std::uint64_t value, std::uint8_t* out, std::size_t capacity);

  std::uint64_t Value() const { return value_; }
  std::uint8_t Length() const { return length_; }
  bool Ok() const { return ok_; }

 private:
  void Encode(std::uint8_t* out);

  std::uint8_t maxLength_;
  std::uint8_t length_ = 0;
  std::shared_ptr<std::uint8_t> buffer_;
  std::uint64_t value_;
  bool ok_ = false;
};

}  // namespace bexlon::utilities
