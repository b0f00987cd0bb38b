#include "platform/camera/linux/LinuxCameras.h"

#include <libudev.h>

#include <cerrno>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/Text.h"
#include "platform/camera/linux/V4l2Camera.h"
#include "platform/linux/NodeAccess.h"
#include "platform/linux/Udev.h"
#include "platform/usb/SnapshotSet.h"

namespace bexlon::platform::camera::linuxcam {

namespace {

using linuxdev::UsbDevice;

// The video-input class of the DirectShow device path.
constexpr wchar_t kVideoInputPathTail[] = L"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

// One USB camera: its first video capture node and what the family needs of
// its USB device.
struct CameraNode {
  std::string devNode;
  std::string name;
  UsbDevice usb;
  std::uint8_t interfaceNumber = 0;
  std::uint8_t configurationValue = 0;
};

std::uint8_t ParseNumber(const std::string& text, int base) {
  if (text.empty()) return 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, base);
  if (end == nullptr || *end != '\0' || value > 0xFF) return 0;
  return static_cast<std::uint8_t>(value);
}

// Opens a camera's node. One this user may not open is reported once
// (linuxdev::NoticeNodeDenied), with the maker's udev rules file as the
// remedy for the maker's cameras.
std::shared_ptr<VideoNode> OpenCameraNode(const std::string& devNode, std::uint16_t vendorId) {
  int error = 0;
  auto node = OpenVideoNode(devNode, error);
  if (node) {
    linuxdev::ForgetNodeDenied(devNode);
  } else if (error == EACCES || error == EPERM) {
    linuxdev::NoticeNodeDenied(devNode, vendorId == linuxdev::kMakerVendorId
                                            ? linuxdev::NodeRemedy::RulesFile
                                            : linuxdev::NodeRemedy::CameraAccess);
  }
  return node;
}

// Whether the node captures video: udev's description of it when there is
// one, else the node's own answer.
bool CapturesVideo(udev_device* device, const std::string& devNode, std::uint16_t vendorId) {
  const std::string capabilities = linuxdev::Property(device, "ID_V4L_CAPABILITIES");
  if (!capabilities.empty()) return capabilities.find(":capture:") != std::string::npos;
  const auto node = OpenCameraNode(devNode, vendorId);
  return node && IsCaptureNode(*node);
}

// The USB cameras present now, one per USB device (its first capture node),
// in udev's order.
std::vector<CameraNode> ListCameraNodes() {
  std::vector<CameraNode> cameras;
  const linuxdev::UdevPtr udev = linuxdev::NewUdev();
  if (!udev) return cameras;
  linuxdev::UdevEnumeratePtr enumerate(udev_enumerate_new(udev.get()));
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "video4linux") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0) {
    return cameras;
  }
  std::set<std::string> seen;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    linuxdev::UdevDevicePtr device(udev_device_new_from_syspath(udev.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;
    const char* devNode = udev_device_get_devnode(device.get());
    if (devNode == nullptr) continue;
    std::optional<UsbDevice> usb = linuxdev::UsbDeviceOf(device.get());
    if (!usb || seen.count(usb->sysPath) != 0) continue;
    if (!CapturesVideo(device.get(), devNode, usb->vendorId)) continue;
    seen.insert(usb->sysPath);
    CameraNode camera;
    camera.devNode = devNode;
    camera.name = linuxdev::SysAttr(device.get(), "name");
    if (camera.name.empty()) camera.name = usb->product;
    // The parent is owned by `device`.
    udev_device* interface =
        udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_interface");
    camera.interfaceNumber = ParseNumber(linuxdev::SysAttr(interface, "bInterfaceNumber"), 16);
    udev_device* usbDevice = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
    camera.configurationValue = ParseNumber(linuxdev::SysAttr(usbDevice, "bConfigurationValue"), 10);
    camera.usb = std::move(*usb);
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

std::vector<std::uint8_t> ReadDescriptors(const std::string& usbSysPath) {
  std::ifstream file(usbSysPath + "/descriptors", std::ios::binary);
  std::vector<std::uint8_t> bytes;
  if (!file) return bytes;
  char buffer[4096];
  while (file && bytes.size() < kMaxDescriptorsFileBytes) {
    file.read(buffer, sizeof buffer);
    bytes.insert(bytes.end(), buffer, buffer + file.gcount());
  }
  return bytes;
}

// The camera's path as its video input reports it: the lower-case
// instance id with "#" for "\", behind "\\?\", with the video-input class.
std::wstring DevicePath(const UsbDevice& usb) {
  std::wstring path = linuxdev::InstanceIdOf(usb);
  for (auto& c : path) {
    c = c == L'\\' ? L'#' : static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
  }
  return L"\\\\?\\" + path + kVideoInputPathTail;
}

class LinuxCameraBackend final : public CameraBackend {
 public:
  HResult EnumerateVideoInputs(std::vector<std::shared_ptr<VideoInput>>& out) override {
    out.clear();
    for (CameraNode& camera : ListCameraNodes()) {
      // A node that cannot be opened (permissions, gone meanwhile) offers
      // no interfaces: it is left out, as a filter that cannot be bound.
      auto node = OpenCameraNode(camera.devNode, camera.usb.vendorId);
      if (!node) continue;
      CameraDescription description;
      description.devicePath = DevicePath(camera.usb);
      description.friendlyName = Utf8ToWide(camera.name);
      const std::vector<std::uint8_t> descriptors = ReadDescriptors(camera.usb.sysPath);
      description.units = ParseExtensionUnits(descriptors.data(), descriptors.size(),
                                              camera.configurationValue, camera.interfaceNumber);
      out.push_back(MakeVideoInput(std::move(node), std::move(description)));
    }
    return hr::kOk;
  }
};

}  // namespace

CameraBackend& Cameras() {
  static LinuxCameraBackend cameras;
  return cameras;
}

std::unique_ptr<usb::DeviceInterfaceSet> OpenPresentOfSetupClass(const Guid& setupClass, Win32Error& error) {
  std::vector<usb::SnapshotElement> elements;
  // Every USB camera is in the camera class; the imaging class is empty.
  if (setupClass == kCameraSetupClass) {
    for (const CameraNode& camera : ListCameraNodes()) {
      elements.push_back({std::wstring(), ToWireBytes(linuxdev::ContainerIdOf(camera.usb)),
                          linuxdev::InstanceIdOf(camera.usb)});
    }
  }
  error = err::kOk;
  return std::make_unique<usb::SnapshotSet<>>(std::move(elements), usb::SnapshotListing::DevicesOnly);
}

}  // namespace bexlon::platform::camera::linuxcam
