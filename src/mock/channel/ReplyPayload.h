// Helpers of the mock reply payloads (Mock::BuildReplyPayload): the reverse
// lookup of value names and the packing of a clock reading.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace bexlon::protocol::channel {

// The first entry of [begin, end), in ascending key order, whose name equals
// `text` byte for byte; `end` when there is none.
template <typename Iterator>
Iterator FindKeyByValue(Iterator begin, Iterator end, std::string text) {
  for (Iterator it = begin; it != end; ++it) {
    if (it->second == text) return it;
  }
  return end;
}

// The local calendar time of (now - offsetSeconds), packed from the least
// significant byte upward: year low byte, year high byte (the full year),
// month 1-12, day 1-31, hour, minute, second, and a last byte 0. A moment for
// which the host has no local calendar time (before 1970, or out of range)
// gives 0.
std::uint64_t MakeRealTimeClockBytes(std::int64_t offsetSeconds);

}  // namespace bexlon::protocol::channel
