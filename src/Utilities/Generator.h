// An abstract producer of items, one per step.
//
// The consumer owns the loop: while `done_` is false, set `done_` to Next()
// and use `current_`. Next must not be called again after it returned true.
// Not thread-safe; one consumer.
#pragma once

namespace bexlon::utilities {

template <typename T>
class Generator {
 public:
  // Produces the next item into `current_`; returns true when it is the last.
  virtual bool Next() = 0;
  virtual ~Generator() = default;

  T current_{};
  bool done_ = false;
};

}  // namespace bexlon::utilities
