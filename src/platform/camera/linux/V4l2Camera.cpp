/*
 * Serves a camera's properties and extension units through ioctls on one shared open node.
 * MakeVideoInput wraps a description and a binder; Topology runs the binder and keeps the node it
 * yields, and the interface objects made after that share the node. Property calls are mapped to
 * V4L2 controls and converted between Windows and V4L2 units, while extension unit calls become
 * UVC queries. Topology must succeed before controls or properties are requested: an object made
 * earlier is the refusing kind and stays so.
 */
#include "platform/camera/linux/V4l2Camera.h"

#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/ByteOrder.h"
#include "platform/camera/linux/V4l2Mapping.h"
#include "platform/linux/Udev.h"

namespace bexlon::platform::camera::linuxcam {

// Windows flag bits of the camera-control and video-processing interfaces.
constexpr std::int32_t kFlagAuto = 0x1;
constexpr std::int32_t kFlagManual = 0x2;

// UVC GET_INFO bits.
constexpr std::uint8_t kInfoGet = 0x01;
constexpr std::uint8_t kInfoSet = 0x02;

// Owns the file descriptor and closes it when the last shared owner lets go. It cannot be copied,
// since two owners would close the same descriptor twice.
class VideoNode {
 public:
  explicit VideoNode(int fd) : fd_(fd) {}
  ~VideoNode() { ::close(fd_); }
  VideoNode(const VideoNode&) = delete;
  VideoNode& operator=(const VideoNode&) = delete;

  // One ioctl under the node's lock; 0 or the errno value.
  int Ioctl(unsigned long request, void* argument) {
    // Held for one request, with its retries. A caller that makes several requests in a row, such
    // as a property set that first switches to manual, does not hold it between them.
    std::lock_guard<std::mutex> lock(mutex_);
    int result = 0;
    // A signal may interrupt the call before it is done; that is no answer from the camera, so the
    // request is made again.
    do {
      result = ::ioctl(fd_, request, argument);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? errno : 0;
  }

  // VIDIOC_QUERYCTRL; 0 or the errno value.
  int Query(std::uint32_t id, v4l2_queryctrl& out) {
    std::memset(&out, 0, sizeof out);
    out.id = id;
    return Ioctl(VIDIOC_QUERYCTRL, &out);
  }
  // On failure `value` keeps what the caller put there.
  int Get(std::uint32_t id, std::int32_t& value) {
    v4l2_control control{};
    control.id = id;
    const int error = Ioctl(VIDIOC_G_CTRL, &control);
    if (error == 0) value = control.value;
    return error;
  }
  int Set(std::uint32_t id, std::int32_t value) {
    v4l2_control control{};
    control.id = id;
    control.value = value;
    return Ioctl(VIDIOC_S_CTRL, &control);
  }
  // An ioctl failure of any kind counts as an item that is not offered.
  bool HasMenuItem(std::uint32_t id, std::uint32_t index) {
    v4l2_querymenu item{};
    item.id = id;
    item.index = index;
    return Ioctl(VIDIOC_QUERYMENU, &item) == 0;
  }
  // The driver reads or writes `size` bytes at `data`, depending on the query, so the buffer must
  // hold at least that many.
  int UnitQuery(std::uint8_t unit, std::uint8_t selector, std::uint8_t query, std::uint8_t* data,
                std::uint16_t size) {
    uvc_xu_control_query request{};
    request.unit = unit;
    request.selector = selector;
    request.query = query;
    request.size = size;
    request.data = data;
    return Ioctl(UVCIOC_CTRL_QUERY, &request);
  }
  // Asks nothing of the node: an fstat of its open file.
  bool IsNodeNumbered(std::uint64_t number) const { return linuxdev::OpenedNodeIs(fd_, number); }

 private:
  std::mutex mutex_;
  const int fd_;
};

namespace {

// A camera that went away answers with these.
bool Gone(int error) { return error == ENODEV || error == ENXIO || error == EIO || error == EPIPE; }

// ERANGE and EINVAL blame the caller's value and become kInvalidArg; every other error becomes
// kFail.
HResult Failure(int error) {
  if (Gone(error)) return hr::kFail;
  if (error == ERANGE || error == EINVAL) return hr::kInvalidArg;
  return hr::kFail;
}

// The automatic and manual items of the exposure menu.
std::int32_t ExposureAutoItem(VideoNode& node, std::uint32_t id, bool automatic) {
  // Cameras differ in the items they offer. Full automatic is preferred; aperture priority, which
  // still leaves the exposure time to the camera, stands in for it.
  if (automatic) {
    return node.HasMenuItem(id, V4L2_EXPOSURE_AUTO) ? V4L2_EXPOSURE_AUTO : V4L2_EXPOSURE_APERTURE_PRIORITY;
  }
  // The fallback item is not queried here: on a camera without it, the write that follows reports
  // the error.
  return node.HasMenuItem(id, V4L2_EXPOSURE_MANUAL) ? V4L2_EXPOSURE_MANUAL : V4L2_EXPOSURE_SHUTTER_PRIORITY;
}

// Covers both items that ExposureAutoItem may write for automatic, so a mode set through this code
// reads back as set.
bool IsAutomaticExposure(std::int32_t item) {
  return item == V4L2_EXPOSURE_AUTO || item == V4L2_EXPOSURE_APERTURE_PRIORITY;
}

// Serves both property interfaces; `cameraControl_` tells FindMapping which one's property numbers
// are meant. Controls are queried again on each call, so nothing about them is cached here.
class V4l2Properties final : public CameraProperties {
 public:
  V4l2Properties(std::shared_ptr<VideoNode> node, bool cameraControl)
      : node_(std::move(node)), cameraControl_(cameraControl) {}

