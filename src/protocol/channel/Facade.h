#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Utilities/LateReplyWait.h"
#include "network/transport/Channel.h"
#include "protocol/Packet.h"

namespace bexlon::protocol::channel {

// Binds one protocol to one transport channel. Commands lock the facade,
// write a request packet through it, read reply packets from it and unlock
// it; the facade knows how its protocol's frames travel over its transport
// and which packet class a received frame belongs to. Its lateReplies_ say
// whether a configuration exchange through it reads on for a reply that its
// reads missed (utilities::LateReplies); Sequences() is the one count of
// sequence numbers of every configuration agent that sends over its
// transport (network::transport::SequenceCount).
//
// Lifetime: created with std::make_shared by a connection facade with an
// empty protocol; SetProtocol is called once by the device core before the
// facade is shared with agents; then it serves until the last holder lets go.
//
// Threading: SetProtocol is not guarded (it runs before sharing). Whether
// Lock/Unlock serialise anything is the concrete facade's (the base does
// nothing). Write changes the request packet in place.
//
// Failures: Read on a facade whose protocol it does not speak throws
// utilities::KitError with status "ErrorTransport".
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
  utilities::LateReplies lateReplies_;
  // The exchanges under way through the facade now (FacadeLock counts them,
  // whether or not Lock serialises them): agents that share a facade whose
  // Lock does nothing (the HID facade of QLP, shared by the configuration
  // and file-transfer agents) may read it at the same time.
  std::atomic<int> exchangesUnderWay_{0};

  // The count of sequence numbers that every configuration agent sending
  // over the facade's transport shares (the facade's own without one).
  network::transport::SequenceCount& Sequences() { return transport_ ? transport_->sequences_ : sequences_; }

 private:
  network::transport::SequenceCount sequences_;
};

// Holds a facade's lock for one scope, and counts the exchange as under way
// (Facade::exchangesUnderWay_) meanwhile.
class FacadeLock {
 public:
  explicit FacadeLock(Facade& facade) : facade_(facade) {
    facade_.Lock();
    facade_.exchangesUnderWay_.fetch_add(1);
  }
  ~FacadeLock() {
    facade_.exchangesUnderWay_.fetch_sub(1);
    facade_.Unlock();
  }
  FacadeLock(const FacadeLock&) = delete;
  FacadeLock& operator=(const FacadeLock&) = delete;

 private:
  Facade& facade_;
};

}  // namespace bexlon::protocol::channel
