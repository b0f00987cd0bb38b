/*
 * Plays the device's side of an exchange for command tests and keeps a text record of what the
 * command did. Reads wrap scripted bytes in the packet type that fits the current protocol, while
 * writes are stored and may be refused from a chosen point on. Pauses arrive by another route: the
 * constructor installs a process-wide sleeper that finds the newest facade through one global
 * pointer, and that facade's destructor takes it out again.
 */
#include "ByteFacade.h"

#include <cctype>
#include <stdexcept>

#include "device/configuration/Sleeper.h"
#include "network/transport/Channel.h"
#include "protocol/configuration/Packet.h"
#include "protocol/file_transfer/Packet.h"
#include "protocol/quor_link/Packet.h"

namespace bexlon::testing {

namespace {

class ByteTransport : public network::transport::Channel {
 public:
  explicit ByteTransport(std::size_t maxWrite) : maxWrite_(maxWrite) { type_ = 0; }
  std::size_t GetMaxWriteSize() const override { return maxWrite_; }
  std::size_t GetMaxReadSize() const override { return maxWrite_; }

 private:
  std::size_t maxWrite_;
};

}  // namespace

// Skips whatever is not a hex digit and drops an odd last digit, so "01 0A f" gives the two bytes
// 01 and 0A.
Bytes FromHex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {
// The facade that records pauses: the newest one alive.
ByteFacade* g_recorder = nullptr;
}  // namespace

ByteFacade::ByteFacade(const std::string& protocol, std::size_t maxWrite)
    : Facade(std::make_shared<ByteTransport>(maxWrite)) {
  protocol_ = protocol;
  g_recorder = this;
  // The callback goes through the global pointer instead of capturing `this`, so it never holds on
  // to a facade that has been destroyed.
  device::configuration::SetSleeper([](std::chrono::milliseconds d) {
    if (g_recorder != nullptr) g_recorder->Pause(d);
  });
}

ByteFacade::~ByteFacade() {
  // A facade replaced by a newer one leaves the newer one recording.
  if (g_recorder != this) return;
  // An older facade that is still alive does not take over; pauses go unrecorded until another one
  // is constructed.
  g_recorder = nullptr;
  device::configuration::SetSleeper({});
}

void ByteFacade::Pause(std::chrono::milliseconds duration) {
  log_.push_back("S " + std::to_string(duration.count()));
}

std::shared_ptr<protocol::Packet> ByteFacade::Read() {
  // Logged before the reply is chosen, so a read that returns null or throws still shows up.
  log_.push_back("R");
  Reply reply;
  if (!replies_.empty()) {
    reply = std::move(replies_.front());
    replies_.pop_front();
  } else {
    reply.bytes.assign(protocol_ == "quorlink" ? 64 : 63, 0);
  }
  auto bytes = std::make_shared<Bytes>(std::move(reply.bytes));
  switch (reply.kind) {
    case Reply::Kind::Null:
      return nullptr;
    case Reply::Kind::Throw:
      throw std::runtime_error("the device vanished during the read");
    case Reply::Kind::Configuration:
      return std::make_shared<protocol::configuration::Packet>(bytes);
    case Reply::Kind::Frame:
      break;
  }
  if (protocol_ == "quorlink") return std::make_shared<protocol::quor_link::Packet>(bytes);
  return std::make_shared<protocol::file_transfer::Packet>(bytes);
}

bool ByteFacade::Write(std::shared_ptr<protocol::Packet> request) {
  const Bytes& frame = *request->wire_;
  log_.push_back("W " + ToHex(frame));
  // Compared before the frame is stored, so the count is this write's 0-based index: with
  // `RefuseWritesFrom(1)` the first write passes and the second is refused. Refused frames are
  // logged and stored too.
  const bool refused = refuseFrom_ && writes_.size() >= *refuseFrom_;
  writes_.push_back(frame);
  if (refused && throwOnRefuse_) throw std::runtime_error("the device vanished during the write");
  return !refused;
}

void ByteFacade::Lock() {
  log_.push_back("L");
  ++locks_;
}

void ByteFacade::Unlock() {
  log_.push_back("U");
  --locks_;
}

void ByteFacade::RefuseWritesFrom(std::size_t n, bool throws) {
  refuseFrom_ = n;
  throwOnRefuse_ = throws;
}

// Both 16-bit values go out high byte first: type 1, command 0x0203, file 0x0405 and argument 6
// give "W 01 02 03 04 05 06 00".
std::string Request(std::uint8_t type, std::uint16_t command, std::uint16_t fileId, std::uint8_t argument) {
  return "W " +
         ToHex(Bytes{type, static_cast<std::uint8_t>(command >> 8), static_cast<std::uint8_t>(command),
                     static_cast<std::uint8_t>(fileId >> 8), static_cast<std::uint8_t>(fileId), argument, 0});
}

}  // namespace bexlon::testing