  HResult GetRange(std::int32_t property, PropertyRange& out) override {
    const ControlMapping* mapping = nullptr;
    v4l2_queryctrl query{};
    const HResult found = Find(property, mapping, query);
    if (found != hr::kOk) return found;
    out.minimum = ToWindowsUnits(mapping->scale, query.minimum);
    out.maximum = ToWindowsUnits(mapping->scale, query.maximum);
    // A driver step finer than one Windows unit can convert to 0, which would leave a caller
    // stepping through the range in place.
    out.step = std::max(1, ToWindowsUnits(mapping->scale, query.step));
    // For exposure the converted step is dropped, and the property moves in whole Windows units
    // whatever the driver's step is.
    if (mapping->scale == Scale::Exposure) out.step = 1;
    out.defaultValue = ToWindowsUnits(mapping->scale, query.default_value);
    out.capsFlags = Caps(*mapping);
    return hr::kOk;
  }

  HResult Get(std::int32_t property, std::int32_t& value, std::int32_t& flags) override {
    const ControlMapping* mapping = nullptr;
    v4l2_queryctrl query{};
    const HResult found = Find(property, mapping, query);
    if (found != hr::kOk) return found;
    std::int32_t current = 0;
    if (const int error = node_->Get(mapping->valueId, current); error != 0) return Failure(error);
    value = ToWindowsUnits(mapping->scale, current);
    flags = kFlagManual;
    std::int32_t automatic = 0;
    // If the automatic control cannot be read, the call still succeeds and reports manual, because
    // the value itself was read.
    if (HasAuto(*mapping) && node_->Get(mapping->autoId, automatic) == 0) {
      const bool on =
          mapping->autoKind == AutoKind::ExposureMenu ? IsAutomaticExposure(automatic) : automatic != 0;
      if (on) flags = kFlagAuto;
    }
    return hr::kOk;
  }

  HResult Set(std::int32_t property, std::int32_t value, std::int32_t flags) override {
    const ControlMapping* mapping = nullptr;
    v4l2_queryctrl query{};
    const HResult found = Find(property, mapping, query);
    if (found != hr::kOk) return found;
    const bool hasAuto = HasAuto(*mapping);
    // With an automatic mode the accepted bits are 0x2 | 0x1 = 0x3, so flags of 0x4 are refused;
    // without one they are 0x2, and a request for automatic (0x1) is refused too.
    const std::int32_t caps = kFlagManual | (hasAuto ? kFlagAuto : 0);
    if ((flags & ~caps) != 0) return hr::kInvalidArg;
    // Automatic wins when both bits are set, and `value` is then neither checked nor written.
    if ((flags & kFlagAuto) != 0) {
      // Automatic operation: the camera chooses the value.
      return SetAuto(*mapping, true);
    }
    // The bounds are compared in Windows units, converted just as in GetRange, so each limit
    // reported there is accepted here.
    const std::int32_t windowsMin = ToWindowsUnits(mapping->scale, query.minimum);
    const std::int32_t windowsMax = ToWindowsUnits(mapping->scale, query.maximum);
    if (value < windowsMin || value > windowsMax) return hr::kInvalidArg;
    // Manual mode comes first, as a driver may refuse a value while the camera controls it. Flags
    // of 0 write the value and leave the mode alone. If the value write then fails, the mode stays
    // manual.
    if ((flags & kFlagManual) != 0 && hasAuto) {
      if (const HResult manual = SetAuto(*mapping, false); manual != hr::kOk) return manual;
    }
    // A scaled value may land a rounding step outside the V4L2 range.
    const std::int64_t target =
        std::clamp<std::int64_t>(ToV4l2Units(mapping->scale, value), query.minimum, query.maximum);
    // The clamp to the control's 32-bit limits makes this narrowing lossless.
    const int error = node_->Set(mapping->valueId, static_cast<std::int32_t>(target));
    return error == 0 ? hr::kOk : Failure(error);
  }

