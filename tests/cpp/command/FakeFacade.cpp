#include "FakeFacade.h"

#include "protocol/configuration/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {

namespace cfg = protocol::configuration;
namespace qlp = protocol::quor_link;

ScriptedFacade::ScriptedFacade(const std::string& protocol, std::int32_t transportType)
    : Facade(std::make_shared<FakeTransport>(transportType)) {
  protocol_ = protocol;
}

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
  writes_.push_back(*request->wire_);
  lastRequest_ = std::move(request);
  return writeResult_;
}

void ScriptedFacade::Lock() {
  std::lock_guard<std::mutex> lock(mutex_);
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

protocol::SharedBytes ReplyTo(const protocol::Packet& request, const protocol::Bytes& payload) {
  auto data = std::make_shared<protocol::Bytes>(payload);
  if (const auto* q = dynamic_cast<const qlp::Packet*>(&request)) {
    qlp::Packet reply(64, q->HeaderByte(1), 0, q->HeaderByte(2), q->categoryId_, q->functionId_, data,
                      q->name_, {}, true);
    return std::make_shared<protocol::Bytes>(*reply.wire_);
  }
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
