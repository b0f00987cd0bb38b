// A scripted facade for the commands that move bytes (file transfer, block
// transfer, audio streams). Every Lock, Unlock, Write and Read and every
// pause taken through the configuration sleeper goes into one event log, in
// order, so that a test states a whole exchange with its delays:
//   "L" / "U"       Lock / Unlock
//   "W <hex>"       a written frame
//   "R"             a read
//   "S <ms>"        a pause
// Reads hand out the queued replies in order; once the queue is empty every
// read gets a zero-filled frame (nothing came back). One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/Packet.h"
#include "protocol/channel/Facade.h"

namespace bexlon::testing {

using Bytes = std::vector<std::uint8_t>;

// "01 0A ff" -> bytes (blanks optional between byte pairs).
Bytes FromHex(const std::string& text);
// Bytes -> "01 0A FF".
std::string ToHex(const Bytes& bytes);

class ByteFacade : public protocol::channel::Facade {
 public:
  // What one read hands out.
  struct Reply {
    enum class Kind { Frame, Null, Throw, Configuration };
    // Constructors rather than aggregate initialisation: GCC 12 at -O3
    // reports tables of cases holding a Reply as maybe-uninitialized (a
    // false positive inside std::vector's destructor).
    Reply() = default;
    Reply(Kind k, Bytes b) : kind(k), bytes(std::move(b)) {}
    Kind kind = Kind::Frame;
    Bytes bytes;
  };

  // `protocol` is "file-transfer" or "quorlink"; `maxWrite` the transport's
  // largest write.
  explicit ByteFacade(const std::string& protocol, std::size_t maxWrite = 64);
  ~ByteFacade() override;

  std::shared_ptr<protocol::Packet> Read() override;
  bool Write(std::shared_ptr<protocol::Packet> request) override;
  void SetProtocol(const std::string& protocol) override { protocol_ = protocol; }
  bool QueryRange(std::int32_t, std::int64_t*, bool, std::int64_t) override { return false; }
  void Lock() override;
  void Unlock() override;

  void Queue(Bytes frame) { replies_.push_back({Reply::Kind::Frame, std::move(frame)}); }
  void Queue(Reply reply) { replies_.push_back(std::move(reply)); }
  // Writes from the `n`-th (0-based) on are refused; throwing instead when
  // `throws` is set.
  void RefuseWritesFrom(std::size_t n, bool throws = false);

  const std::vector<std::string>& Log() const { return log_; }
  std::vector<Bytes> Writes() const { return writes_; }
  int LockDepth() const { return locks_; }
  // The newest facade alive records every pause of the process-wide
  // sleeper (a test that replaces its facade keeps recording).
  void Pause(std::chrono::milliseconds duration);

 private:
  std::deque<Reply> replies_;
  std::vector<std::string> log_;
  std::vector<Bytes> writes_;
  std::optional<std::size_t> refuseFrom_;
  bool throwOnRefuse_ = false;
  int locks_ = 0;
};

// The log of a file-transfer request without payload: "W tt cc cc ff ff aa 00".
std::string Request(std::uint8_t type, std::uint16_t command, std::uint16_t fileId, std::uint8_t argument);

}  // namespace bexlon::testing
