// The USB hub-tree walk that finds the port a device sits on.
//
// Windows reports a device's speed only per hub port, so FindUsbDevice walks
// every host controller, its root hub and every hub below it, port by port,
// until it finds the port whose device has the wanted vendor and product ids
// and serial number (the tail of its instance id; where the hubs give their
// ports' locations, an id that carries its device's port is found at that
// port), and hands that port's connection information to a callback. Every
// step writes a diagnostic line to the trace log (component Base; Info for
// progress, Error for failures).
//
// Everything the controllers, hubs and devices report is treated as outside
// input: name lengths, descriptor lengths and string descriptors are bounded
// and checked before use.
//
// Threading: the walk runs on the calling thread and shares no state; every
// handle and buffer is its own and released before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/hub/UsbHub.h"

namespace bexlon::network::physical {

// What the callback receives; the pointers are valid only during the call.
struct BexlonUsbDeviceInfo {
  // USB_NODE_CONNECTION_INFORMATION_EX (hub::kConnectionInformationExSize bytes).
  const std::uint8_t* connectionInformation = nullptr;
  // USB_NODE_CONNECTION_INFORMATION_EX_V2 (16 bytes); its flags are 0 when
  // the port did not answer the V2 query.
  const std::uint8_t* connectionInformationV2 = nullptr;
  // The whole configuration descriptor and its length.
  const std::uint8_t* configurationDescriptor = nullptr;
  std::size_t configurationLength = 0;
};

using UsbDeviceCallback = std::function<void(const BexlonUsbDeviceInfo&)>;

// Walks until the device is found or the tree is exhausted; calls
// `callback` at most once.
void FindUsbDevice(int vendorId, int productId, const std::wstring serialNumber,
                   const UsbDeviceCallback& callback);

void EnumerateHostControllers(int vendorId, int productId, const std::wstring& serialNumber,
                              const UsbDeviceCallback& callback);

// The walk over one hub's ports, recursive for child hubs; true when the
// device was found.
bool EnumerateHubPorts(platform::hub::UsbNode& hub, std::uint32_t ports, int vendorId, int productId,
                       const std::wstring& serialNumber, const UsbDeviceCallback& callback,
                       const std::string& prefix);

// The request buffer (12-byte request header, then the whole configuration
// descriptor), or empty after any failure.
std::vector<std::uint8_t> GetConfigDescriptor(platform::hub::UsbNode& hub, std::uint32_t port,
                                              std::uint8_t descriptorIndex);

// The string descriptor's text up to its first zero character, or empty.
std::wstring GetStringDescriptor(platform::hub::UsbNode& hub, std::uint32_t port, std::uint8_t stringIndex,
                                 std::uint16_t languageId);

// The port speed a USB connection reports (0 unknown, 1 low, 2 full, 3 high,
// 4 super, 5 super speed plus) from a port's information; `speed` is left
// unchanged when the information gives none of them.
void SpeedFromDeviceInfo(const BexlonUsbDeviceInfo& info, std::int32_t& speed);

}  // namespace bexlon::network::physical
