// The camera serial-number record: 64 bytes that the UVC facade's buffer
// read fills with the camera's buffer 39. The camera serial-number command
// creates it zero-filled and holds it through a shared pointer.
#pragma once

#include <cstdint>

namespace bexlon::device::camera {

struct uvc_xu_upgrade_usb_sn_t {
  std::uint8_t bytes[64] = {};
};
static_assert(sizeof(uvc_xu_upgrade_usb_sn_t) == 64, "the camera's serial-number buffer is 64 bytes");

}  // namespace bexlon::device::camera
