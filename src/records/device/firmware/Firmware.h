// The firmware description of one device. The device core fills it and
// shares it (std::shared_ptr) with every agent; each command receives it as
// its first argument and only reads it. A record is never changed once
// shared: identification builds a new one and replaces the pointer.
#pragma once

#include <cstdint>

#include "records/device/ProductType.h"

namespace bexlon::device::firmware {

// Firmware build type codes.
namespace BuildType {
inline constexpr std::int32_t Release = 0;
inline constexpr std::int32_t Development = 1;
inline constexpr std::int32_t Manufacturing = 2;
inline constexpr std::int32_t Unknown = 3;
}  // namespace BuildType

struct Firmware {
  std::int32_t productType = ProductType::Unrecognized;  // a ProductType code
  std::int32_t major = 0;
  std::int32_t minor = 0;
  std::int32_t patch = 0;
  std::int32_t buildType = BuildType::Release;  // a BuildType code
};

}  // namespace bexlon::device::firmware
