// Firmware-version replies: any received bytes become the result's data.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "packets_fuzz_common.h"
#include "protocol/firmware_version/Packet.h"

namespace {
using bexlon::protocol::firmware_version::Packet;

// The volatile store keeps the byte reads that feed the sum from being optimised away.
volatile unsigned gSink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Packet request(std::make_shared<std::vector<uint8_t>>());
  // No exception is caught here, so a throw on any input, even an empty one, ends the run as a
  // failure.
  auto reply = std::make_shared<Packet>(bexlon::fuzz::ExactCopy(data, size));
  const auto result = request.ParseReply(reply);
  unsigned sum = 0;
  for (uint8_t b : result.data) sum += b;
  gSink = sum + (result.success ? 1 : 0);
  return 0;
}
