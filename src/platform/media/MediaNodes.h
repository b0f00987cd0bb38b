// Media device nodes: the device-installation sets of a setup class (the
// media class among them) with their registry properties and instance
// identifiers, removal of a node through the class installer, and
// re-enumeration of the device tree from its root node.
//
// Values keep their Windows meaning: Win32 error numbers (kAccessDenied when
// a removal needs administrator rights, kInsufficientBuffer with the size
// needed), configuration-manager results (CONFIGRET, kCrSuccess 0), registry
// value types (kRegSz), the property numbers of the friendly name and the
// description, and the install-parameter flags that ask for a restart.
//
// Threading: a set is used by one thread at a time; different sets, and the
// backend's members, may be used from any thread at once.
//
// Lifetime: the backend returned by MediaNodes() lives for the whole process;
// a set lives until its holder destroys it (SetupDiDestroyDeviceInfoList).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Guid.h"
#include "platform/Types.h"

namespace bexlon::platform::media {

// GUID_DEVCLASS_MEDIA {4D36E96C-E325-11CE-BFC1-08002BE10318}.
inline const Guid kMediaClass{
    0x4D36E96Cu, 0xE325u, 0x11CEu, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// Registry properties (SPDRP_).
inline constexpr Dword kSpdrpDeviceDesc = 0;
inline constexpr Dword kSpdrpFriendlyName = 12;
// Registry value type of a text.
inline constexpr Dword kRegSz = 1;
// Install-parameter flags DI_NEEDRESTART and DI_NEEDREBOOT.
inline constexpr Dword kDiNeedRestart = 0x00000080;
inline constexpr Dword kDiNeedReboot = 0x00000100;
// CONFIGRET values.
inline constexpr Dword kCrSuccess = 0x00;
inline constexpr Dword kCrNoSuchDevnode = 0x0D;
inline constexpr Dword kCrFailure = 0x13;
inline constexpr Dword kCrBufferSmall = 0x1A;

// ERROR_NO_SUCH_DEVINST.
inline constexpr Win32Error kNoSuchDevInst = 0xE000020Bu;

using DevInst = std::uint32_t;

// The answers every backend gives from a node's own values, as the
// DeviceInfoSet calls of the same names describe them:
// GetRegistryProperty of a node with `friendlyName` and `description` (an
// empty one is a property the node does not have), and GetDeviceInstanceId
// of a node with `instanceId`.
Win32Error NodeTextProperty(const std::string& friendlyName, const std::string& description, Dword property,
                            Dword& type, std::uint8_t* buffer, Dword size, Dword& required);
Dword CopyInstanceId(const std::string& instanceId, char* buffer, Dword size);

// One device information set; elements are addressed by index from 0.
class DeviceInfoSet {
 public:
  virtual ~DeviceInfoSet() = default;

  // SetupDiEnumDeviceInfo: whether the set has an element at `index`.
  virtual bool HasElement(Dword index) = 0;
  // SetupDiGetDeviceRegistryPropertyA: copies the property's bytes into
  // `buffer` (`size` bytes) and returns kOk; kInsufficientBuffer, with
  // `required` and `type` set, when it does not fit; another error (such as
  // kInvalidData) when the element has no such property.
  virtual Win32Error GetRegistryProperty(Dword index, Dword property, Dword& type, std::uint8_t* buffer,
                                         Dword size, Dword& required) = 0;
  // SetupDiGetDeviceInfoListDetailW: kOk when the set's detail (its
  // machine) can be read.
  virtual Win32Error GetListDetail() = 0;
  // CM_Get_Device_IDA / CM_Get_Device_ID_ExA on the set's machine: the
  // element's device instance identifier into `buffer` (`size` characters,
  // zero-terminated). A CONFIGRET.
  virtual Dword GetDeviceInstanceId(Dword index, char* buffer, Dword size) = 0;
  // SetupDiOpenDeviceInfoA (no window, no flags): adds the node with that
  // instance identifier to the set as its next element.
  virtual Win32Error OpenDeviceInfo(const std::string& instanceId) = 0;
  // SetupDiSetClassInstallParamsW with a removal: DIF_REMOVE,
  // DI_REMOVEDEVICE_GLOBAL, hardware profile 0.
  virtual Win32Error SetRemoveParams(Dword index) = 0;
  // SetupDiCallClassInstaller(DIF_REMOVE).
  virtual Win32Error CallRemoveInstaller(Dword index) = 0;
  // SetupDiGetDeviceInstallParamsW: the element's install flags.
  virtual Win32Error GetInstallFlags(Dword index, Dword& flags) = 0;
};

class MediaNodeBackend {
 public:
  virtual ~MediaNodeBackend() = default;

  // SetupDiGetClassDevsExW(class, no enumerator, no window, flags 0, local
  // machine): every node of the class, present or not. Null with the error
  // when it cannot be made.
  virtual std::unique_ptr<DeviceInfoSet> GetClassDevices(const Guid& setupClass, Win32Error& error) = 0;
  // SetupDiCreateDeviceInfoListExW(class, no window, local machine): an
  // empty set.
  virtual std::unique_ptr<DeviceInfoSet> CreateDeviceInfoList(const Guid& setupClass, Win32Error& error) = 0;
  // CM_Locate_DevNode_ExW(no identifier, CM_LOCATE_DEVNODE_NORMAL, local
  // machine): the root node. A CONFIGRET.
  virtual Dword LocateRootDevNode(DevInst& root) = 0;
  // CM_Reenumerate_DevNode_Ex(node, flags 0, local machine). A CONFIGRET.
  virtual Dword ReenumerateDevNode(DevInst node) = 0;
};

// The process-wide backend of the process's hardware (platform/Hardware.h):
// the machine's USB sound cards (platform/media/linux), or the simulated
// media nodes (platform/media/sim).
MediaNodeBackend& MediaNodes();

}  // namespace bexlon::platform::media
