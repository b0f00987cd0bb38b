// Cameras of a real Linux machine: the video4linux capture nodes of USB
// devices, served as the camera family's video inputs (V4L2 controls, UVC
// extension units) and as the device elements of the camera and imaging
// setup classes.
//
// Listing opens nothing: the cameras, their paths, names and extension
// units come from udev's data and sysfs. A camera's node is opened only
// when its video input's filter is bound, and only when its USB device, as
// sysfs gives it then, is still the device listed and is the maker's (vendor
// 0x5C93) or a product a monitor manages (platform/camera/CameraProducts.h);
// a file opened that is not the node of the device number sysfs gives is
// closed unasked.
// Another maker's camera whose product nobody manages binds without being
// opened, and its interfaces refuse every call.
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
