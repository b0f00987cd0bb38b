/*
 * Range checks for numbers bound for a request field. The width helpers hand their limits to
 * CheckField, which returns or throws, so a narrowing cast that follows it sees only values that
 * fit.
 */
#include "device/command/FieldBounds.h"

#include "Utilities/BoundedTypes/value.h"

namespace bexlon::device::command {

namespace {

const char* WidthText(int bytes) {
  switch (bytes) {
    case 1:
      return "is one byte";
    case 2:
      return "is two bytes";
    default:
      return "is three bytes";
  }
}

}  // namespace

void CheckField(std::int32_t value, std::int32_t min, std::int32_t max, const std::string& field,
                const char* what) {
  if (value >= min && value <= max) return;
  const std::string text = field + " " + what;
  utilities::ThrowBoundedValueException(min, max, value, text.c_str());
}

std::uint8_t ByteField(std::int32_t value, const std::string& field) {
  return static_cast<std::uint8_t>(UnsignedField(value, 1, field));
}

std::uint32_t UnsignedField(std::int32_t value, int bytes, const std::string& field) {
  // Four bytes have no limit to check: 2^32 - 1 would not fit the int32 maximum below, and a
  // negative value passes as its two's complement, -1 as 4294967295.
  if (bytes >= 4) return static_cast<std::uint32_t>(value);
  // One byte gives 256 - 1 = 255, three give 16777215.
  const auto max = static_cast<std::int32_t>((std::int64_t{1} << (8 * bytes)) - 1);
  CheckField(value, 0, max, field, WidthText(bytes));
  return static_cast<std::uint32_t>(value);
}

std::uint16_t SignedWordField(std::int32_t value, const std::string& field) {
  CheckField(value, -32768, 32767, field, WidthText(2));
  return static_cast<std::uint16_t>(value);
}

std::string ValueField(std::size_t index) { return "value " + std::to_string(index); }

void CheckByteFields(const std::vector<std::int32_t>& values, std::size_t first) {
  // The index counts from the start of the whole list, so with first = 2 a bad third value is
  // named "value 2".
  for (std::size_t i = first; i < values.size(); ++i) ByteField(values[i], ValueField(i));
}

void CheckSecondBarOrientation(std::int32_t value) {
  // The highest orientation that a read names.
  constexpr std::int32_t kOrientationMax = 3;
  CheckField(value, 0, kOrientationMax, "bar1_to_bar0_orientation", "is 0 to 3");
}

}  // namespace bexlon::device::command
