// Received QLP frames: the reader, the tagged-message reply check (with and
// without routing) and the data-reply check.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "packets_fuzz_common.h"
#include "protocol/quor_link/Packet.h"

namespace {
using bexlon::protocol::ValueNames;
using bexlon::protocol::quor_link::Packet;

volatile unsigned gSink;

const Packet& PlainRequest() {
  static const Packet request(64, 0, 2, 0, 0x21, 0x05, '?', 0, 0, 0, 0, nullptr, "x", ValueNames{}, false);
  return request;
}

// Differs from PlainRequest only in the four numbers after '?', 1, 1, 2, 2 in place of zeros, so
// each reply is checked both with and without routing.
const Packet& RoutedRequest() {
  static const Packet request(64, 0, 2, 0, 0x21, 0x05, '?', 1, 1, 2, 2, nullptr, "x", ValueNames{}, false);
  return request;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = std::make_shared<Packet>(bexlon::fuzz::ExactCopy(data, size));
  // Runs before the reply checks, so a cursor that reaches past the received bytes shows up on the
  // parsed packet itself, whatever the checks go on to read.
  unsigned sum = bexlon::fuzz::TouchAll(*reply);
  sum += PlainRequest().ParseReply(reply).data.size();
  sum += RoutedRequest().ParseReply(reply).status;
  sum += reply->ParseDataReply().status;
  sum += reply->IsEmpty() ? 1 : 0;
  gSink = sum;
  return 0;
}
