// The wait for a reply that a peer has not sent within the protocol's wait
// for it, one constant for every road that has one: the mock client's
// requests to kelmock (socket_library::TcpMockClient, both roles) and the
// configuration exchanges with USB devices (device::configuration::Command).
// A request that reached its peer is not sent again while its reply may
// still come: a peer that a busy machine has not run for a while, or a
// device busy with something else, answers it once, late. LateReplies below
// is that rule's state for one peer (a channel facade's device, the server
// of a mock client's connection).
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
// atomics: any thread. kelmock's client (socket_library::TcpMockClient) keeps
// one for its server in the same way, turned on with its late wait, and
// forgets the server's silence with each new connection.
class LateReplies {
 public:
  // The wait for a late reply now: none while off, or while the device has
  // been silent since a whole wait.
  std::chrono::milliseconds Wait() const {
    return (word_.load() & kSilent) != 0 ? std::chrono::milliseconds(0)
                                         : std::chrono::milliseconds(waitMs_.load());
  }
  // Turns the waits on with `wait` (zero: off); tests shorten it.
  void Allow(std::chrono::milliseconds wait) { waitMs_.store(wait.count()); }
  // A read brought something from the device (any reply, also one to
  // another request): it is not silent.
  void Heard() {
    std::uint64_t word = word_.load();
    while (!word_.compare_exchange_weak(word, (word | kSilent) + 1)) {
    }
  }
  // How many reads brought something so far.
  std::uint64_t HeardCount() const { return word_.load() >> 1; }
  // A read brought the very report last heard once more. The bytes cannot
  // tell whether the device sent it anew (a refusal without a request
  // number is the same at every try) or a feature report still holds it,
  // so it is neither heard nor silence: the exchange that reads it decides
  // what it makes of it.
  void HeardAgain() { again_.fetch_add(1); }
  // How many reads brought the last report again so far.
  std::uint64_t HeardAgainCount() const { return again_.load(); }
  // The peer is a new one (a client's new connection): not silent, whatever
  // the one before was. Leaves the count as it is.
  void ForgetSilence() { word_.fetch_and(~kSilent); }
  // A whole wait passed without the device sending anything since
  // HeardCount() was `heardBefore`: from now on the device counts as
  // silent, unless a read heard it in the meantime, also one on another
  // thread that lands after the waiting exchange's last look. True when it
  // was marked silent.
  bool SilentThroughWait(std::uint64_t heardBefore) {
    std::uint64_t word = word_.load();
    while ((word >> 1) == heardBefore) {
      if (word_.compare_exchange_weak(word, word | kSilent)) return true;
    }
    return false;
  }

 private:
  // Bit 0: silent; the rest: the heard count. One word, so that a read
  // heard can never be lost to a mark of silence made at the same moment.
  static constexpr std::uint64_t kSilent = 1;
  std::atomic<std::int64_t> waitMs_{0};
  std::atomic<std::uint64_t> word_{0};
  std::atomic<std::uint64_t> again_{0};
};

}  // namespace bexlon::utilities
