#include "platform/camera/linux/LinuxCameras.h"

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/NoDestructor.h"
#include "platform/Text.h"
#include "platform/camera/CameraProducts.h"
#include "platform/camera/linux/V4l2Camera.h"
#include "platform/linux/NodeAccess.h"
#include "platform/linux/Udev.h"
#include "platform/usb/SnapshotSet.h"

namespace bexlon::platform::camera::linuxcam {

namespace {

using linuxdev::UsbDevice;

// The USB class of a video interface.
constexpr std::uint8_t kVideoInterfaceClass = 0x0E;

// The video-input class of the DirectShow device path.
constexpr wchar_t kVideoInputPathTail[] = L"#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";

// A video4linux node that may be a camera's capture node.
struct NodeCandidate {
  std::string devNode;
  // The node's sysfs path, by which it is read again when it is opened.
  std::string sysPath;
  // udev's data says nothing of it: VIDIOC_QUERYCAP decides, once opened.
  bool askCapture = false;
  // The sysfs `index` (the driver's number of the node within its device)
  // and kernel name, which order the candidates asked.
  unsigned long index = 0;
  std::string sysName;
  std::string name;
  std::uint8_t interfaceNumber = 0;
};

// One USB camera: the node(s) that may be its capture node, in the order
// they are tried, and what the family needs of its USB device.
struct CameraNode {
  std::vector<NodeCandidate> candidates;
  std::string name;
  UsbDevice usb;
  // Its USB device's instance id (linuxdev::InstanceIdOf), from which its
  // video input's path is made.
  std::wstring instanceId;
  std::uint8_t interfaceNumber = 0;
  std::uint8_t configurationValue = 0;
};

// A byte-sized sysfs number ("0e" in base 16); nullopt when there is none
// to read or it is not one.
std::optional<std::uint8_t> ReadByte(const std::string& text, int base) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, base);
  if (end == nullptr || *end != '\0' || value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::uint8_t ParseNumber(const std::string& text, int base) { return ReadByte(text, base).value_or(0); }

// A node without an `index` comes after those with one.
unsigned long ParseIndex(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0') return ULONG_MAX;
  return value;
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

// Whether this process may open and ask the camera of `usb`: the maker's
// own, or another maker's whose product a monitor manages.
bool MayOpen(const UsbDevice& usb) {
  return usb.vendorId == linuxdev::kMakerVendorId || IsRegisteredProduct(usb.vendorId, usb.productId);
}

// The node as a candidate: udev's description of it when there is one (a
// node that does not capture is none), else any node whose interface is not
// known to be of another class than video (its class may not be there to
// read, or the node hang from no interface), to be asked once opened, if
// this process may open it at all (MayOpen). Opens nothing.
std::optional<NodeCandidate> CandidateOf(udev_device* device, const char* devNode) {
  // The parent is owned by `device`.
  udev_device* interface = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_interface");
  NodeCandidate candidate;
  const std::string capabilities = linuxdev::Property(device, "ID_V4L_CAPABILITIES");
  if (!capabilities.empty()) {
    if (capabilities.find(":capture:") == std::string::npos) return std::nullopt;
  } else {
    const std::optional<std::uint8_t> interfaceClass =
        ReadByte(linuxdev::SysAttr(interface, "bInterfaceClass"), 16);
    if (interfaceClass && *interfaceClass != kVideoInterfaceClass) return std::nullopt;
    candidate.askCapture = true;
  }
  candidate.devNode = devNode;
  const char* sysPath = udev_device_get_syspath(device);
  const char* sysName = udev_device_get_sysname(device);
  candidate.sysPath = sysPath != nullptr ? sysPath : "";
  candidate.sysName = sysName != nullptr ? sysName : "";
  candidate.index = ParseIndex(linuxdev::SysAttr(device, "index"));
  candidate.name = linuxdev::SysAttr(device, "name");
  candidate.interfaceNumber = ParseNumber(linuxdev::SysAttr(interface, "bInterfaceNumber"), 16);
  return candidate;
}

// The USB cameras present now, one per USB device, in udev's order, decided
// from udev's data and sysfs alone. A device whose node udev describes as
// capturing has that node (the first in udev's order); one without udev's
// data has its nodes under an interface not known to be of another class
// than video, by `index`, then name.
std::vector<CameraNode> ListCameraNodes() {
  std::vector<CameraNode> cameras;
  const linuxdev::UdevPtr udev = linuxdev::NewUdev();
  if (!udev) return cameras;
  linuxdev::UdevEnumeratePtr enumerate(udev_enumerate_new(udev.get()));
  if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "video4linux") < 0 ||
      udev_enumerate_scan_devices(enumerate.get()) < 0) {
    return cameras;
  }
  std::map<std::string, std::size_t> byUsbDevice;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    linuxdev::UdevDevicePtr device(udev_device_new_from_syspath(udev.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;
    const char* devNode = udev_device_get_devnode(device.get());
    if (devNode == nullptr) continue;
    std::optional<UsbDevice> usb = linuxdev::UsbDeviceOf(device.get());
    if (!usb) continue;
    std::optional<NodeCandidate> candidate = CandidateOf(device.get(), devNode);
    if (!candidate) continue;
    auto [at, added] = byUsbDevice.emplace(usb->sysPath, cameras.size());
    if (added) {
      CameraNode camera;
      // The parent is owned by `device`.
      udev_device* usbDevice =
          udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
      camera.configurationValue = ParseNumber(linuxdev::SysAttr(usbDevice, "bConfigurationValue"), 10);
      camera.usb = std::move(*usb);
      cameras.push_back(std::move(camera));
    }
    std::vector<NodeCandidate>& candidates = cameras[at->second].candidates;
    const bool described = !candidates.empty() && !candidates.front().askCapture;
    if (described) continue;
    if (!candidate->askCapture) candidates.clear();
    candidates.push_back(std::move(*candidate));
  }
  const linuxdev::SharedSerials shared = linuxdev::SharedSerials::Read();
  for (CameraNode& camera : cameras) {
    camera.instanceId = linuxdev::InstanceIdOf(camera.usb, shared);
    std::stable_sort(camera.candidates.begin(), camera.candidates.end(),
                     [](const NodeCandidate& a, const NodeCandidate& b) {
                       return a.index != b.index ? a.index < b.index : a.sysName < b.sysName;
                     });
    const NodeCandidate& first = camera.candidates.front();
    camera.name = first.name.empty() ? camera.usb.product : first.name;
    camera.interfaceNumber = first.interfaceNumber;
  }
  return cameras;
}

// The candidate's node as sysfs shows it now, while it is still the node
// listed: the same /dev name, under the very plug the camera was listed
// with. Nullopt when it is gone or is another device's now.
std::optional<linuxdev::NodeNow> ListedNodeNow(udev* context, const CameraNode& camera,
                                               const NodeCandidate& candidate) {
  linuxdev::NodeNow now = linuxdev::ReadNodeNowAt(context, candidate.sysPath);
  if (!now.device || now.devNode != candidate.devNode || !linuxdev::SamePlug(camera.usb, *now.device)) {
    return std::nullopt;
  }
  return now;
}

// Binds a listed camera: its first candidate that opens and captures, while
// its node is still the listed device's. That is checked before the open,
// and after it, before the node is asked anything: the file opened must be
// the node of the number sysfs gave (the name may have passed to another
// camera meanwhile, or name another camera's node in a static /dev or in a
// container that maps one host node to another's name), and sysfs must
// still show that node under the same plug; a file that fails is closed
// unasked. A camera this process must not open, decided on its ids as
// sysfs gives them now, is bound without a node. A node that cannot be
// opened (permissions, gone meanwhile) offers no interfaces: the camera
// fails, as a filter that cannot be bound.
CameraBinding BindCamera(const CameraNode& camera) {
  const linuxdev::UdevPtr context = linuxdev::NewUdev();
  if (!context) return CameraBinding{hr::kFail, nullptr};
  for (const NodeCandidate& candidate : camera.candidates) {
    const std::optional<linuxdev::NodeNow> before = ListedNodeNow(context.get(), camera, candidate);
    if (!before) continue;
    if (!MayOpen(*before->device)) return CameraBinding{hr::kOk, nullptr};
    auto node = OpenCameraNode(candidate.devNode, before->device->vendorId);
    if (!node || !IsNodeNumbered(*node, before->number)) continue;
    const std::optional<linuxdev::NodeNow> after = ListedNodeNow(context.get(), camera, candidate);
    if (!after || after->number != before->number) continue;
    if (candidate.askCapture && !IsCaptureNode(*node)) continue;
    return CameraBinding{hr::kOk, std::move(node)};
  }
  return CameraBinding{hr::kFail, nullptr};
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
// Two cameras that share their ids and serial number differ by their
// instance ids, and so by their paths: each video input is found, and
// opened, for its own camera alone.
std::wstring DevicePath(const std::wstring& instanceId) {
  std::wstring path = ToLower(instanceId);
  std::replace(path.begin(), path.end(), L'\\', L'#');
  return L"\\\\?\\" + path + kVideoInputPathTail;
}

class LinuxCameraBackend final : public CameraBackend {
 public:
  HResult EnumerateVideoInputs(std::vector<std::shared_ptr<VideoInput>>& out) override {
    out.clear();
    // Opens nothing: each camera is opened, if at all, when its filter is
    // bound.
    for (CameraNode& camera : ListCameraNodes()) {
      CameraDescription description;
      description.devicePath = DevicePath(camera.instanceId);
      description.friendlyName = Utf8ToWide(camera.name);
      description.plug = Utf8ToWide(camera.usb.sysName + "&" + std::to_string(camera.usb.deviceAddress));
      const std::vector<std::uint8_t> descriptors = ReadDescriptors(camera.usb.sysPath);
      description.units = ParseExtensionUnits(descriptors.data(), descriptors.size(),
                                              camera.configurationValue, camera.interfaceNumber);
      out.push_back(MakeVideoInput(std::move(description),
                                   [camera = std::move(camera)] { return BindCamera(camera); }));
    }
    return hr::kOk;
  }
};

}  // namespace

CameraBackend& Cameras() {
  static platform::NoDestructor<LinuxCameraBackend> cameras;
  return *cameras;
}

std::unique_ptr<usb::DeviceInterfaceSet> OpenPresentOfSetupClass(const Guid& setupClass, Win32Error& error) {
  std::vector<usb::SnapshotElement> elements;
  // Every USB camera is in the camera class; the imaging class is empty.
  if (setupClass == kCameraSetupClass) {
    for (const CameraNode& camera : ListCameraNodes()) {
      elements.push_back(
          {std::wstring(), ToWireBytes(linuxdev::ContainerIdOf(camera.usb)), camera.instanceId});
    }
  }
  error = err::kOk;
  return std::make_unique<usb::SnapshotSet<>>(std::move(elements), usb::SnapshotListing::DevicesOnly);
}

}  // namespace bexlon::platform::camera::linuxcam