 private:
  // The mapping and the V4L2 description of an offered property.
  HResult Find(std::int32_t property, const ControlMapping*& mapping, v4l2_queryctrl& query) {
    mapping = FindMapping(cameraControl_, property);
    if (mapping == nullptr) return hr::kElementNotFound;
    const int error = node_->Query(mapping->valueId, query);
    // For this query EINVAL means that the driver has no such control. It must be caught before
    // Failure, which would turn it into kInvalidArg.
    if (error == EINVAL) return hr::kElementNotFound;
    if (error != 0) return Failure(error);
    if ((query.flags & V4L2_CTRL_FLAG_DISABLED) != 0) return hr::kElementNotFound;
    return hr::kOk;
  }

  // Any failed query counts as having no automatic mode, so callers then treat the property as
  // manual only.
  bool HasAuto(const ControlMapping& mapping) {
    if (mapping.autoKind == AutoKind::None) return false;
    v4l2_queryctrl query{};
    if (node_->Query(mapping.autoId, query) != 0 || (query.flags & V4L2_CTRL_FLAG_DISABLED) != 0)
      return false;
    // An exposure menu can exist with manual items alone, so its presence is not enough. When this
    // holds, the automatic item that ExposureAutoItem picks is one the camera offers.
    if (mapping.autoKind == AutoKind::ExposureMenu) {
      return node_->HasMenuItem(mapping.autoId, V4L2_EXPOSURE_AUTO) ||
             node_->HasMenuItem(mapping.autoId, V4L2_EXPOSURE_APERTURE_PRIORITY);
    }
    return true;
  }

  std::int32_t Caps(const ControlMapping& mapping) {
    return kFlagManual | (HasAuto(mapping) ? kFlagAuto : 0);
  }

  // Call only after HasAuto has answered true: a mapping of kind None has no automatic control to
  // write. A menu takes an item number, a plain switch 1 or 0.
  HResult SetAuto(const ControlMapping& mapping, bool automatic) {
    const std::int32_t item = mapping.autoKind == AutoKind::ExposureMenu
                                  ? ExposureAutoItem(*node_, mapping.autoId, automatic)
                                  : (automatic ? 1 : 0);
    const int error = node_->Set(mapping.autoId, item);
    return error == 0 ? hr::kOk : Failure(error);
  }

  const std::shared_ptr<VideoNode> node_;
  const bool cameraControl_;
};

// One extension unit as a topology node's control.
class UnitControl final : public KsControl {
 public:
  UnitControl(std::shared_ptr<VideoNode> node, ExtensionUnit unit, std::uint32_t nodeId)
      : node_(std::move(node)), unit_(std::move(unit)), nodeId_(nodeId) {}

