// The guard value of each block-transfer target. Every block-transfer frame
// carries the guard value of its target (the target number of the frame's
// block-transfer header, 0 to 3) in header field 0; a device accepts a frame
// only when the two match. The host commands and the simulated devices both
// take the values from this one table.
//
// Plain constants: usable from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace bexlon::device::file {

inline constexpr std::array<std::uint16_t, 4> kBlockTransferGuardValues = {0x5AA0, 0x5AA1, 0x5AA2, 0x5AA3};

// The target that file transfers use, the target of the audio write stream
// and the target of the short file write.
inline constexpr std::uint8_t kFileTransferTarget = 3;
inline constexpr std::uint8_t kAudioStreamTarget = 1;
inline constexpr std::uint8_t kShortFileTarget = 0;

// The guard value of `target`; 0 for a number outside 0 to 3.
constexpr std::uint16_t BlockTransferGuardValue(std::uint32_t target) {
  return target < kBlockTransferGuardValues.size() ? kBlockTransferGuardValues[target] : std::uint16_t{0};
}

}  // namespace bexlon::device::file
