// LEB128 length fields of the QLP frame, as `LengthField` records, over the
// utilities' VarInt coders. Both read or write at most `maxLength` bytes.
#pragma once

#include <cstdint>

#include "Utilities/VarInt.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::protocol::quor_link {

inline LengthField DecodeLeb128(const uint8_t* data, uint8_t maxLength) {
  const utilities::VarIntDecoder decoder(data, maxLength);
  LengthField field;
  field.value = decoder.Value();
  field.length = decoder.Length();
  field.ok = decoder.Ok();
  return field;
}

inline LengthField EncodeLeb128(uint64_t value, uint8_t* out, uint8_t maxLength) {
  const utilities::VarIntEncoder encoder(value, out, maxLength);
  LengthField field;
  field.value = value;
  field.length = encoder.Length();
  field.ok = encoder.Ok();
  return field;
}

}  // namespace bexlon::protocol::quor_link
