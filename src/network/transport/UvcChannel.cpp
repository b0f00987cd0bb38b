/*
 * Finds cameras and gives access to their standard controls and their extension units. Enumeration
 * goes from a setup-class element to its instance id, from there to a device path, and by that
 * path to the video input whose interfaces are bound into a UvcChannel. The camera control and
 * video processing methods pass their own interface to the same helpers, which treat a missing
 * interface as failure. Extension units need one more step: IdentifyExtensionUnits matches nodes
 * to known property sets, and transfers and size queries then look their node up by unit number.
 * nodesMutex_ guards the node list in both steps.
 */
#include "network/transport/UvcChannel.h"

#include <algorithm>
#include <cwctype>
#include <limits>

#include "Utilities/StringConversion.h"
#include "platform/usb/UsbPlatform.h"

namespace bexlon::network::transport {

namespace camera = platform::camera;
namespace usb = platform::usb;
namespace hr = platform::hr;
using platform::Guid;
using platform::HResult;

namespace {

// Bytes of the instance-id property buffer.
constexpr std::size_t kInstanceIdBufferBytes = 4096;
constexpr std::size_t kContainerIdBufferBytes = 120;
// Bound on the elements of one setup-class set.
constexpr std::uint32_t kMaxElements = 4096;
// Bound on the topology nodes of one camera.
constexpr std::uint32_t kMaxNodes = 256;

// The channel methods take 64-bit values but the property interface takes 32-bit ones. Without
// this check a cast could turn 4294967297 into 1 and set a value nobody asked for.
bool Fits32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

// Any output pointer may be null and is then skipped. A nonzero `reserved` is refused before the
// device is asked, and on failure no output is written.
bool Range(camera::CameraProperties* properties, std::int32_t property, std::int64_t* minimum,
           std::int64_t* maximum, std::int64_t* step, std::int64_t* defaultValue, std::int64_t reserved) {
  if (reserved != 0 || properties == nullptr) return false;
  camera::PropertyRange range;
  if (properties->GetRange(property, range) != hr::kOk) return false;
  if (minimum) *minimum = range.minimum;
  if (maximum) *maximum = range.maximum;
  if (step) *step = range.step;
  if (defaultValue) *defaultValue = range.defaultValue;
  return true;
}

// The range query comes first as a test for the property: if it fails, `*value` becomes 0. If the
// later Get fails, `*value` keeps what the caller had in it. `flags` is optional and is written on
// success alone.
bool Read(camera::CameraProperties* properties, std::int32_t property, std::int64_t* value,
          std::int64_t* flags) {
  if (properties == nullptr || value == nullptr) return false;
  camera::PropertyRange range;
  if (properties->GetRange(property, range) != hr::kOk) {
    *value = 0;
    return false;
  }
  std::int32_t current = 0;
  std::int32_t currentFlags = 0;
  if (properties->Get(property, current, currentFlags) != hr::kOk) return false;
  *value = current;
  if (flags) *flags = currentFlags;
  return true;
}

// Just kElementNotFound counts as absent. Another error from GetRange still gives true, so true
// does not promise that a following read will work.
bool Has(camera::CameraProperties* properties, std::int32_t property) {
  if (properties == nullptr) return false;
  camera::PropertyRange range;
  return properties->GetRange(property, range) != hr::kElementNotFound;
}

bool Write(camera::CameraProperties* properties, std::int32_t property, std::int64_t value,
           std::int64_t flags) {
  if (properties == nullptr || !Fits32(value) || !Fits32(flags)) return false;
  // Zero flags mean "keep the present mode": the current flags are read and sent back with the new
  // value. If they cannot be read, nothing is set.
  if (flags == 0) {
    std::int32_t current = 0;
    std::int32_t currentFlags = 0;
    if (properties->Get(property, current, currentFlags) != hr::kOk) return false;
    flags = currentFlags;
  }
  return properties->Set(property, static_cast<std::int32_t>(value), static_cast<std::int32_t>(flags)) ==
         hr::kOk;
}

// The counterpart of Write: the current value is read and sent back with the new flags. Here zero
// flags are passed on as they are, not replaced by the current ones.
bool WriteFlags(camera::CameraProperties* properties, std::int32_t property, std::int64_t flags) {
  if (properties == nullptr || !Fits32(flags)) return false;
  std::int32_t current = 0;
  std::int32_t currentFlags = 0;
  if (properties->Get(property, current, currentFlags) != hr::kOk) return false;
  return properties->Set(property, current, static_cast<std::int32_t>(flags)) == hr::kOk;
}

std::wstring CutBeforeClass(const std::wstring& path) {
  const auto at = path.find(L"#{");
  return at == std::wstring::npos ? path : path.substr(0, at);
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<std::wint_t>(a[i])) != std::towlower(static_cast<std::wint_t>(b[i])))
      return false;
  }
  return true;
}

