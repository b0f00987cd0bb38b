#include "platform/camera/linux/LinuxCameras.h"

namespace bexlon::platform::camera::linuxcam {
namespace {

// Until the V4L2 backend serves them, the machine shows no cameras.
class NoCameras final : public CameraBackend {
 public:
  HResult EnumerateVideoInputs(std::vector<std::shared_ptr<VideoInput>>& out) override {
    out.clear();
    return hr::kOk;
  }
};

}  // namespace

CameraBackend& Cameras() {
  static NoCameras cameras;
  return cameras;
}

std::unique_ptr<usb::DeviceInterfaceSet> OpenPresentOfSetupClass(const Guid&, Win32Error& error) {
  error = err::kNoMoreItems;
  return nullptr;
}

}  // namespace bexlon::platform::camera::linuxcam
