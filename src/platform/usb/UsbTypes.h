// Values shared by the USB families of the platform layer (device
// enumeration, HID, WinUSB).
//
// Every value keeps its Windows meaning: error numbers are Win32 error
// numbers, the HID caps status is the HIDP status code, interface classes are
// the Windows device-interface class GUIDs. Code above the layer branches on
// them exactly as it would on Windows, whatever backend serves the call.
#pragma once

#include <cstdint>

#include "platform/Guid.h"
#include "platform/Types.h"

namespace bexlon::platform::usb {

using platform::Win32Error;

namespace err {
using namespace bexlon::platform::err;
// CreateFile of a path that no longer exists (an interface that vanished
// between enumeration and open).
inline constexpr Win32Error kFileNotFound = 2;
}  // namespace err

// HidP_GetCaps result that counts as success.
inline constexpr std::uint32_t kHidpStatusSuccess = 0x00110000u;
inline constexpr std::uint32_t kHidpStatusInvalidPreparsedData = 0xC0110001u;

// CreateFile access and flag values the channels pass.
inline constexpr std::uint32_t kGenericRead = 0x80000000u;
inline constexpr std::uint32_t kGenericWrite = 0x40000000u;
inline constexpr std::uint32_t kReadControl = 0x00020000u;
inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000u;
inline constexpr std::uint32_t kFileAttributeNormal = 0x00000080u;

// Device-interface classes.
// HID interfaces {4D1E55B2-F16F-11CF-88CB-001111000030}.
inline const Guid kHidInterfaceClass{
    0x4D1E55B2u, 0xF16Fu, 0x11CFu, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// The maker's WinUSB interface {4F1B7C2E-9A3D-4E58-B6C1-0D2E7F3A9B45}.
inline const Guid kBulkInterfaceClass{
    0x4F1B7C2Eu, 0x9A3Du, 0x4E58u, {0xB6, 0xC1, 0x0D, 0x2E, 0x7F, 0x3A, 0x9B, 0x45}};
// USB devices {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
inline const Guid kUsbDeviceInterfaceClass{
    0xA5DCBF10u, 0x6530u, 0x11D2u, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

// USB descriptor types and pipe types.
inline constexpr std::uint8_t kDeviceDescriptorType = 1;
inline constexpr std::uint8_t kConfigurationDescriptorType = 2;
inline constexpr std::uint8_t kDeviceDescriptorLength = 18;
inline constexpr std::uint8_t kConfigurationDescriptorLength = 9;

enum class PipeType : std::uint32_t {
  Control = 0,
  Isochronous = 1,
  Bulk = 2,
  Interrupt = 3,
};

}  // namespace bexlon::platform::usb
