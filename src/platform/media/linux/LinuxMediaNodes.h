// Media device nodes of a real Linux machine.
//
// Linux keeps no nodes of unplugged devices: a USB sound card leaves with
// its device. The media class lists the sound cards of the USB devices
// present, each named after its USB device's product string (the friendly
// name) and its ALSA card id (the description), with the instance id
// "USB\VID_xxxx&PID_xxxx&MI_nn\7&<port path>&0&00nn" of the USB interface
// the card's driver is bound to (the port path, "1-2.3", makes it unique
// even for two devices with the same serial number).
//
// Removing a node unbinds that interface from its driver (the card goes
// away), which needs write access to sysfs (root): without it the removal is
// refused with kAccessDenied. Only the maker's own cards (vendor 0x5C93) can
// be opened into a set for removal. When a set is destroyed, the kernel is
// asked to probe every interface that set unbound, whatever the clean-up's
// result, so the card is installed afresh, and again every interface whose
// probe failed before; re-enumerating from the root node tries those too.
// No removal asks for a restart.
//
// A set holds what it listed; by the time a node is removed, or its
// interface probed again, the bar may have been unplugged and another
// device (another maker's headset or keyboard, say) plugged into its port,
// whose interface has the same name and sysfs path. So each interface is
// written to the kernel only while it still belongs to the very plug of the
// USB device it was listed with (linuxdev::SamePlug), checked right before
// the write; one that no longer does counts as gone: its removal answers kOk
// without unbinding anything, and it needs no probe. A removal opens the
// interface's sysfs directory before that check and writes the unbind
// through it, so a device plugged into the port after the check is out of
// its reach.
//
// Threading: any thread; the list of unbound interfaces has its own lock.
// Lifetime: the backend lives for the whole process; sets hold snapshots.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/Udev.h"
#include "platform/media/MediaNodes.h"

namespace bexlon::platform::media {

// An interface (its sysfs name, "1-2:1.0") with the USB device it was listed
// with.
struct PluggedInterface {
  std::string name;
  linuxdev::UsbDevice device;
};

class LinuxMediaNodes final : public MediaNodeBackend {
 public:
  std::unique_ptr<DeviceInfoSet> GetClassDevices(const Guid& setupClass, Win32Error& error) override;
  std::unique_ptr<DeviceInfoSet> CreateDeviceInfoList(const Guid& setupClass, Win32Error& error) override;
  Dword LocateRootDevNode(DevInst& root) override;
  Dword ReenumerateDevNode(DevInst node) override;

  // Interfaces unbound by a removal whose probe failed, and that no probe
  // has given back since.
  std::vector<std::string> UnboundInterfaces() const;

  // Unbinds an interface from its driver: kOk (also when the interface has
  // gone, belongs to another plug now, or has no driver), or the error.
  // `unbound` tells whether this call unbound it.
  Win32Error Unbind(const PluggedInterface& interface, bool& unbound);

  // Asks the kernel to probe the interfaces again (drivers_probe), and
  // those whose probe failed before; true when none is left unbound (an
  // interface that has gone, or belongs to another plug now, counts as
  // done). One whose probe fails is kept: the next set to go, or a
  // re-enumeration, tries it again.
  bool ProbeAgain(const std::vector<PluggedInterface>& interfaces);

 private:
  std::vector<PluggedInterface> Unbound() const;

  mutable std::mutex mutex_;
  std::vector<PluggedInterface> unbound_;  // guarded by mutex_; probes that failed
};

// The Win32 error of a failed write to a driver's sysfs file (an errno
// value): kAccessDenied for a refusal, kOk for a device that is gone,
// kGenFailure otherwise.
Win32Error SysfsWriteError(int error);

}  // namespace bexlon::platform::media
