// Cameras of a real Linux machine: the video4linux capture nodes of USB
// devices, served as the camera family's video inputs (V4L2 controls, UVC
// extension units) and as the device elements of the camera and imaging
// setup classes.
//
// Threading: any thread. Lifetime: the backend lives for the whole process.
#pragma once

#include <memory>

#include "platform/Guid.h"
#include "platform/Types.h"
#include "platform/camera/Camera.h"
#include "platform/usb/DeviceEnumeration.h"

namespace bexlon::platform::camera::linuxcam {

// The video inputs of the machine's USB cameras.
CameraBackend& Cameras();

// The present USB cameras of a setup class (kCameraSetupClass or
// kImagingSetupClass) as device elements with their container and instance
// ids; null with `error` set when the set cannot be opened.
std::unique_ptr<usb::DeviceInterfaceSet> OpenPresentOfSetupClass(const Guid& setupClass, Win32Error& error);

}  // namespace bexlon::platform::camera::linuxcam
