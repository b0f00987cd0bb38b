// Arbitrary bytes read as a run of LEB128 numbers, the way a QLP reader walks
// a tagged message: each number is decoded with the bounded forms (the bytes
// left as the limit), re-encoded, and the two must agree.
//
// Checked for every decode:
// - failure leaves value 0 and length 0, and happens only when every byte
//   within the limit (and within ten) has its continuation bit set;
// - success ends on the first byte without the continuation bit;
// - the shared-pointer form with the same limit gives the same result;
// - the re-encoding decodes to the same value, is no longer than the input's
//   form and equals it byte for byte when the input's form was the shortest;
// - an encoder with one byte too little room fails, writes only the
//   shortest form's leading bytes and nothing beyond its room.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Utilities/VarInt.h"

namespace {

using bexlon::utilities::VarIntDecoder;
using bexlon::utilities::VarIntEncoder;

void Check(bool condition) {
  if (!condition) std::abort();
}

// A non-owning shared pointer, as the callers that lend a buffer use it.
std::shared_ptr<std::uint8_t> Borrow(const std::uint8_t* p) {
  return std::shared_ptr<std::uint8_t>(std::shared_ptr<void>(), const_cast<std::uint8_t*>(p));
}

// The input's own form is the shortest when its last byte carries bits, or
// when it is the single byte 0; ten bytes are shortest only with 0x01 last
// (the bits of a tenth byte above bit 0 are dropped by the decoder).
bool IsShortest(const std::uint8_t* p, std::size_t length) {
  if (length == 1) return true;
  if (length == VarIntDecoder::kMaxBytes) return p[length - 1] == 0x01;
  return p[length - 1] != 0;
}

void CheckOne(const std::uint8_t* p, std::size_t available) {
  const VarIntDecoder decoded(p, available);
  const std::size_t limit = available < VarIntDecoder::kMaxBytes ? available : VarIntDecoder::kMaxBytes;

  const std::uint8_t narrowLimit = static_cast<std::uint8_t>(available < 255 ? available : 255);
  const VarIntDecoder shared(Borrow(p), narrowLimit);
  Check(shared.Ok() == decoded.Ok() && shared.Value() == decoded.Value() &&
        shared.Length() == decoded.Length());

  if (!decoded.Ok()) {
    Check(decoded.Value() == 0 && decoded.Length() == 0);
    for (std::size_t i = 0; i < limit; ++i) Check((p[i] & 0x80) != 0);
    return;
  }
  const std::size_t length = decoded.Length();
  Check(length >= 1 && length <= limit);
  for (std::size_t i = 0; i + 1 < length; ++i) Check((p[i] & 0x80) != 0);
  Check((p[length - 1] & 0x80) == 0);

  std::uint8_t out[VarIntDecoder::kMaxBytes + 1];
  std::memset(out, 0xEE, sizeof out);
  const VarIntEncoder encoded(decoded.Value(), out, VarIntDecoder::kMaxBytes);
  Check(encoded.Ok());
  Check(encoded.Length() >= 1 && encoded.Length() <= length);
  Check(out[encoded.Length()] == 0xEE);
  if (IsShortest(p, length)) {
    Check(encoded.Length() == length && std::memcmp(out, p, length) == 0);
  }

  const VarIntDecoder again(out, encoded.Length());
  Check(again.Ok() && again.Value() == decoded.Value() && again.Length() == encoded.Length());

  const std::size_t room = encoded.Length() - 1u;
  std::uint8_t tight[VarIntDecoder::kMaxBytes + 1];
  std::memset(tight, 0xEE, sizeof tight);
  const VarIntEncoder cramped(decoded.Value(), Borrow(tight), static_cast<std::uint8_t>(room));
  Check(!cramped.Ok() && cramped.Length() == 0);
  Check(std::memcmp(tight, out, room) == 0);
  Check(tight[room] == 0xEE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    const VarIntDecoder none(data, 0);
    Check(!none.Ok() && none.Length() == 0 && none.Value() == 0);
    return 0;
  }
  std::size_t offset = 0;
  while (offset < size) {
    CheckOne(data + offset, size - offset);
    const VarIntDecoder step(data + offset, size - offset);
    offset += step.Ok() ? step.Length() : 1;
  }
  return 0;
}
