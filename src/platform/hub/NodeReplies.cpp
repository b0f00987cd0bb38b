/*
 * Fills caller-owned buffers with packed little-endian replies and sets `returned` to the bytes
 * written. Names and descriptors are cut to fit; where a size check fails, neither `out` nor
 * `returned` is touched.
 */
#include "platform/hub/NodeReplies.h"

#include <algorithm>

#include "platform/ByteOrder.h"
#include "platform/Text.h"
#include "platform/hub/UsbHub.h"

namespace bexlon::platform::hub {

Win32Error NameReply(const std::wstring& name, std::size_t lengthOffset, std::uint8_t* out,
                     std::size_t outLength, std::size_t& returned) {
  const std::vector<std::uint8_t> text = WideToUtf16LeBytesTerminated(name);
  // The uncut size, reported even when the name is cut, so that a caller can probe and ask again.
  // For "AB" at offset 0, `text` has 6 bytes and this is 10; a 6-byte buffer gets the length 10
  // and the letter A.
  const std::size_t needed = lengthOffset + 4 + text.size();
  if (outLength < lengthOffset + 6) return err::kInsufficientBuffer;
  PutLe32(out + lengthOffset, static_cast<std::uint32_t>(needed));
  const std::size_t room = outLength - lengthOffset - 4;
  std::copy_n(text.begin(), std::min(room, text.size()), out + lengthOffset + 4);
  returned = std::min(outLength, needed);
  return err::kOk;
}

Win32Error NodeInformationReply(std::uint8_t ports, std::uint8_t* out, std::size_t outLength,
                                std::size_t& returned) {
  if (outLength < kNodeInformationSize) return err::kInsufficientBuffer;
  std::fill_n(out, kNodeInformationSize, std::uint8_t{0});
  // The hub descriptor's length and type.
  out[4] = 9;
  out[5] = 0x29;
  out[kNodeInformationPortsOffset] = ports;
  returned = kNodeInformationSize;
  return err::kOk;
}

void ConnectionInformationV2Reply(std::uint32_t port, const std::vector<std::uint8_t>& input,
                                  std::uint32_t flags, std::uint8_t* out, std::size_t& returned) {
  std::fill_n(out, kConnectionInformationExV2Size, std::uint8_t{0});
  PutLe32(out + conninfo2::kConnectionIndex, port);
  PutLe32(out + conninfo2::kLength, static_cast<std::uint32_t>(kConnectionInformationExV2Size));
  // Keeps the low three bits asked about: 0xC gives 0x4. `input` must not share memory with `out`,
  // already zeroed here.
  PutLe32(out + conninfo2::kSupportedProtocols, GetLe32(&input[conninfo2::kSupportedProtocols]) & 0x7);
  PutLe32(out + conninfo2::kFlags, flags);
  returned = kConnectionInformationExV2Size;
}

Win32Error DescriptorReply(const std::vector<std::uint8_t>& input, const std::vector<std::uint8_t>& data,
                           std::uint8_t* out, std::size_t outLength, std::size_t& returned) {
  constexpr std::size_t kHeader = kDescriptorRequestHeaderSize;
  const std::uint16_t length = GetLe16(&input[10]);
  std::copy_n(input.begin(), kHeader, out);
  // `outLength` must cover the header, or the unsigned difference wraps. With 18 data bytes, a
  // requested length of 9 and a 76-byte buffer, n is 9 and `returned` 21.
  const std::size_t n = std::min({data.size(), std::size_t{length}, outLength - kHeader});
  std::copy_n(data.begin(), n, out + kHeader);
  returned = kHeader + n;
  return err::kOk;
}

}  // namespace bexlon::platform::hub
