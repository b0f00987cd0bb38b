#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "network/transport/Channel.h"
#include "protocol/Packet.h"

namespace bexlon::protocol::channel {

// Whether, and how long, a configuration exchange through a facade goes on
// reading for a reply that its reads missed (device::configuration::Command
// says when it does), and what the device behind the facade showed of its
// silence. Off unless the facade's transport delivers a request for certain
// and the device may answer it later than the exchange's reads: then the
// request must not be sent again while its reply may still come. A facade
// that turns it on tells it of every read that brought anything from the
// device (Heard). A device that let a whole such wait pass without sending
// anything gets no further one until it sends something again, so that a
// device that stopped answering for good costs one wait, not one for each
// try of an exchange. Threading: any thread (atomics).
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

class Facade {
 public:
  explicit Facade(std::shared_ptr<network::transport::Channel> transport)
      : transport_(std::move(transport)) {}
  virtual ~Facade() = default;

  Facade(const Facade&) = delete;
  Facade& operator=(const Facade&) = delete;

  // Receives one frame and returns it as a reply packet of the protocol's
  // class.
  virtual std::shared_ptr<Packet> Read() = 0;
  // Sends the request's wire bytes; true when the transport accepted them.
  virtual bool Write(std::shared_ptr<Packet> request) = 0;
  // Why the last Write made on the calling thread answered false, when the
  // facade knows more than that the request was not taken (a mock device
  // file that could not be saved); empty otherwise. Nothing in the base.
  virtual std::string WriteRefusal() const { return {}; }
  // Selects the protocol ("config", "quorlink", "fw-load", "fw-version",
  // "file-transfer", "loopback").
  virtual void SetProtocol(const std::string& protocol) = 0;
  // Range {minimum, maximum, step} of a camera-control (true) or
  // video-processing (false) property; `reserved` is 0 in every call.
  virtual bool QueryRange(std::int32_t controlId, std::int64_t* range, bool isCameraControl,
                          std::int64_t reserved) = 0;
  // Exclusive use of the facade around one exchange; nothing in the base.
  virtual void Lock() {}
  virtual void Unlock() {}

  std::shared_ptr<network::transport::Channel> transport_;
  std::string protocol_;
  // Off in the base; the HID facade turns it on.
  LateReplies lateReplies_;
};

// Holds a facade's lock for one scope.
class FacadeLock {
 public:
  explicit FacadeLock(Facade& facade) : facade_(facade) { facade_.Lock(); }
  ~FacadeLock() { facade_.Unlock(); }
  FacadeLock(const FacadeLock&) = delete;
  FacadeLock& operator=(const FacadeLock&) = delete;

 private:
  Facade& facade_;
};

}  // namespace bexlon::protocol::channel
