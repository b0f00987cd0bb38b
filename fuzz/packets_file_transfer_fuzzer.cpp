// Received file-transfer frames: the from-bytes constructor (which may throw
// std::out_of_range for fewer than 7 bytes) and the reply check against
// control, status, state and data requests.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "packets_fuzz_common.h"
#include "protocol/file_transfer/Packet.h"

namespace {
using bexlon::protocol::file_transfer::Packet;

volatile unsigned gSink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Packet requests[] = {
      Packet(1, 0x0100, 7, 1, nullptr), Packet(1, 0x0500, 7, 0, nullptr), Packet(1, 0x0800, 0, 0, nullptr),
      Packet(2, 0, 7, 0, nullptr),      Packet(3, 0, 0, 0, nullptr),      Packet(0, 0, 3, 1, nullptr),
  };
  std::shared_ptr<Packet> reply;
  try {
    reply = std::make_shared<Packet>(bexlon::fuzz::ExactCopy(data, size));
  } catch (const std::out_of_range&) {
    return 0;
  }
  unsigned sum = reply->count + static_cast<unsigned>(reply->payload->size());
  for (const auto& request : requests) sum += request.ParseReply(reply).status;
  gSink = sum;
  return 0;
}
