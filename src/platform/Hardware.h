// Which backend serves the hardware families of the platform layer (device
// enumeration, HID, WinUSB, device-change notifications, the hub tree,
// cameras, audio endpoints and media nodes).
//
// A process uses one backend for all of them: the machine's real devices
// (the default) or the simulated USB bus that tests and the demo populate.
// The choice is made before the first use of any family and stays for the
// life of the process.
//
// Threading: any thread.
#pragma once

namespace bexlon::platform {

enum class Hardware {
  // The machine's own devices (udev, hidraw, libusb, sysfs, V4L2, sound cards).
  Real,
  // The process-wide simulated USB bus (platform/usb/sim and its siblings).
  Simulated,
};

// Chooses the backend and fixes the choice. True when the choice now is
// `hardware`: it was still free, or already this. False, and nothing
// changes, when another backend was chosen or a family has already been
// served by it.
bool ChooseHardware(Hardware hardware);

// The backend in use; the first call fixes it (Real unless chosen before).
Hardware ChosenHardware();

}  // namespace bexlon::platform