  HResult Property(const KsNodeProperty& property, std::uint8_t* data, std::uint32_t length,
                   std::uint32_t& returned) override {
    // Cleared first, so of the failures only the size query below reports a length.
    returned = 0;
    if (property.set != unit_.guid || property.nodeId != nodeId_) return hr::kSetNotFound;
    // Answered before the id is looked at, so it speaks for the property set and not for a single
    // control.
    if ((property.flags & kKsPropertySetSupport) != 0) return hr::kOk;
    // A UVC selector is one byte and 0 is not a control. Without the upper bound, id 0x101 would
    // be cut to selector 1 and reach the wrong control.
    if (property.id == 0 || property.id > 0xFF) return hr::kElementNotFound;
    const auto selector = static_cast<std::uint8_t>(property.id);
    Shape shape;
    if (const HResult described = Describe(selector, shape); described != hr::kOk) return described;
    const bool isSet = (property.flags & kKsPropertySet) != 0;
    if (isSet) {
      if ((shape.info & kInfoSet) == 0) return hr::kFail;
      // A control has a fixed size. A longer buffer is accepted, but only the first `shape.length`
      // bytes are sent: 8 bytes given for a 4-byte control send 4.
      if (data == nullptr || length < shape.length) return hr::kInvalidArg;
      std::vector<std::uint8_t> bytes(data, data + shape.length);
      const int error = node_->UnitQuery(unit_.unitId, selector, UVC_SET_CUR, bytes.data(), shape.length);
      if (error != 0) return Failure(error);
      returned = shape.length;
      return hr::kOk;
    }
    // A GET without room for the control is a size query.
    if (data == nullptr || length < shape.length) {
      returned = shape.length;
      return hr::kMoreData;
    }
    // Checked after the size query, so a control that cannot be read still tells its size.
    if ((shape.info & kInfoGet) == 0) return hr::kFail;
    // Read into a buffer of the exact size, so a failed read leaves the caller's bytes untouched.
    std::vector<std::uint8_t> bytes(shape.length, 0);
    const int error = node_->UnitQuery(unit_.unitId, selector, UVC_GET_CUR, bytes.data(), shape.length);
    if (error != 0) return Failure(error);
    // Clears what lies beyond the control: a 4-byte control read into 8 bytes leaves the last 4
    // zero, and `returned` is 4.
    std::fill_n(data, length, std::uint8_t{0});
    std::copy(bytes.begin(), bytes.end(), data);
    returned = shape.length;
    return hr::kOk;
  }

 private:
  struct Shape {
    std::uint16_t length = 0;
    std::uint8_t info = 0;
  };

  // The control's size (GET_LEN) and capabilities (GET_INFO), asked once.
  HResult Describe(std::uint8_t selector, Shape& shape) {
    {
      // Released before the camera is asked, so a slow answer does not hold up lookups of known
      // selectors. Two threads may therefore both ask about a new selector, and each stores its
      // answer.
      std::lock_guard<std::mutex> lock(mutex_);
      if (auto it = shapes_.find(selector); it != shapes_.end()) {
        shape = it->second;
        return hr::kOk;
      }
    }
    // GET_LEN answers with two little-endian bytes: 0x04 0x00 is a length of 4.
    std::uint8_t length[2] = {0, 0};
    int error = node_->UnitQuery(unit_.unitId, selector, UVC_GET_LEN, length, sizeof length);
    if (error == ENOENT) return hr::kElementNotFound;
    if (error != 0) return hr::kFail;
    std::uint8_t info = 0;
    error = node_->UnitQuery(unit_.unitId, selector, UVC_GET_INFO, &info, 1);
    if (error == ENOENT) return hr::kElementNotFound;
    if (error != 0) return hr::kFail;
    shape.length = GetLe16(length);
    shape.info = info;
    // Neither this nor a failure is cached, so the next call asks the camera again.
    if (shape.length == 0) return hr::kElementNotFound;
    std::lock_guard<std::mutex> lock(mutex_);
    shapes_[selector] = shape;
    return hr::kOk;
  }

  const std::shared_ptr<VideoNode> node_;
  const ExtensionUnit unit_;
  const std::uint32_t nodeId_;
  std::mutex mutex_;
  std::map<std::uint8_t, Shape> shapes_;  // guarded by mutex_
};

// The interfaces of a camera without an open node. It offers no property:
// a range query answers "element not found", as for a property the camera
// does not have (any other answer would count the property as present),
// and every other call is refused.
class RefusedProperties final : public CameraProperties {
 public:
  HResult GetRange(std::int32_t, PropertyRange&) override { return hr::kElementNotFound; }
  HResult Get(std::int32_t, std::int32_t&, std::int32_t&) override { return hr::kAccessDenied; }
  HResult Set(std::int32_t, std::int32_t, std::int32_t) override { return hr::kAccessDenied; }
};

// Takes the place of UnitControl when there is no open node; even the support query is refused.
class RefusedControl final : public KsControl {
 public:
  HResult Property(const KsNodeProperty&, std::uint8_t*, std::uint32_t, std::uint32_t& returned) override {
    returned = 0;
    return hr::kAccessDenied;
  }
};

// Names, node count and node types come from the description, which never changes and so needs no
// lock. Only Topology runs the binder, and the mutex guards what it stores.
class V4l2VideoInput final : public VideoInput {
 public:
  V4l2VideoInput(CameraDescription description, CameraBinder bind)
      : description_(std::move(description)), bind_(std::move(bind)) {}

