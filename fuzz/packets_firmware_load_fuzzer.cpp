// Firmware-load packets from bytes: the command packet with and without
// payload (both may throw std::out_of_range for too few bytes), the reply
// packet, and the reply check.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "packets_fuzz_common.h"
#include "protocol/firmware_load/Packets.h"

namespace {
using bexlon::protocol::firmware_load::CommandPacket;
using bexlon::protocol::firmware_load::ReplyPacket;

volatile unsigned gSink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned sum = 0;
  std::shared_ptr<ReplyPacket> reply;
  try {
    reply = std::make_shared<ReplyPacket>(bexlon::fuzz::ExactCopy(data, size));
  } catch (const std::out_of_range&) {
  }
  for (bool withPayload : {false, true}) {
    try {
      CommandPacket command(bexlon::fuzz::ExactCopy(data, size), withPayload);
      if (command.payload) {
        for (uint8_t b : *command.payload) sum += b;
      }
      const auto result = command.ParseReply(reply);
      sum += result.status + static_cast<unsigned>(result.retryDelayMs);
    } catch (const std::out_of_range&) {
    }
  }
  if (reply) sum += reply->ParseReply(reply).error ? 1 : 0;
  gSink = sum;
  return 0;
}