// The hexadecimal number in the at most four characters after the first
// `marker`; 0 when the marker is missing or no hex digit follows.
std::int32_t HexAfter(const std::wstring& text, const std::wstring& marker) {
  // The search is case-sensitive, so "VID_" does not match "vid_".
  const auto at = text.find(marker);
  if (at == std::wstring::npos) return 0;
  std::int32_t value = 0;
  for (std::size_t i = at + marker.size(); i < text.size() && i < at + marker.size() + 4; ++i) {
    const wchar_t c = text[i];
    int digit = -1;
    if (c >= L'0' && c <= L'9') digit = c - L'0';
    if (c >= L'a' && c <= L'f') digit = c - L'a' + 10;
    if (c >= L'A' && c <= L'F') digit = c - L'A' + 10;
    if (digit < 0) break;
    // Each digit shifts the earlier ones up by four bits: "1A2B" gives 1, 26, 418 and then 6699
    // (0x1A2B). With four digits at most the result stays within 0xFFFF.
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

UvcChannel::UvcChannel(VideoInputDevice device, std::uint32_t vendorId, std::uint32_t productId)
    : device_(std::move(device)), vendorId_(vendorId), productId_(productId) {
  name_ = device_.friendlyName;
  type_ = static_cast<std::int32_t>(ChannelType::Uvc);
  plug_ = device_.plug;
}

UvcChannel::~UvcChannel() {
  // Release order: camera control, video processing, then the nodes.
  device_.cameraControl.reset();
  device_.videoProcAmp.reset();
  device_.nodes.clear();
}

bool UvcChannel::GetCameraControlRange(std::int32_t property, std::int64_t* minimum, std::int64_t* maximum,
                                       std::int64_t* step, std::int64_t* defaultValue,
                                       std::int64_t reserved) {
  return Range(device_.cameraControl.get(), property, minimum, maximum, step, defaultValue, reserved);
}
bool UvcChannel::GetVideoProcAmpRange(std::int32_t property, std::int64_t* minimum, std::int64_t* maximum,
                                      std::int64_t* step, std::int64_t* defaultValue, std::int64_t reserved) {
  return Range(device_.videoProcAmp.get(), property, minimum, maximum, step, defaultValue, reserved);
}
bool UvcChannel::GetCameraControl(std::int32_t property, std::int64_t* value, std::int64_t* flags) {
  return Read(device_.cameraControl.get(), property, value, flags);
}
bool UvcChannel::GetVideoProcAmp(std::int32_t property, std::int64_t* value, std::int64_t* flags) {
  return Read(device_.videoProcAmp.get(), property, value, flags);
}
bool UvcChannel::HasCameraControl(std::int32_t property) {
  return Has(device_.cameraControl.get(), property);
}
bool UvcChannel::HasVideoProcAmp(std::int32_t property) { return Has(device_.videoProcAmp.get(), property); }
bool UvcChannel::SetCameraControl(std::int32_t property, std::int64_t value, std::int64_t flags) {
  return Write(device_.cameraControl.get(), property, value, flags);
}
bool UvcChannel::SetVideoProcAmp(std::int32_t property, std::int64_t value, std::int64_t flags) {
  return Write(device_.videoProcAmp.get(), property, value, flags);
}
bool UvcChannel::SetCameraControlFlags(std::int32_t property, std::int64_t flags) {
  return WriteFlags(device_.cameraControl.get(), property, flags);
}
bool UvcChannel::SetVideoProcAmpFlags(std::int32_t property, std::int64_t flags) {
  return WriteFlags(device_.videoProcAmp.get(), property, flags);
}

// The default is read from the device's range on each call, so nothing has to be remembered from
// before the first change. The flags sent with it are the range's capsFlags.
bool UvcChannel::ResetCameraControl(std::int32_t property) {
  camera::CameraProperties* properties = device_.cameraControl.get();
  if (properties == nullptr) return false;
  camera::PropertyRange range;
  if (properties->GetRange(property, range) != hr::kOk) return false;
  return properties->Set(property, range.defaultValue, range.capsFlags) == hr::kOk;
}

// Probes each node with the known property sets in the order given; the first one the node accepts
// supplies its unit number, so the order of `known` matters when a node accepts several. Results
// of an earlier call are wiped first, and a node without a match ends with unit 0 and an empty
// set. The lock is held throughout, including the driver calls, so lookups wait until it finishes.
void UvcChannel::IdentifyExtensionUnits(const std::vector<ExtensionUnitIdentity>& known) {
  std::lock_guard<std::mutex> lock(nodesMutex_);
  for (auto& node : device_.nodes) {
    node.unit = 0;
    node.property.set = Guid{};
    if (!node.control) continue;
    for (const ExtensionUnitIdentity& candidate : known) {
      node.property.set = candidate.propertySet;
      node.property.id = 0;
      // A set-support request asks whether the node implements the set as a whole, which is why
      // the property id is 0 and no buffer is passed. The topology flag addresses the node named
      // in the property, not the whole filter.
      node.property.flags = camera::kKsPropertyTopology | camera::kKsPropertySetSupport;
      std::uint32_t returned = 0;
      if (node.control->Property(node.property, nullptr, 0, returned) == hr::kOk) {
        node.unit = candidate.unit;
        break;
      }
      node.property.set = Guid{};
    }
  }
}

bool UvcChannel::FindNode(const ExtensionUnitRequest& request, camera::KsNodeProperty& property,
                          std::shared_ptr<camera::KsControl>& control) {
  // The unit number sits above the low byte of the index: 0x0300 asks for unit 3.
  const std::int32_t unit = request.index >> 8;
  std::lock_guard<std::mutex> lock(nodesMutex_);
  for (const auto& node : device_.nodes) {
    if (node.unit == unit) {
      // Property and control are copied out under the lock. The caller can then run its driver
      // call without holding it, and the shared pointer keeps the control alive meanwhile.
      property = node.property;
      control = node.control;
      return control != nullptr;
    }
  }
  return false;
}

bool UvcChannel::TransferExtensionUnit(const ExtensionUnitRequest& request) {
  camera::KsNodeProperty property;
  std::shared_ptr<camera::KsControl> control;
  if (!FindNode(request, property, control)) return false;
  // The control selector sits above the low byte of the value: 0x0200 selects 2. `property` is a
  // local copy, so the stored node keeps its own id and flags.
  property.id = static_cast<std::uint32_t>(request.value >> 8);
  // Any request type other than kRequestTypeSet is sent as a get.
  property.flags = camera::kKsPropertyTopology |
                   (request.requestType == kRequestTypeSet ? camera::kKsPropertySet : camera::kKsPropertyGet);
  std::uint32_t returned = 0;
  return platform::Succeeded(control->Property(property, request.data, request.length, returned));
}

int UvcChannel::GetExtensionUnitControlSize(const ExtensionUnitRequest& request) {
  camera::KsNodeProperty property;
  std::shared_ptr<camera::KsControl> control;
  if (!FindNode(request, property, control)) return 0;
  property.id = static_cast<std::uint32_t>(request.value >> 8);
  property.flags = camera::kKsPropertyTopology | camera::kKsPropertyGet;
  std::uint32_t returned = 0;
  // Asking with no buffer makes the driver report the size it needs. Such a call may well return
  // an error code, so the result is not looked at; `returned` starts at 0 and stays so if the
  // driver reports nothing.
  control->Property(property, nullptr, 0, returned);
  // A size that does not fit an int is reported as 0, the same answer as for an unknown unit.
  return returned > static_cast<std::uint32_t>(std::numeric_limits<int>::max()) ? 0
                                                                                : static_cast<int>(returned);
}

std::vector<std::shared_ptr<Channel>> GetUvcChannelList(const Guid& containerId) {
  std::vector<std::shared_ptr<Channel>> list;
  // Cameras may be installed under either setup class, so both are searched; those of the camera
  // class come first in the list.
  EnumerateUvcChannels(list, camera::kCameraSetupClass, containerId);
  EnumerateUvcChannels(list, camera::kImagingSetupClass, containerId);
  return list;
}

std::vector<device::ComponentInfo> GetUvcDeviceList() {
  // A zero container id switches the filter off, so every container is listed. The channels exist
  // just to read names and ids and are released on return.
  std::vector<std::shared_ptr<Channel>> channels = GetUvcChannelList(Guid{});
  std::vector<device::ComponentInfo> cameras;
  for (const auto& channel : channels) {
    const auto* uvc = dynamic_cast<const UvcChannel*>(channel.get());
    if (uvc)
      cameras.push_back(device::ComponentInfo{uvc->VendorId(), uvc->ProductId(), uvc->device_.friendlyName});
  }
  return cameras;
}

// Appends to `list` and leaves earlier entries alone, which lets GetUvcChannelList call it once
// per setup class. If the set cannot be opened the list stays as it was.
void EnumerateUvcChannels(std::vector<std::shared_ptr<Channel>>& list, const Guid& setupClass,
                          const Guid& containerId) {
  platform::Win32Error error = platform::err::kOk;
  auto set = usb::Usb().Devices().OpenPresentOfSetupClass(setupClass, error);
  if (!set) return;
  const bool filtered = containerId != Guid{};
  for (std::uint32_t index = 0; index < kMaxElements; ++index) {
    error = set->DeviceAt(index);
    if (error == platform::err::kNoMoreItems) break;
    // One unreadable element does not end the walk; kMaxElements does if kNoMoreItems never comes.
    if (error != platform::err::kOk) continue;
    if (filtered) {
      std::vector<std::uint8_t> raw;
      // With a filter set, an element must prove that it belongs: a container id that is missing
      // or too short excludes it.
      if (set->ReadProperty(index, usb::DeviceProperty::ContainerId, kContainerIdBufferBytes, raw) !=
              platform::err::kOk ||
          raw.size() < platform::kGuidWireSize) {
        continue;
      }
      if (platform::FromWireBytes(raw.data()) != containerId) continue;
    }
    const UvcDeviceProperties properties = ReadUvcDeviceProperties(*set, index);
    std::vector<VideoInputDevice> devices;
    EnumerateVideoInputDevices(properties.devicePath, devices);
    for (auto& device : devices) {
      list.push_back(std::make_shared<UvcChannel>(std::move(device),
                                                  static_cast<std::uint32_t>(properties.vendorId),
                                                  static_cast<std::uint32_t>(properties.productId)));
    }
  }
}

// Derives the path and ids from the instance id alone. "USB\VID_1234&PID_5678\7&1A" gives the path
// "\\?\USB#VID_1234&PID_5678#7&1A", vendor 0x1234 and product 0x5678.
UvcDeviceProperties ReadUvcDeviceProperties(usb::DeviceInterfaceSet& set, std::uint32_t element) {
  UvcDeviceProperties properties;
  std::vector<std::uint8_t> raw;
  std::wstring instanceId;
  if (set.ReadProperty(element, usb::DeviceProperty::InstanceId, kInstanceIdBufferBytes, raw) ==
      platform::err::kOk) {
    instanceId = utilities::Utf16LeToWide(raw);
  }
  if (instanceId.empty()) return properties;  // matches no video-input device
  std::wstring path = instanceId;
  // Device interface paths have "#" where instance ids have a backslash.
  for (auto& c : path) {
    if (c == L'\\') c = L'#';
  }
  // The prefix is added after the replacement, because its own backslashes must remain.
  properties.devicePath = CutBeforeClass(L"\\\\?\\" + path);
  properties.vendorId = HexAfter(properties.devicePath, L"VID_");
  properties.productId = HexAfter(properties.devicePath, L"PID_");
  return properties;
}

// Gathers the matching inputs into one entry, so a call adds at most one device to `out`. Where
// several inputs match, their nodes add up, while the name, plug and control interfaces come from
// the last input that supplied them.
int EnumerateVideoInputDevices(const std::wstring& devicePath, std::vector<VideoInputDevice>& out) {
  std::vector<std::shared_ptr<camera::VideoInput>> inputs;
  if (!devicePath.empty() && platform::Succeeded(usb::Usb().Cameras().EnumerateVideoInputs(inputs))) {
    VideoInputDevice found;
    for (const auto& input : inputs) {
      std::wstring path;
      std::uint32_t nodeCount = 0;
      if (input->ReadBagString(L"DevicePath", path) != hr::kOk) continue;
      // Only the camera asked for is bound: binding may open it.
      if (!EqualNoCase(CutBeforeClass(path), devicePath)) continue;
      if (input->Topology(nodeCount) != hr::kOk) continue;
      // Caps the node loop below, whatever count the driver reports.
      nodeCount = std::min(nodeCount, kMaxNodes);
      std::wstring friendlyName;
      if (input->ReadBagString(L"FriendlyName", friendlyName) == hr::kOk) found.friendlyName = friendlyName;
      std::wstring plug;
      // The plug string is the full path, followed by "&" and the Plug value where the input has
      // one.
      found.plug = input->ReadBagString(L"Plug", plug) == hr::kOk ? path + L"&" + plug : path;
      if (auto control = input->CameraControl()) found.cameraControl = std::move(control);
      if (auto procAmp = input->VideoProcAmp()) found.videoProcAmp = std::move(procAmp);
      for (std::uint32_t node = 0; node < nodeCount; ++node) {
        Guid type;
        // Extension units appear in the topology as device-specific nodes; other node types are
        // passed over.
        if (input->NodeType(node, type) != hr::kOk || type != camera::kNodeTypeDevSpecific) continue;
        std::shared_ptr<camera::KsControl> control;
        if (input->CreateNodeControl(node, control) != hr::kOk || !control) continue;
        ExtensionUnitNode entry;
        // Just the node id and control are filled in here; IdentifyExtensionUnits supplies the
        // property set and unit later.
        entry.property.nodeId = node;
        entry.control = std::move(control);
        found.nodes.push_back(std::move(entry));
      }
    }
    // A camera without a usable extension node is not listed, even if its standard controls were
    // bound.
    if (!found.nodes.empty()) out.push_back(std::move(found));
  }
  // The result looks at `out` as a whole, so entries the caller already had in it also give 0.
  return out.empty() ? -1 : 0;
}

}  // namespace bexlon::network::transport
