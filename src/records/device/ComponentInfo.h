// One entry of a device's component list: two numbers and a text. The UVC
// channel's camera list fills one per camera as {USB vendor id, USB product
// id, friendly name}. A plain value record: copy it freely.
#pragma once

#include <cstdint>
#include <string>

namespace bexlon::device {

struct ComponentInfo {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::wstring text;
};

}  // namespace bexlon::device
