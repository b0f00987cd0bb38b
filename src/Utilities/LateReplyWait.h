// The wait for a reply that a peer has not sent within the protocol's wait
// for it, one constant for every road that has one: the mock client's
// requests to kelmock (socket_library::TcpMockClient, both roles) and the
// configuration exchanges with USB devices (device::configuration::Command).
// A request that reached its peer is not sent again while its reply may
// still come: a peer that a busy machine has not run for a while, or a
// device busy with something else, answers it once, late. LateReplies below
// is that rule's state for one peer (a channel facade's device).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace bexlon::utilities {

// About ten times the longest that kelmock under the sanitizers took to
// answer its first device creation on two processors shared with twelve
// busy loops (540 ms).
inline constexpr std::int32_t kLateReplyWaitMs = 5000;

// Whether, and how long, a configuration exchange through a channel facade
// goes on reading for a reply that its reads missed
// (device::configuration::Command says when it does), and what the device
// behind the facade showed of its silence. Off unless the facade's
// transport delivers a request for certain and the device may answer it
// later than the exchange's reads: then the request must not be sent again
// while its reply may still come. A facade that turns it on tells it of
// every read that brought anything from the device (Heard). A device that
// let a whole such wait pass without sending anything gets no further one
// until it sends something again, so that a device that stopped answering
// for good costs one wait, not one for each try of an exchange. Only
// atomics: any thread.
class LateReplies {
 public:
  // The wait for a late reply now: none while off, or while the device has
  // been silent since a whole wait.
  std::chrono::milliseconds Wait() const {
    return silent_.load() ? std::chrono::milliseconds(0) : std::chrono::milliseconds(waitMs_.load());
  }
  // Turns the waits on with `wait` (zero: off); tests shorten it.
  void Allow(std::chrono::milliseconds wait) { waitMs_.store(wait.count()); }
  // A read brought something from the device (any reply, also one to
  // another request): it is not silent.
  void Heard() {
    heard_.fetch_add(1);
    silent_.store(false);
  }
  // How many reads brought something so far.
  std::uint64_t HeardCount() const { return heard_.load(); }
  // A whole wait passed without the device sending anything.
  void SilentThroughWait() { silent_.store(true); }

 private:
  std::atomic<std::int64_t> waitMs_{0};
  std::atomic<std::uint64_t> heard_{0};
  std::atomic<bool> silent_{false};
};

}  // namespace bexlon::utilities
