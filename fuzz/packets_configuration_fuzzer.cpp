// Received configuration frames: the from-bytes constructor (which may throw
// std::out_of_range for too few bytes, as its callers expect) and the reply
// check against a read and a verified write.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "packets_fuzz_common.h"
#include "protocol/configuration/Packet.h"

namespace {
using bexlon::protocol::ValueNames;
using bexlon::protocol::configuration::Packet;

volatile unsigned gSink;

const Packet& ReadRequest() {
  static const Packet request(1, 0x7F, 1, 2, 0x10, 0x20, nullptr, "speaker_volume", ValueNames{});
  return request;
}

const Packet& WriteRequest() {
  static const Packet request(1, 0x7F, 1, 2, 0x10, 0x20,
                              std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0x05}),
                              "speaker_volume", ValueNames{});
  return request;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<Packet> reply;
  try {
    reply = std::make_shared<Packet>(bexlon::fuzz::ExactCopy(data, size));
  } catch (const std::out_of_range&) {
    return 0;
  }
  unsigned sum = static_cast<unsigned>(reply->payload_->size());
  sum += ReadRequest().ParseReply(reply).data.size();
  sum += WriteRequest().ParseReply(reply).retry ? 1 : 0;
  gSink = sum;
  return 0;
}
