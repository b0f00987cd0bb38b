// Block-transfer sections of received QLP frames. The input becomes the
// section after a fixed block-transfer header and a correct length field, so
// that the fuzzer spends its time inside the block-transfer reader and the
// block-transfer reply and data-reply checks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Utilities/VarInt.h"
#include "packets_fuzz_common.h"
#include "protocol/quor_link/Packet.h"

namespace {
using bexlon::protocol::ValueNames;
using bexlon::protocol::quor_link::BlockTransferOpcode;
using bexlon::protocol::quor_link::Packet;

volatile unsigned gSink;

const Packet& Request(uint8_t direction) {
  static const Packet out(64, 0, 5, 0, BlockTransferOpcode::Transfer, 0, 0, true, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "bt_xfer", false, false);
  static const Packet in(64, 0, 5, 0, BlockTransferOpcode::Transfer, 0, 1, true, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "bt_xfer", false, false);
  return direction ? in : out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  // Byte 0 of the input picks the frame flags' extra bits; the rest is the
  // section that follows the length field.
  const uint8_t extra = size > 0 ? data[0] : 0;
  const uint8_t* section = size > 0 ? data + 1 : data;
  const size_t sectionSize = size > 0 ? size - 1 : 0;
  std::vector<uint8_t> frame = {0xCC, 0x00, 0x09, 0x05, static_cast<uint8_t>(0x02 | (extra & 0x4D))};
  uint8_t length[4] = {};
  // Bit 6 (trailer) keeps two bytes out of the length; bit 7 makes the length
  // one too long, so that inconsistent frames are explored as well.
  uint64_t l = sectionSize;
  if ((extra & 0x40) && l >= 2) l -= 2;
  if (extra & 0x80) l += 1;
  const bexlon::utilities::VarIntEncoder encoder(l, length, sizeof length);
  frame.insert(frame.end(), length, length + encoder.Length());
  if (section != nullptr) frame.insert(frame.end(), section, section + sectionSize);

  auto reply = std::make_shared<Packet>(bexlon::fuzz::ExactCopy(frame.data(), frame.size()));
  unsigned sum = bexlon::fuzz::TouchAll(*reply);
  sum += Request(0).ParseReply(reply).status;
  const auto result = Request(1).ParseReply(reply);
  sum += result.payload ? static_cast<unsigned>(result.payload->size()) : 0;
  sum += reply->ParseDataReply().status;
  gSink = sum;
  return 0;
}
