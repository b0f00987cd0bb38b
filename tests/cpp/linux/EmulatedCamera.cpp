/*
 * Plays the kernel's side of a UVC camera: it answers V4L2 and extension-unit ioctls from a
 * simulated camera that keeps its properties in Windows form. PlugCamera builds the device tree,
 * the USB descriptors and the nodes, and attaches a CameraNodeHandler to each node. Handle takes a
 * call, passes it to the method for its request, and completes or fails it with the errno that
 * comes back. Video and metadata handlers share one camera, but each has its own connection flag
 * and counters. SettledUse reads those counters after a call of its own.
 */
#include "EmulatedCamera.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <vector>

#include "../../support/UvcDescriptorBuilder.h"

namespace bexlon::testing::linuxbed {

namespace {

namespace cam = platform::camera;
namespace hr = platform::hr;

// How a camera value relates to the kernel's: unchanged, whole degrees against 1/3600 degree, or a
// power of two in seconds against units of 100 microseconds.
enum class Units { Same, ArcSeconds, Exposure };
// How an automatic mode appears to a V4L2 client: as an on/off control or as the exposure mode
// menu.
enum class AutoOf { None, Boolean, ExposureMenu };

// Ties a V4L2 control to one side of a camera property. The camera holds value and automatic flag
// together, while V4L2 has a control for each, so two entries can name the same property and
// differ in `isAuto`.
struct Control {
  // Selects the property set, so `property` means something only together with it: number 0 is pan
  // in one set and brightness in the other.
  bool cameraControl;
  std::int32_t property;
  Units units;
  bool isAuto;
  // None exactly when `isAuto` is false.
  AutoOf autoKind;
};

// The V4L2 controls uvcvideo makes of a UVC camera's standard controls.
const std::map<std::uint32_t, Control>& Controls() {
  // Static and constant, so the pointers ReadControl hands out stay valid. Lookups are by exact
  // id; an id combined with V4L2's next-control flag is not found.
  static const std::map<std::uint32_t, Control> controls = {
      {V4L2_CID_PAN_ABSOLUTE, {true, 0, Units::ArcSeconds, false, AutoOf::None}},
      {V4L2_CID_TILT_ABSOLUTE, {true, 1, Units::ArcSeconds, false, AutoOf::None}},
      {V4L2_CID_ZOOM_ABSOLUTE, {true, 3, Units::Same, false, AutoOf::None}},
      {V4L2_CID_EXPOSURE_ABSOLUTE, {true, 4, Units::Exposure, false, AutoOf::None}},
      {V4L2_CID_EXPOSURE_AUTO, {true, 4, Units::Same, true, AutoOf::ExposureMenu}},
      {V4L2_CID_FOCUS_ABSOLUTE, {true, 6, Units::Same, false, AutoOf::None}},
      {V4L2_CID_FOCUS_AUTO, {true, 6, Units::Same, true, AutoOf::Boolean}},
      {V4L2_CID_BRIGHTNESS, {false, 0, Units::Same, false, AutoOf::None}},
      {V4L2_CID_CONTRAST, {false, 1, Units::Same, false, AutoOf::None}},
      {V4L2_CID_HUE, {false, 2, Units::Same, false, AutoOf::None}},
      {V4L2_CID_HUE_AUTO, {false, 2, Units::Same, true, AutoOf::Boolean}},
      {V4L2_CID_SATURATION, {false, 3, Units::Same, false, AutoOf::None}},
      {V4L2_CID_SHARPNESS, {false, 4, Units::Same, false, AutoOf::None}},
      {V4L2_CID_GAMMA, {false, 5, Units::Same, false, AutoOf::None}},
      {V4L2_CID_WHITE_BALANCE_TEMPERATURE, {false, 7, Units::Same, false, AutoOf::None}},
      {V4L2_CID_AUTO_WHITE_BALANCE, {false, 7, Units::Same, true, AutoOf::Boolean}},
      {V4L2_CID_BACKLIGHT_COMPENSATION, {false, 8, Units::Same, false, AutoOf::None}},
      {V4L2_CID_GAIN, {false, 9, Units::Same, false, AutoOf::None}},
      {V4L2_CID_POWER_LINE_FREQUENCY, {false, 13, Units::Same, false, AutoOf::None}},
  };
  return controls;
}

// The camera's (Windows) value in the kernel's units, and back.
std::int32_t ToKernel(Units units, std::int32_t value) {
  if (units == Units::ArcSeconds) return value * 3600;
  // -5 gives 10000 / 32 = 312.5, rounded to 313; FromKernel turns 313 back into -5.
  if (units == Units::Exposure) return static_cast<std::int32_t>(std::lround(10000.0 * std::pow(2.0, value)));
  return value;
}
std::int32_t FromKernel(Units units, std::int32_t value) {
  // Rounds to the nearest degree, halves away from zero: 36000 gives 10 and 5400 gives 2.
  if (units == Units::ArcSeconds) return static_cast<std::int32_t>(std::lround(value / 3600.0));
  if (units == Units::Exposure) {
    // Values below 1 count as 1, because the logarithm of zero or less is no usable number. The
    // lowest result is thus log2(1 / 10000) = -13.3, rounded to -13.
    return static_cast<std::int32_t>(std::lround(std::log2((value < 1 ? 1 : value) / 10000.0)));
  }
  return value;
}

// Results not named here become EIO. ENOENT suits extension units; ReadControl turns it into
// EINVAL, as V4L2 expects for a missing control.
int ErrnoOf(platform::HResult result) {
  if (result == hr::kOk) return 0;
  if (result == hr::kElementNotFound || result == hr::kSetNotFound) return ENOENT;
  if (result == hr::kInvalidArg) return ERANGE;
  return EIO;
}

// Reads the camera property behind control `id`: 0 with the control, its
// value and flags, or the errno the call fails with (EINVAL for a control
// the camera lacks).
int ReadControl(camsim::Camera& camera, std::uint32_t id, const Control*& control, std::int32_t& current,
                std::int32_t& flags) {
  const auto it = Controls().find(id);
  if (it == Controls().end()) return EINVAL;
  // Set before the camera is asked, but not for an unknown id, so callers may use the pointer only
  // after a return of 0.
  control = &it->second;
  const platform::HResult result =
      camera.PropertyGet(control->cameraControl, control->property, current, flags);
  if (result != hr::kOk) return ErrnoOf(result) == ENOENT ? EINVAL : ErrnoOf(result);
  return 0;
}

}  // namespace

CameraNodeHandler::CameraNodeHandler(std::shared_ptr<camsim::Camera> camera, std::string card,
                                     std::map<std::uint8_t, std::uint32_t> units, Kind kind)
    : camera_(std::move(camera)), card_(std::move(card)), units_(std::move(units)), kind_(kind) {}

// Counts opens whether or not the camera is still connected.
void CameraNodeHandler::Opened(const void* /*key*/) { ++opens_; }

NodeUse CameraNodeHandler::Use() const { return NodeUse{opens_.load(), ioctls_.load()}; }

// Later ioctls on this node fail with ENODEV, and the camera itself is marked absent. A metadata
// node's handler keeps its own flag and has to be disconnected separately.
void CameraNodeHandler::Disconnect() {
  connected_ = false;
  camera_->SetPresent(false);
}

void CameraNodeHandler::Handle(const CallPtr& call) {
  if (call->kind() != NodeCall::Kind::Ioctl) {
    call->Fail(EINVAL);
    return;
  }
  // Counted before the connection check, so calls that fail with ENODEV are included. SettledUse
  // depends on this when it takes off its own call.
  ++ioctls_;
  if (!connected_) {
    call->Fail(ENODEV);
    return;
  }
  const unsigned long request = call->Request();
  // Stands when the capability argument cannot be reached, since that branch sets an error of 0
  // only after filling it.
  int error = EINVAL;
  if (request == VIDIOC_QUERYCAP) {
    auto* caps = reinterpret_cast<v4l2_capability*>(call->Argument(sizeof(v4l2_capability)));
    if (caps != nullptr) {
      // Clearing first and copying one byte less than the field holds keeps both strings
      // terminated, even for a long card name.
      std::memset(caps, 0, sizeof *caps);
      std::strncpy(reinterpret_cast<char*>(caps->driver), "uvcvideo", sizeof caps->driver - 1);
      std::strncpy(reinterpret_cast<char*>(caps->card), card_.c_str(), sizeof caps->card - 1);
      // What this node can do, against `capabilities` below, which covers the whole device.
      // Clients tell the video node from the metadata node by this field.
      caps->device_caps =
          (kind_ == Kind::Metadata ? V4L2_CAP_META_CAPTURE : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING;
      caps->capabilities =
          V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
      error = 0;
    }
  } else if (kind_ == Kind::Metadata) {
    // A metadata node answers the capability query and nothing else.
    error = ENOTTY;
  } else if (request == VIDIOC_QUERYCTRL) {
    error = QueryControl(call->Argument(sizeof(v4l2_queryctrl)));
  } else if (request == VIDIOC_G_CTRL) {
    error = GetControl(call->Argument(sizeof(v4l2_control)));
  } else if (request == VIDIOC_S_CTRL) {
    error = SetControl(call->Argument(sizeof(v4l2_control)));
  } else if (request == VIDIOC_QUERYMENU) {
    error = QueryMenu(call->Argument(sizeof(v4l2_querymenu)));
  } else if (request == UVCIOC_CTRL_QUERY) {
    error = UnitQuery(*call);
  } else {
    error = ENOTTY;
  }
  // The one place where a dispatched ioctl is finished. The methods above return an errno and must
  // not complete the call themselves.
  if (error == 0) {
    call->Complete(0);
  } else {
    call->Fail(error);
  }
}

int CameraNodeHandler::QueryControl(std::uint8_t* argument) {
  auto* query = reinterpret_cast<v4l2_queryctrl*>(argument);
  if (query == nullptr) return EFAULT;
  const auto it = Controls().find(query->id);
  if (it == Controls().end()) return EINVAL;
  const Control& control = it->second;
  cam::PropertyRange range;
  if (camera_->PropertyGetRange(control.cameraControl, control.property, range) != hr::kOk) return EINVAL;
  // The structure is both question and answer, so the id is saved before the rest is cleared.
  const std::uint32_t id = query->id;
  std::memset(query, 0, sizeof *query);
  query->id = id;
  if (control.isAuto) {
    // Bit 0 says the property has an automatic mode; without it the automatic control does not
    // exist, though the value control may.
    if ((range.capsFlags & 1) == 0) return EINVAL;
    if (control.autoKind == AutoOf::ExposureMenu) {
      query->type = V4L2_CTRL_TYPE_MENU;
      query->minimum = 0;
      // The range is 0 to 3, but QueryMenu accepts just 1 and 3, so a client has to ask about each
      // entry.
      query->maximum = 3;
      query->step = 1;
      query->default_value = V4L2_EXPOSURE_APERTURE_PRIORITY;
    } else {
      query->type = V4L2_CTRL_TYPE_BOOLEAN;
      query->maximum = 1;
      query->step = 1;
      query->default_value = 1;
    }
    return 0;
  }
  query->type = V4L2_CTRL_TYPE_INTEGER;
  query->minimum = ToKernel(control.units, range.minimum);
  query->maximum = ToKernel(control.units, range.maximum);
  // An exposure step of one doubles the time and has no fixed size in the kernel's linear units,
  // so 1 is reported. Angles are corrected on the next line: a step of 1 degree becomes 3600.
  query->step = control.units == Units::Same ? range.step : 1;
  if (control.units == Units::ArcSeconds) query->step = range.step * 3600;
  query->default_value = ToKernel(control.units, range.defaultValue);
  return 0;
}

int CameraNodeHandler::GetControl(std::uint8_t* argument) {
  auto* value = reinterpret_cast<v4l2_control*>(argument);
  if (value == nullptr) return EFAULT;
  const Control* found = nullptr;
  std::int32_t current = 0;
  std::int32_t flags = 0;
  if (const int error = ReadControl(*camera_, value->id, found, current, flags); error != 0) return error;
  const Control& control = *found;
  if (!control.isAuto) {
    value->value = ToKernel(control.units, current);
  } else if (control.autoKind == AutoOf::ExposureMenu) {
    // Bit 0 of the flags means automatic, which the menu shows as aperture priority.
    value->value = (flags & 1) != 0 ? V4L2_EXPOSURE_APERTURE_PRIORITY : V4L2_EXPOSURE_MANUAL;
  } else {
    value->value = (flags & 1) != 0 ? 1 : 0;
  }
  return 0;
}

int CameraNodeHandler::SetControl(std::uint8_t* argument) {
  auto* value = reinterpret_cast<v4l2_control*>(argument);
  if (value == nullptr) return EFAULT;
  const Control* found = nullptr;
  std::int32_t current = 0;
  std::int32_t flags = 0;
  // The camera takes value and flags in one call, so both are read first and the half the client
  // is not setting is written back unchanged.
  if (const int error = ReadControl(*camera_, value->id, found, current, flags); error != 0) return error;
  const Control& control = *found;
  platform::HResult result = hr::kOk;
  if (control.isAuto) {
    bool automatic = value->value != 0;
    if (control.autoKind == AutoOf::ExposureMenu) {
      // The camera offers the manual and aperture-priority modes only.
      if (value->value != V4L2_EXPOSURE_MANUAL && value->value != V4L2_EXPOSURE_APERTURE_PRIORITY)
        return EINVAL;
      automatic = value->value == V4L2_EXPOSURE_APERTURE_PRIORITY;
    }
    // Flag 1 is automatic, 2 manual. The current value goes along, so switching mode does not move
    // the control.
    result = camera_->PropertySet(control.cameraControl, control.property, current, automatic ? 1 : 2);
  } else {
    // The flags go back as read: setting a value does not by itself leave the automatic mode.
    result = camera_->PropertySet(control.cameraControl, control.property,
                                  FromKernel(control.units, value->value), flags);
  }
  return ErrnoOf(result);
}

// Tells whether an entry exists; its name is not filled in.
int CameraNodeHandler::QueryMenu(std::uint8_t* argument) {
  auto* item = reinterpret_cast<v4l2_querymenu*>(argument);
  if (item == nullptr) return EFAULT;
  if (item->id == V4L2_CID_EXPOSURE_AUTO) {
    return item->index == V4L2_EXPOSURE_MANUAL || item->index == V4L2_EXPOSURE_APERTURE_PRIORITY ? 0 : EINVAL;
  }
  if (item->id == V4L2_CID_POWER_LINE_FREQUENCY) return item->index <= 2 ? 0 : EINVAL;
  return EINVAL;
}

// Looks up the unit, asks the camera for the control's size, then fetches the caller's buffer and
// serves the request. The size comes first because GET_LEN reports it and the CUR requests are
// checked against it.
int CameraNodeHandler::UnitQuery(NodeCall& call) {
  auto* query = reinterpret_cast<uvc_xu_control_query*>(call.Argument(sizeof(uvc_xu_control_query)));
  if (query == nullptr) return EFAULT;
  const auto unit = units_.find(query->unit);
  if (unit == units_.end()) return ENOENT;
  const std::uint32_t node = unit->second;
  cam::KsNodeProperty property;
  property.set = camera_->Spec().nodes.at(node).propertySet;
  property.id = query->selector;
  property.nodeId = node;
  property.flags = cam::kKsPropertyTopology | cam::kKsPropertyGet;
  std::uint32_t returned = 0;
  // The control's size, as the camera reports it.
  const platform::HResult sized = camera_->NodeProperty(node, property, nullptr, 0, returned);
  // With no buffer, "more data" is the expected answer and leaves the size in `returned`.
  if (sized != hr::kMoreData) return ErrnoOf(sized);
  const std::uint16_t size = query->size;
  // The caller's structure holds a pointer, so the data is fetched separately through that field.
  // A size of 0 leaves `data` null; the LEN and INFO cases check the size before they write.
  std::uint8_t* data = size == 0 ? nullptr : call.Pointee(offsetof(uvc_xu_control_query, data), size);
  if (size != 0 && data == nullptr) return EFAULT;
  switch (query->query) {
    case UVC_GET_LEN:
      if (size != 2) return ENOBUFS;
      // Low byte first: a length of 300, 0x012C, is returned as 2C 01.
      data[0] = static_cast<std::uint8_t>(returned);
      data[1] = static_cast<std::uint8_t>(returned >> 8);
      return 0;
    case UVC_GET_INFO:
      if (size != 1) return ENOBUFS;
      data[0] = 0x03;  // GET and SET
      return 0;
    case UVC_GET_CUR:
    case UVC_SET_CUR: {
      if (size != returned) return ENOBUFS;
      // Set, selector and node stay as they were for the size query; just the direction can
      // change.
      property.flags = cam::kKsPropertyTopology |
                       (query->query == UVC_SET_CUR ? cam::kKsPropertySet : cam::kKsPropertyGet);
      return ErrnoOf(camera_->NodeProperty(node, property, data, size, returned));
    }
    default:
      return EINVAL;
  }
}

// Leaves the interfaces empty, since PlugCamera sets them.
UsbDeviceSpec CameraUsbSpec(const std::string& sysName, std::uint16_t vendorId, std::uint16_t productId,
                            const std::string& serial, const std::string& product) {
  UsbDeviceSpec spec;
  spec.vendorId = vendorId;
  spec.productId = productId;
  spec.serial = serial;
  spec.product = product;
  spec.sysName = sysName;
  return spec;
}

PluggedCamera PlugCamera(Bench& bench, UsbDeviceSpec spec, std::shared_ptr<camsim::Camera> camera,
                         const std::map<std::uint32_t, std::uint8_t>& unitIds, const std::string& videoNode,
                         const std::string& videoName, const CameraNodeOptions& options) {
  // "/dev/video0" gives "video0". A name without a slash is kept whole, because npos + 1 is 0.
  const std::string nodeName = videoNode.substr(videoNode.rfind('/') + 1);
  InterfaceSpec control;
  control.number = 0;
  control.interfaceClass = 0x0E;
  control.subClass = 0x01;
  control.nodeSubsystem = "video4linux";
  control.nodeName = nodeName;
  // Drops the five letters of "video" to get the minor number: "video12" becomes "81:12". The node
  // name has to follow that pattern.
  control.nodeDev = "81:" + nodeName.substr(5);
  control.nodeDevName = videoNode;
  if (options.udevData) control.nodeProperties = {{"ID_V4L_CAPABILITIES", ":capture:"}};
  InterfaceSpec streaming;
  streaming.number = 1;
  streaming.interfaceClass = 0x0E;
  streaming.subClass = 0x02;
  // Replaces any interfaces the caller had put in the spec.
  spec.interfaces = {control, streaming};

  UvcDescriptorBuilder descriptors;
  descriptors.Device(spec.vendorId, spec.productId).Configuration(1).VideoControl(0);
  std::map<std::uint8_t, std::uint32_t> units;
  for (const auto& [node, unitId] : unitIds) {
    descriptors.Unit({unitId, camera->Spec().nodes.at(node).propertySet, 8, {0xFF}});
    // Callers map camera node to unit id; UnitQuery needs the reverse. Unit ids must differ, or
    // the later one replaces the earlier.
    units[unitId] = node;
  }
  descriptors.Interface(1, 0x0E, 0x02);

  PluggedCamera plugged;
  // The spec is moved away here, so the descriptors that use its ids are built before. The paths
  // used below exist once the device is plugged.
  plugged.usb = bench.Plug(std::move(spec));
  plugged.videoNode = videoNode;
  plugged.videoPath = plugged.usb->Nodes().interfacePaths[0] + "/" + nodeName;
  Testbed& bed = bench.Bed();
  bed.SetBinaryAttribute(plugged.usb->Nodes().sysPath, "descriptors", descriptors.Bytes());
  bed.SetAttribute(plugged.videoPath, "name", videoName);
  // With a metadata node present, that node gets index 0 and the video node 1, so index 0 does not
  // identify the capture node.
  bed.SetAttribute(plugged.videoPath, "index", options.metadataNode.empty() ? "0" : "1");
  if (!options.interfaceClass) {
    std::filesystem::remove(bed.Root() + plugged.usb->Nodes().interfacePaths[0] + "/bInterfaceClass");
  }
  if (!options.metadataNode.empty()) {
    // uvcvideo's metadata node: the same name, under the same interface.
    const std::string metadataName = options.metadataNode.substr(options.metadataNode.rfind('/') + 1);
    Pairs properties = {{"DEVNAME", options.metadataNode}};
    if (options.udevData) properties.emplace_back("ID_V4L_CAPABILITIES", ":");
    // Camera and units are copied here because the video node's handler, made last, moves them.
    plugged.metadata =
        std::make_shared<CameraNodeHandler>(camera, videoName, units, CameraNodeHandler::Kind::Metadata);
    plugged.metadataNode = options.metadataNode;
    bed.AddDevice("video4linux", metadataName, plugged.usb->Nodes().interfacePaths[0],
                  {{"dev", "81:" + metadataName.substr(5)}, {"name", videoName}, {"index", "0"}}, properties);
    bed.AttachNode(options.metadataNode, plugged.metadata);
  }
  plugged.node = std::make_shared<CameraNodeHandler>(std::move(camera), videoName, std::move(units));
  bed.AttachNode(videoNode, plugged.node);
  return plugged;
}

// Opens the node and makes one answered call before reading the counters, then takes both off: 3
// opens and 7 ioctls are returned as 2 and 6. `handler` must be the one attached to `devNode`, or
// the subtraction is wrong. If the open fails, the counters come back as they are.
NodeUse SettledUse(const std::string& devNode, CameraNodeHandler& handler) {
  const int fd = ::open(devNode.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << devNode << ": " << std::strerror(errno);
    return handler.Use();
  }
  v4l2_capability capability{};
  const bool asked = ::ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0;
  ::close(fd);
  EXPECT_TRUE(asked) << devNode;
  NodeUse use = handler.Use();
  use.opens -= 1;
  use.ioctls -= 1;
  return use;
}

}  // namespace bexlon::testing::linuxbed
