/*
 * Builds the message for a value outside its bounds and throws it; the integer overload and the
 * thrower both end in the string overload, which alone fixes the format.
 */
#include "Utilities/BoundedTypes/value.h"

namespace bexlon::utilities {

std::string BoundedValueText(std::int32_t min, std::int32_t max, std::int32_t value, const char* message) {
  return BoundedValueText(min, max, std::to_string(value), message);
}

std::string BoundedValueText(std::int32_t min, std::int32_t max, const std::string& value,
                             const char* message) {
  std::string text =
      "BoundedValueException: !(" + std::to_string(min) + "<=" + value + "<=" + std::to_string(max) + ")";
  // Bounds 0 and 10, value 12 and message "x" give "!(0<=12<=10) - x" after the prefix; null also
  // drops the dash.
  if (message != nullptr) {
    text += " - ";
    text += message;
  }
  return text;
}

void ThrowBoundedValueException(std::int32_t min, std::int32_t max, std::int32_t value, const char* message) {
  throw BoundedValueException<int>(min, max, value, BoundedValueText(min, max, value, message));
}

}  // namespace bexlon::utilities
