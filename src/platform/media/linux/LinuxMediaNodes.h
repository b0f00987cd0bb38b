// Media device nodes of a real Linux machine.
//
// Linux keeps no nodes of unplugged devices: a USB sound card leaves with
// its device. The media class lists the sound cards of the USB devices
// present, each named after its USB device's product string (the friendly
// name) and its ALSA card id (the description), with the instance id
// "USB\VID_xxxx&PID_xxxx&MI_nn\<serial or location>" of the USB interface
// the card's driver is bound to.
//
// Removing a node unbinds that interface from its driver (the card goes
// away), which needs write access to sysfs (root): without it the removal is
// refused with kAccessDenied. Re-enumerating from the root node asks the
// kernel to probe every interface this process unbound and has not probed
// yet, so the card is installed afresh. No removal asks for a restart.
//
// Threading: any thread; the list of unbound interfaces has its own lock.
// Lifetime: the backend lives for the whole process; sets hold snapshots.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/MediaNodes.h"

namespace bexlon::platform::media {

class LinuxMediaNodes final : public MediaNodeBackend {
 public:
  std::unique_ptr<DeviceInfoSet> GetClassDevices(const Guid& setupClass, Win32Error& error) override;
  std::unique_ptr<DeviceInfoSet> CreateDeviceInfoList(const Guid& setupClass, Win32Error& error) override;
  Dword LocateRootDevNode(DevInst& root) override;
  Dword ReenumerateDevNode(DevInst node) override;

  // Interfaces unbound by a removal and not probed again yet.
  std::vector<std::string> UnboundInterfaces() const;

  // Unbinds an interface (its sysfs name and path) from its driver: kOk
  // (also when the interface has gone or has no driver), or the error.
  Win32Error Unbind(const std::string& interfaceName, const std::string& interfacePath);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> unbound_;  // guarded by mutex_
};

// The Win32 error of a failed write to a driver's sysfs file (an errno
// value): kAccessDenied for a refusal, kOk for a device that is gone,
// kGenFailure otherwise.
Win32Error SysfsWriteError(int error);

}  // namespace bexlon::platform::media
