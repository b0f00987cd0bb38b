// Product type codes of the devices the kit controls. The device core derives
// a device's code from its USB identifiers or its mock document; commands and
// facades only compare it with their own lists. Plain constants: any thread.
#pragma once

#include <cstdint>

namespace bexlon::device {

namespace ProductType {
inline constexpr std::int32_t KRN120 = 0;
inline constexpr std::int32_t KRN150 = 1;
inline constexpr std::int32_t KRN160 = 2;
inline constexpr std::int32_t VYC70 = 3;
inline constexpr std::int32_t GenericUvc = 4;
inline constexpr std::int32_t ZEPSystemHub = 5;
inline constexpr std::int32_t ZEPAudioBar = 6;
inline constexpr std::int32_t ZEPMicPod = 7;
inline constexpr std::int32_t Unrecognized = 8;
}  // namespace ProductType

}  // namespace bexlon::device
