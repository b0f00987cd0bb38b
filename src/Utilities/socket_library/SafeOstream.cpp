#include "Utilities/socket_library/SafeOstream.h"

namespace bexlon::utilities::socket_library {

safe_ostream::safe_ostream(std::mutex* mutex, std::ostream* target, bool muted)
    : std::streambuf(),
      std::ostream(static_cast<std::streambuf*>(this)),
      mutex_(mutex),
      target_(target),
      muted_(muted) {}

safe_ostream::~safe_ostream() = default;

safe_ostream::int_type safe_ostream::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  if (muted_ || mutex_ == nullptr || target_ == nullptr) return ch;
  std::lock_guard<std::mutex> lock(*mutex_);
  target_->put(traits_type::to_char_type(ch));
  // A whole line reaches a buffering target (the diagnostics sink) at once.
  if (traits_type::to_char_type(ch) == '\n') target_->flush();
  // A failing target never fails the writer: log lines do not change results.
  return ch;
}

}  // namespace bexlon::utilities::socket_library
