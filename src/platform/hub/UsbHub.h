// USB hub I/O controls (the hub-tree family).
//
// A host controller or hub is opened by its path and answers device I/O
// control calls with the Windows request codes and byte layouts (packed,
// little-endian). The caller owns the buffers and must treat every byte a
// node returns as outside input: lengths inside the replies are the device's
// or the driver's word, not a promise.
//
// Threading: a node handle is used by one thread at a time; opening nodes is
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Guid.h"
#include "platform/Types.h"

namespace bexlon::platform::hub {

// Host controllers {3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}.
inline const Guid kHostControllerInterfaceClass{
    0x3ABF6F2Du, 0x71C4u, 0x462Au, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

// Request codes.
inline constexpr std::uint32_t kIoctlGetRootHubName = 0x00220408u;      // on a controller
inline constexpr std::uint32_t kIoctlGetNodeInformation = 0x00220408u;  // on a hub
inline constexpr std::uint32_t kIoctlGetDescriptorFromNodeConnection = 0x00220410u;
inline constexpr std::uint32_t kIoctlGetNodeConnectionName = 0x00220414u;
inline constexpr std::uint32_t kIoctlGetNodeConnectionInformationEx = 0x00220448u;
inline constexpr std::uint32_t kIoctlGetNodeConnectionInformationExV2 = 0x0022045Cu;

// Layout sizes.
inline constexpr std::size_t kRootHubNameProbeSize = 6;  // ActualLength + one WCHAR
inline constexpr std::size_t kNodeInformationSize = 76;
inline constexpr std::size_t kNodeInformationPortsOffset = 6;  // bNumberOfPorts
inline constexpr std::size_t kNodeConnectionNameProbeSize = 10;
inline constexpr std::size_t kDescriptorRequestHeaderSize = 12;
inline constexpr std::size_t kConnectionInformationExV2Size = 16;
inline constexpr std::size_t kMaxPipes = 30;
inline constexpr std::size_t kPipeInfoSize = 11;
inline constexpr std::size_t kConnectionInformationExSize = 35 + kMaxPipes * kPipeInfoSize;  // 365

// USB_NODE_CONNECTION_INFORMATION_EX offsets.
namespace conninfo {
inline constexpr std::size_t kConnectionIndex = 0;   // uint32
inline constexpr std::size_t kDeviceDescriptor = 4;  // 18 bytes
inline constexpr std::size_t kCurrentConfiguration = 22;
inline constexpr std::size_t kSpeed = 23;
inline constexpr std::size_t kDeviceIsHub = 24;
inline constexpr std::size_t kDeviceAddress = 25;      // uint16
inline constexpr std::size_t kNumberOfOpenPipes = 27;  // uint32
inline constexpr std::size_t kConnectionStatus = 31;   // uint32
}  // namespace conninfo

// USB_NODE_CONNECTION_INFORMATION_EX_V2 offsets (all uint32).
namespace conninfo2 {
inline constexpr std::size_t kConnectionIndex = 0;
inline constexpr std::size_t kLength = 4;
inline constexpr std::size_t kSupportedProtocols = 8;
inline constexpr std::size_t kFlags = 12;
inline constexpr std::uint32_t kProtocolUsb300 = 4;
inline constexpr std::uint32_t kFlagOperatingAtSuperSpeedOrHigher = 0x1;
inline constexpr std::uint32_t kFlagOperatingAtSuperSpeedPlusOrHigher = 0x4;
}  // namespace conninfo2

// USB_DEVICE_SPEED.
inline constexpr std::uint8_t kUsbLowSpeed = 0;
inline constexpr std::uint8_t kUsbFullSpeed = 1;
inline constexpr std::uint8_t kUsbHighSpeed = 2;
inline constexpr std::uint8_t kUsbSuperSpeed = 3;

// USB_CONNECTION_STATUS.
inline constexpr std::uint32_t kNoDeviceConnected = 0;
inline constexpr std::uint32_t kDeviceConnected = 1;

class UsbNode {
 public:
  virtual ~UsbNode() = default;
  // DeviceIoControl: `in` and `out` may overlap (the calls are buffered).
  // kOk with `returned` bytes written to `out`; kInsufficientBuffer when
  // `out` is too small for the fixed part; other errors as the driver
  // gives them.
  virtual Win32Error Control(std::uint32_t code, const std::uint8_t* in, std::size_t inLength,
                             std::uint8_t* out, std::size_t outLength, std::size_t& returned) = 0;
  // The location of port `port` of this hub as instance ids carry it: a
  // backend whose ids may carry their device's port ("VYC&1-2", "6&1-2&0"
  // on Linux, where it is the port's kernel name) gives it, so that the hub
  // walk finds such a device at its own port. Empty where ids carry none
  // (the simulated bus).
  virtual std::wstring PortLocation(std::uint32_t port) {
    (void)port;
    return {};
  }
};

class UsbHubBackend {
 public:
  virtual ~UsbHubBackend() = default;
  // CreateFile of a controller path or "\\.\" + hub name.
  virtual std::shared_ptr<UsbNode> OpenNode(const std::wstring& path, Win32Error& error) = 0;
};

}  // namespace bexlon::platform::hub
