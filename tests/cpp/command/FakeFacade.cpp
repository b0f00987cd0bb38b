/*
 * Implements two in-memory channel facades and the reply builders behind them, so command code can
 * run its exchanges without a device. Write records or queues a request, and Read wraps the bytes
 * now due in a packet of the protocol in use. One facade asks a replaceable responder about the
 * last request; the other builds each reply when the request is written and releases replies in
 * that order, after a set number of missed reads.
 */
#include "FakeFacade.h"

#include "network/transport/ChannelType.h"
#include "protocol/configuration/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {

namespace cfg = protocol::configuration;
namespace qlp = protocol::quor_link;

ScriptedFacade::ScriptedFacade(const std::string& protocol, std::int32_t transportType)
    : Facade(std::make_shared<FakeTransport>(transportType)) {
  protocol_ = protocol;
}

// The responder and request are copied under the mutex but used after it is released. A responder
// may therefore sleep or call back into this facade without blocking other threads, and the shared
// pointer keeps the request alive if another Write replaces it meanwhile.
std::shared_ptr<protocol::Packet> ScriptedFacade::Read() {
  Responder responder;
  std::shared_ptr<protocol::Packet> request;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reads_;
    responder = responder_;
    request = lastRequest_;
  }
  protocol::SharedBytes bytes =
      responder ? responder(request.get()) : std::make_shared<protocol::Bytes>(64, 0);
  if (protocol_ == "quorlink") return std::make_shared<qlp::Packet>(bytes);
  return std::make_shared<cfg::Packet>(bytes);
}

bool ScriptedFacade::Write(std::shared_ptr<protocol::Packet> request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The frame is copied before the move below, which leaves request null. It is recorded even when
  // writeResult_ makes the call report a refusal.
  writes_.push_back(*request->wire_);
  lastRequest_ = std::move(request);
  return writeResult_;
}

void ScriptedFacade::Lock() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts the call and excludes nobody: the mutex is released again on return.
  ++locks_;
}

void ScriptedFacade::Unlock() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++unlocks_;
}

void ScriptedFacade::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void ScriptedFacade::SetWriteResult(bool accepted) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeResult_ = accepted;
}

std::vector<protocol::Bytes> ScriptedFacade::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

int ScriptedFacade::Reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_;
}

int ScriptedFacade::LockDepth() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locks_ - unlocks_;
}

int ScriptedFacade::Locks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return locks_;
}

HoldingFacade::HoldingFacade(std::chrono::milliseconds lateWait)
    : Facade(
          std::make_shared<FakeTransport>(static_cast<std::int32_t>(network::transport::ChannelType::Hid))),
      misses_([](std::size_t) { return 0; }) {
  protocol_ = "config";
  lateReplies_.Allow(lateWait);
}

std::shared_ptr<protocol::Packet> HoldingFacade::Read() {
  protocol::SharedBytes bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The read counts towards the last request written, even if it brings an older one's reply.
    // With misses 5 then 0 and five reads before the second write, the sixth read brings the first
    // reply and the seventh the second: {5, 2}.
    if (!readsPerRequest_.empty()) ++readsPerRequest_.back();
    if (!held_.empty()) {
      HeldReply& next = held_.front();
      // Only the front reply can come out, so a negative marker there blocks those behind it. With
      // misses 2, two reads get zeros and the third gets the reply.
      if (next.misses == 0) {
        bytes = next.reply;
        held_.pop_front();
      } else if (next.misses > 0) {
        --next.misses;
      }
    }
  }
  if (bytes) {
    lateReplies_.Heard();
  } else {
    bytes = std::make_shared<protocol::Bytes>(64, 0);
  }
  return std::make_shared<cfg::Packet>(bytes);
}

bool HoldingFacade::Write(std::shared_ptr<protocol::Packet> request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs before the new reply is queued, so a reply marked kAfterNextRequest waits for a later
  // write, not its own.
  for (HeldReply& held : held_) {
    if (held.misses == kAfterNextRequest) held.misses = 0;
  }
  const bool write = request->payload_ && !request->payload_->empty();
  // The size is taken before the push_back below, so the first request has index 0. misses_ runs
  // under the mutex and must not call back into this facade.
  held_.push_back(
      {ReplyTo(*request, write ? *request->payload_ : protocol::Bytes{1}), misses_(readsPerRequest_.size())});
  readsPerRequest_.push_back(0);
  return true;
}

void HoldingFacade::SetMisses(std::function<int(std::size_t)> misses) {
  std::lock_guard<std::mutex> lock(mutex_);
  misses_ = std::move(misses);
}

void HoldingFacade::Forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.clear();
}

std::size_t HoldingFacade::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readsPerRequest_.size();
}

std::vector<int> HoldingFacade::ReadsPerRequest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readsPerRequest_;
}

std::size_t HoldingFacade::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

protocol::SharedBytes ReplyTo(const protocol::Packet& request, const protocol::Bytes& payload) {
  auto data = std::make_shared<protocol::Bytes>(payload);
  if (const auto* q = dynamic_cast<const qlp::Packet*>(&request)) {
    qlp::Packet reply(64, q->HeaderByte(1), 0, q->HeaderByte(2), q->categoryId_, q->functionId_, data,
                      q->name_, {}, true);
    return std::make_shared<protocol::Bytes>(*reply.wire_);
  }
  // The reference cast throws std::bad_cast if the request is of neither protocol.
  const auto& c = dynamic_cast<const cfg::Packet&>(request);
  cfg::Packet reply(c.version, c.sequence, c.destination, c.source, c.categoryId_, c.functionId_, '=', data,
                    "", {});
  auto bytes = std::make_shared<protocol::Bytes>(*reply.wire_);
  bytes->resize(64, 0);
  return bytes;
}

Responder AnswerWith(protocol::Bytes value) {
  return [value](const protocol::Packet* request) -> protocol::SharedBytes {
    if (request == nullptr) return std::make_shared<protocol::Bytes>(64, 0);
    const bool write = request->payload_ && !request->payload_->empty();
    return ReplyTo(*request, write ? *request->payload_ : value);
  };
}

Responder AnswerZeros() {
  return [](const protocol::Packet*) { return std::make_shared<protocol::Bytes>(64, 0); };
}

std::uint8_t SequenceOf(const protocol::Bytes& frame, bool quorlink) {
  const std::size_t index = quorlink ? 2 : 1;
  return frame.size() > index ? frame[index] : 0;
}

}  // namespace bexlon::testing