  HResult ReadBagString(const std::wstring& name, std::wstring& out) override {
    if (name == L"DevicePath") {
      out = description_.devicePath;
      return hr::kOk;
    }
    // An empty friendly name or plug counts as absent, whereas the device path is returned as it
    // is.
    if (name == L"FriendlyName" && !description_.friendlyName.empty()) {
      out = description_.friendlyName;
      return hr::kOk;
    }
    if (name == L"Plug" && !description_.plug.empty()) {
      out = description_.plug;
      return hr::kOk;
    }
    return hr::kElementNotFound;
  }
  HResult Topology(std::uint32_t& nodeCount) override {
    {
      // Held while the binder runs, so simultaneous calls open the camera once; calls that need
      // the node wait meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!bound_) {
        CameraBinding binding = bind_();
        // `bound_` stays false on failure, so a later call tries again. Success with a null node
        // does count as bound: a camera that was not allowed to be opened stays refused for this
        // object, even if its product is registered later.
        if (binding.result != hr::kOk) return binding.result;
        node_ = std::move(binding.node);
        bound_ = true;
      }
    }
    // Each extension unit is one node, so a node number is an index into `units`.
    nodeCount = static_cast<std::uint32_t>(description_.units.size());
    return hr::kOk;
  }
  HResult NodeType(std::uint32_t node, Guid& type) override {
    if (node >= description_.units.size()) return hr::kInvalidArg;
    type = kNodeTypeDevSpecific;
    return hr::kOk;
  }
  HResult CreateNodeControl(std::uint32_t node, std::shared_ptr<KsControl>& out) override {
    if (node >= description_.units.size()) return hr::kInvalidArg;
    if (auto open = Node()) {
      // The control shares the node and copies the unit, so it keeps working after this video
      // input is gone.
      out = std::make_shared<UnitControl>(std::move(open), description_.units[node], node);
    } else {
      out = std::make_shared<RefusedControl>();
    }
    return hr::kOk;
  }
  std::shared_ptr<CameraProperties> CameraControl() override { return Properties(true); }
  std::shared_ptr<CameraProperties> VideoProcAmp() override { return Properties(false); }

 private:
  // Returns a shared copy taken under the lock, as Topology may be storing the node on another
  // thread.
  std::shared_ptr<VideoNode> Node() {
    std::lock_guard<std::mutex> lock(mutex_);
    return node_;
  }
  std::shared_ptr<CameraProperties> Properties(bool cameraControl) {
    if (auto open = Node()) return std::make_shared<V4l2Properties>(std::move(open), cameraControl);
    return std::make_shared<RefusedProperties>();
  }

  const CameraDescription description_;
  const CameraBinder bind_;
  std::mutex mutex_;
  bool bound_ = false;               // guarded by mutex_
  std::shared_ptr<VideoNode> node_;  // guarded by mutex_; null until bound, or for a camera not opened
};

}  // namespace

// Sets `error` on both outcomes: 0 with a node, the errno value with null.
std::shared_ptr<VideoNode> OpenVideoNode(const std::string& devNode, int& error) {
  int fd = -1;
  do {
    // O_CLOEXEC keeps the camera from staying open in programs this process starts.
    fd = ::open(devNode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  error = 0;
  return std::make_shared<VideoNode>(fd);
}

// BindCamera calls this before IsCaptureNode, so a file that is another device's node is dropped
// without receiving an ioctl.
bool IsNodeNumbered(const VideoNode& node, std::uint64_t number) { return node.IsNodeNumbered(number); }

bool IsCaptureNode(VideoNode& node) {
  v4l2_capability capability{};
  if (node.Ioctl(VIDIOC_QUERYCAP, &capability) != 0) return false;
  // `capabilities` covers the whole device and `device_caps` just this node. A camera's metadata
  // node can show capture in the first but not in the second, so the first is used only when the
  // driver does not fill in the second.
  const std::uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps
                                                                                   : capability.capabilities;
  return (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
}

// Opens nothing: the binder is stored and first runs in Topology.
std::shared_ptr<VideoInput> MakeVideoInput(CameraDescription description, CameraBinder bind) {
  return std::make_shared<V4l2VideoInput>(std::move(description), std::move(bind));
}

}  // namespace bexlon::platform::camera::linuxcam
