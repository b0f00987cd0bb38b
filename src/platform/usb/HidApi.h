// The HID family: open by path, attributes, capabilities, feature reports and
// 64-byte interrupt transfers.
//
// Byte 0 of every report buffer, in and out, is the report id (Windows
// semantics).
//
// Lifetime: a `HidDevice` is an open handle; releasing the last shared
// pointer closes it. After the device is unplugged the handle stays valid but
// dead: every call fails with kDeviceNotConnected at once.
//
// Threading: one interrupt read and one interrupt write may be under way at
// the same time on one handle; a second read (or write) while one runs is not
// allowed (Windows: one OVERLAPPED record per direction) and fails with
// kInvalidParameter. Callers serialise each direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/usb/UsbTypes.h"

namespace bexlon::platform::usb {

struct HidAttributes {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t versionNumber = 0;
};

struct HidCaps {
  std::uint16_t usage = 0;
  std::uint16_t usagePage = 0;
  std::uint16_t inputReportByteLength = 0;
  std::uint16_t outputReportByteLength = 0;
  std::uint16_t featureReportByteLength = 0;
};

// Opaque parsed report descriptor (HidD_GetPreparsedData).
class HidPreparsedData {
 public:
  virtual ~HidPreparsedData() = default;
};

class HidDevice {
 public:
  virtual ~HidDevice() = default;

  // The handle's value, as the channel's name shows it.
  virtual std::int64_t HandleValue() const = 0;

  virtual Win32Error GetPreparsedData(std::unique_ptr<HidPreparsedData>& out) = 0;
  virtual Win32Error GetAttributes(HidAttributes& out) = 0;
  // HidP_GetCaps: a HIDP status; only kHidpStatusSuccess is success.
  virtual std::uint32_t GetCaps(const HidPreparsedData& preparsed, HidCaps& out) = 0;

  // One overlapped interrupt read: waits at most `timeoutMs` for a report.
  // kOk with `transferred` bytes placed at the front of `buffer`; on
  // time-out the read is cancelled and the call returns only after the
  // cancelled read has completed, with kOperationAborted. A device that is
  // gone (also while the read waits) gives kDeviceNotConnected.
  virtual Win32Error ReadInterrupt(std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                                   std::size_t& transferred) = 0;
  // One overlapped interrupt write with the same time-out and cancellation.
  // A backend whose writes cannot be cancelled (hidraw) may take longer than
  // `timeoutMs`, up to the system's own limit, but never returns with the
  // write still under way: kOk means the device has the report.
  virtual Win32Error WriteInterrupt(const std::uint8_t* buffer, std::size_t length,
                                    std::uint32_t timeoutMs) = 0;

  // HidD_GetFeature: buffer[0] selects the report; synchronous.
  virtual Win32Error GetFeature(std::uint8_t* buffer, std::size_t length) = 0;
  // HidD_SetFeature: synchronous.
  virtual Win32Error SetFeature(const std::uint8_t* buffer, std::size_t length) = 0;
};

class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // CreateFileW of a HID interface path for overlapped reading and writing
  // (read and write access, shared, open existing). Null with `error` set
  // when it cannot be opened (kFileNotFound for a path that vanished).
  virtual std::shared_ptr<HidDevice> Open(const std::wstring& path, Win32Error& error) = 0;
};

}  // namespace bexlon::platform::usb
