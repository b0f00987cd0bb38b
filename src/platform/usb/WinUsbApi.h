// The WinUSB family: interface initialisation, descriptors, associated
// interfaces, interface settings, pipe queries, pipe reads and writes with
// time-out, and abort.
//
// Lifetime: releasing the last pointer of a `DeviceFile` closes the handle;
// releasing a `WinUsbInterface` frees it (WinUsb_Free). An interface keeps its
// file alive. After an unplug every call fails with kDeviceNotConnected.
//
// Threading: a read and a write may run at the same time on one interface
// (each transfer has its own completion record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/UsbTypes.h"

namespace bexlon::platform::usb {

struct UsbInterfaceDescriptor {
  std::uint8_t bLength = 9;
  std::uint8_t bDescriptorType = 4;
  std::uint8_t bInterfaceNumber = 0;
  std::uint8_t bAlternateSetting = 0;
  std::uint8_t bNumEndpoints = 0;
  std::uint8_t bInterfaceClass = 0xFF;
  std::uint8_t bInterfaceSubClass = 0;
  std::uint8_t bInterfaceProtocol = 0;
  std::uint8_t iInterface = 0;
};

struct PipeInformation {
  PipeType pipeType = PipeType::Control;
  // Bit 7 set: an IN pipe.
  std::uint8_t pipeId = 0;
  std::uint16_t maximumPacketSize = 0;
  std::uint8_t interval = 0;
};

// An open device path (CreateFileW).
class DeviceFile {
 public:
  virtual ~DeviceFile() = default;
  virtual std::int64_t HandleValue() const = 0;
};

class WinUsbInterface {
 public:
  virtual ~WinUsbInterface() = default;

  // The WinUSB handle's value, as the bulk channel's name shows it.
  virtual std::uint64_t HandleValue() const = 0;

  // WinUsb_GetDescriptor: at most `length` bytes into `out`.
  virtual Win32Error GetDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t languageId,
                                   std::size_t length, std::vector<std::uint8_t>& out) = 0;
  // WinUsb_GetAssociatedInterface: interface index + 1 of the same device.
  // Null with `error` set (kNoMoreItems past the last interface).
  virtual std::shared_ptr<WinUsbInterface> GetAssociatedInterface(std::uint8_t index, Win32Error& error) = 0;
  // WinUsb_QueryInterfaceSettings: kNoMoreItems past the last setting.
  virtual Win32Error QueryInterfaceSettings(std::uint8_t alternateSetting, UsbInterfaceDescriptor& out) = 0;
  // WinUsb_QueryPipeEx.
  virtual Win32Error QueryPipe(std::uint8_t alternateSetting, std::uint8_t pipeIndex,
                               PipeInformation& out) = 0;

  // One overlapped pipe read: waits at most `timeoutMs`. kOk with
  // `transferred` bytes (possibly fewer than `length`); kSemTimeout when the
  // time-out ended it, after the pending transfer has completed (the caller
  // then aborts the pipe), with `transferred` the bytes that came before it;
  // kDeviceNotConnected when the device is gone, also while the read waits.
  virtual Win32Error ReadPipe(std::uint8_t pipeId, std::uint8_t* buffer, std::size_t length,
                              std::uint32_t timeoutMs, std::size_t& transferred) = 0;
  // One overlapped pipe write with the same time-out contract.
  virtual Win32Error WritePipe(std::uint8_t pipeId, const std::uint8_t* buffer, std::size_t length,
                               std::uint32_t timeoutMs, std::size_t& transferred) = 0;
  // WinUsb_AbortPipe.
  virtual Win32Error AbortPipe(std::uint8_t pipeId) = 0;
};

class WinUsbBackend {
 public:
  virtual ~WinUsbBackend() = default;
  // CreateFileW of an interface path with the given access and flags.
  virtual std::shared_ptr<DeviceFile> OpenPath(const std::wstring& path, std::uint32_t access,
                                               std::uint32_t flags, Win32Error& error) = 0;
  // WinUsb_Initialize on an open file.
  virtual std::shared_ptr<WinUsbInterface> Initialize(const std::shared_ptr<DeviceFile>& file,
                                                      Win32Error& error) = 0;
};

}  // namespace bexlon::platform::usb
