// A scripted channel facade for the command tests: records every written
// frame, answers each Read through a responder that sees the last request,
// and counts Lock/Unlock. Thread-safe (one mutex), so the agent's job thread
// and the test thread may both use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/transport/Channel.h"
#include "protocol/Packet.h"
#include "protocol/channel/Facade.h"

namespace bexlon::testing {

class FakeTransport : public network::transport::Channel {
 public:
  explicit FakeTransport(std::int32_t type, std::size_t maxWrite = 64) : maxWrite_(maxWrite) { type_ = type; }
  std::size_t GetMaxWriteSize() const override { return maxWrite_; }
  std::size_t GetMaxReadSize() const override { return maxWrite_; }

 private:
  std::size_t maxWrite_;
};

// What a Read returns, given the last request written (null before any).
using Responder = std::function<protocol::SharedBytes(const protocol::Packet* request)>;

class ScriptedFacade : public protocol::channel::Facade {
 public:
  ScriptedFacade(const std::string& protocol, std::int32_t transportType);

  std::shared_ptr<protocol::Packet> Read() override;
  bool Write(std::shared_ptr<protocol::Packet> request) override;
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }
  void Lock() override;
  void Unlock() override;

  void SetResponder(Responder responder);
  void SetWriteResult(bool accepted);

  // Snapshots.
  std::vector<protocol::Bytes> Writes() const;
  int Reads() const;
  int LockDepth() const;  // Lock calls minus Unlock calls
  int Locks() const;

 private:
  mutable std::mutex mutex_;
  Responder responder_;
  bool writeResult_ = true;
  std::shared_ptr<protocol::Packet> lastRequest_;
  std::vector<protocol::Bytes> writes_;
  int reads_ = 0;
  int locks_ = 0;
  int unlocks_ = 0;
};

// A configuration device that takes every request written and answers each
// in turn, but late: the reply to a request comes once the host's reads have
// missed it a number of times (counted while it is the next reply due), or
// once a later request has been written (kAfterNextRequest), or never
// (kNever; the replies behind it wait too). A read that finds no reply due
// gets a zero-filled report. A reply echoes the request's payload (a
// write's answer), or 1 for a read. Its LateReplies are on, with the wait
// given, and hear of every reply it hands out, as the HID facade's do.
// Thread-safe (one mutex).
class HoldingFacade : public protocol::channel::Facade {
 public:
  static constexpr int kNever = -1;
  static constexpr int kAfterNextRequest = -2;

  explicit HoldingFacade(std::chrono::milliseconds lateWait);

  std::shared_ptr<protocol::Packet> Read() override;
  bool Write(std::shared_ptr<protocol::Packet> request) override;
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }

  // The misses before the reply to each later request (by its index among
  // the requests written, from 0): a count, kAfterNextRequest or kNever.
  void SetMisses(std::function<int(std::size_t request)> misses);
  // Drops the replies held back: they never come.
  void Forget();

  // Snapshots: the requests written; for each, the reads made while it was
  // the last one written; the replies still held back.
  std::size_t Requests() const;
  std::vector<int> ReadsPerRequest() const;
  std::size_t Held() const;

 private:
  struct HeldReply {
    protocol::SharedBytes reply;
    int misses = 0;
  };
  mutable std::mutex mutex_;
  std::function<int(std::size_t)> misses_;
  std::deque<HeldReply> held_;
  std::vector<int> readsPerRequest_;
};

// A well-formed reply to `request` (configuration or QLP) carrying `payload`.
protocol::SharedBytes ReplyTo(const protocol::Packet& request, const protocol::Bytes& payload);

// Reads answer `value`; writes are echoed.
Responder AnswerWith(protocol::Bytes value);
// Every read gets a zero-filled 64-byte report.
Responder AnswerZeros();

// The sequence byte of a written frame (configuration: byte 1; QLP: byte 2).
std::uint8_t SequenceOf(const protocol::Bytes& frame, bool quorlink);

}  // namespace bexlon::testing
