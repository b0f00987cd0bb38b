// An output stream that forwards every character to a target stream under a
// shared mutex, or drops it while muted. The target is flushed after each
// line end.
//
// It has no buffer of its own, so each character goes through overflow,
// which locks the mutex once per character. The mutex and the target must
// outlive the stream. Safe to write from any thread as long as every writer
// of the target uses the same mutex.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>

namespace bexlon::utilities::socket_library {

class safe_ostream : public std::streambuf, public std::ostream {
 public:
  using int_type = std::streambuf::int_type;
  using traits_type = std::streambuf::traits_type;

  safe_ostream(std::mutex* mutex, std::ostream* target, bool muted);
  ~safe_ostream() override;

  safe_ostream(const safe_ostream&) = delete;
  safe_ostream& operator=(const safe_ostream&) = delete;

  bool muted() const { return muted_; }

 protected:
  int_type overflow(int_type ch) override;

 private:
  std::mutex* mutex_;
  std::ostream* target_;
  bool muted_;
};

}  // namespace bexlon::utilities::socket_library
