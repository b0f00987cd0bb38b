// Bounded values and the exception for a value outside its bounds.
//
// The command value setters raise BoundedValueException<int>; the agents turn
// it into a failed response. The text follows one fixed pattern:
//   BoundedValueException: !(<min><=<value><=<max>)[ - <message>]
// Pure; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace bexlon::utilities {

// The suffix that the value setters pass to ThrowBoundedValueException.
inline constexpr const char kBoundedValueAssertion[] =
    "BOUNDED_VALUE_ASSERTION at Utilities/BoundedTypes/value:29";

template <typename T>
class BoundedValueException : public std::exception {
 public:
  BoundedValueException(T min, T max, T value, std::string text)
      : min_(min), max_(max), value_(value), text_(std::move(text)) {}
  ~BoundedValueException() override = default;

  const char* what() const noexcept override { return text_.c_str(); }

  T min_;
  T max_;
  T value_;

 private:
  std::string text_;
};

// "BoundedValueException: !(" min "<=" value "<=" max ")" in signed decimal,
// then " - " and `message` when it is not null.
std::string BoundedValueText(std::int32_t min, std::int32_t max, std::int32_t value, const char* message);
// The same with the value given as a text: a number that no 32-bit integer
// holds, as its caller wrote it ("4294967340", "NaN").
std::string BoundedValueText(std::int32_t min, std::int32_t max, const std::string& value,
                             const char* message);

// Throws BoundedValueException<int> with the three numbers and the text above.
[[noreturn]] void ThrowBoundedValueException(std::int32_t min, std::int32_t max, std::int32_t value,
                                             const char* message);

// A value that must lie in [min, max]. Check throws (with the assertion text
// as suffix) for a value outside; otherwise returns it.
class BoundedValue {
 public:
  BoundedValue(std::int32_t min, std::int32_t max) : min_(min), max_(max) {}

  std::int32_t Check(std::int32_t value) const {
    if (value < min_ || value > max_) {
      ThrowBoundedValueException(min_, max_, value, kBoundedValueAssertion);
    }
    return value;
  }

  std::int32_t Min() const { return min_; }
  std::int32_t Max() const { return max_; }

 private:
  std::int32_t min_;
  std::int32_t max_;
};

}  // namespace bexlon::utilities
