// Device-interface enumeration (the SetupAPI family).
//
// A `DeviceInterfaceSet` is a snapshot of the present devices that expose one
// interface class, taken when the set is opened; devices that arrive later are
// not in it, devices that leave stay listed but can no longer be opened. In
// an interface set, element i owns interface i.
//
// Threading: a set is used by the one thread that opened it. Opening sets is
// safe from any thread.
//
// A setup-class set (cameras, imaging devices) lists device elements only:
// DeviceAt and ReadProperty serve it, the interface calls give kNoMoreItems.
// Device-change notifications, the hub tree and camera controls are families
// of their own (platform/devices, platform/hub, platform/camera).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usb/UsbTypes.h"

namespace bexlon::platform::usb {

enum class DeviceProperty {
  // 16 bytes: a GUID in the Windows memory layout.
  ContainerId,
  // UTF-16LE text with its terminator.
  InstanceId,
};

class DeviceInterfaceSet {
 public:
  virtual ~DeviceInterfaceSet() = default;

  // The device element at `index` (SetupDiEnumDeviceInfo):
  // kOk, kNoMoreItems past the end.
  virtual Win32Error DeviceAt(std::uint32_t index) = 0;
  // The interface at `index` (SetupDiEnumDeviceInterfaces):
  // kOk, kNoMoreItems past the end.
  virtual Win32Error InterfaceAt(std::uint32_t index) = 0;
  // Size in bytes of the interface detail (the path as UTF-16 with its
  // terminator plus the fixed part). The size query accepts
  // kInsufficientBuffer as the normal answer, as on Windows.
  virtual Win32Error InterfaceDetailSize(std::uint32_t index, std::size_t& bytes) = 0;
  // The interface's device path.
  virtual Win32Error InterfacePath(std::uint32_t index, std::wstring& path) = 0;
  // A property of the element at `index`, read into a buffer of
  // `bufferBytes`: kOk with `raw` filled, kInsufficientBuffer when the value
  // does not fit, kNotFound when the device has no such property.
  virtual Win32Error ReadProperty(std::uint32_t index, DeviceProperty key, std::size_t bufferBytes,
                                  std::vector<std::uint8_t>& raw) = 0;
};

class DeviceEnumerator {
 public:
  virtual ~DeviceEnumerator() = default;
  // The present devices exposing `interfaceClass`
  // (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE). Null with `error` set when the
  // set cannot be opened.
  virtual std::unique_ptr<DeviceInterfaceSet> OpenPresentInterfaces(const Guid& interfaceClass,
                                                                    Win32Error& error) = 0;
  // The present devices of a setup class (DIGCF_PRESENT, no interface
  // class). Null with `error` set when the set cannot be opened.
  virtual std::unique_ptr<DeviceInterfaceSet> OpenPresentOfSetupClass(const Guid& setupClass,
                                                                      Win32Error& error) = 0;
};

}  // namespace bexlon::platform::usb
