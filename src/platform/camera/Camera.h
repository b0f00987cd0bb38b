// Cameras: DirectShow video-input devices and kernel-streaming extension-unit
// controls.
//
// Results are HRESULTs with their Windows meaning (hr::kElementNotFound for a
// property the camera lacks, hr::kSetNotFound for a property set a node does
// not serve, hr::kMoreData with the size for a size query). Property values
// are 32-bit towards the camera.
//
// A backend may serve cameras it must not open (another maker's camera
// whose product nobody manages, platform/camera/CameraProducts.h): their
// video inputs bind without opening the camera, and the interfaces they hand
// out refuse every call with hr::kAccessDenied.
//
// Threading: every object may be called from any thread; a camera serialises
// its own control transfers. After the camera is unplugged every call fails
// with hr::kFail.
//
// Lifetime: the objects are shared; a holder may keep them after an unplug.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Guid.h"
#include "platform/Types.h"

namespace bexlon::platform::camera {

// Camera setup classes.
// Cameras {CA3E7AB9-B4C3-4AE6-8251-579EF933890F}.
inline const Guid kCameraSetupClass{
    0xCA3E7AB9u, 0xB4C3u, 0x4AE6u, {0x82, 0x51, 0x57, 0x9E, 0xF9, 0x33, 0x89, 0x0F}};
// Imaging devices {6BDD1FC6-810F-11D0-BEC7-08002BE2092F}.
inline const Guid kImagingSetupClass{
    0x6BDD1FC6u, 0x810Fu, 0x11D0u, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
// Device-specific topology node type {941C7AC0-C559-11D0-8A2B-00A0C9255AC1}.
inline const Guid kNodeTypeDevSpecific{
    0x941C7AC0u, 0xC559u, 0x11D0u, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};

// KSPROPERTY_TYPE_ flags.
inline constexpr std::uint32_t kKsPropertyGet = 0x00000001u;
inline constexpr std::uint32_t kKsPropertySet = 0x00000002u;
inline constexpr std::uint32_t kKsPropertySetSupport = 0x00000100u;
inline constexpr std::uint32_t kKsPropertyTopology = 0x10000000u;

// Property numbers of the camera-control interface (CameraControl_).
namespace camera_control {
inline constexpr std::int32_t kPan = 0;
inline constexpr std::int32_t kTilt = 1;
inline constexpr std::int32_t kRoll = 2;
inline constexpr std::int32_t kZoom = 3;
inline constexpr std::int32_t kExposure = 4;
inline constexpr std::int32_t kFocus = 6;
}  // namespace camera_control

// Property numbers of the video-processing interface (VideoProcAmp_).
namespace video_proc_amp {
inline constexpr std::int32_t kBrightness = 0;
inline constexpr std::int32_t kContrast = 1;
inline constexpr std::int32_t kHue = 2;
inline constexpr std::int32_t kSaturation = 3;
inline constexpr std::int32_t kSharpness = 4;
inline constexpr std::int32_t kGamma = 5;
inline constexpr std::int32_t kColorEnable = 6;
inline constexpr std::int32_t kWhiteBalance = 7;
inline constexpr std::int32_t kBacklight = 8;
inline constexpr std::int32_t kGain = 9;
inline constexpr std::int32_t kPowerLine = 13;
}  // namespace video_proc_amp

struct PropertyRange {
  std::int32_t minimum = 0;
  std::int32_t maximum = 0;
  std::int32_t step = 0;
  std::int32_t defaultValue = 0;
  std::int32_t capsFlags = 0;
};

// IAMCameraControl and IAMVideoProcAmp have the same shape.
class CameraProperties {
 public:
  virtual ~CameraProperties() = default;
  virtual HResult GetRange(std::int32_t property, PropertyRange& out) = 0;
  virtual HResult Get(std::int32_t property, std::int32_t& value, std::int32_t& flags) = 0;
  virtual HResult Set(std::int32_t property, std::int32_t value, std::int32_t flags) = 0;
};

// KSP_NODE: 32 bytes.
struct KsNodeProperty {
  Guid set;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t nodeId = 0;
  std::uint32_t reserved = 0;
};

// IKsControl of one topology node.
class KsControl {
 public:
  virtual ~KsControl() = default;
  // KsProperty: moves `length` bytes to or from `data` (may be null with
  // length 0); `returned` receives the byte count the camera reports.
  virtual HResult Property(const KsNodeProperty& property, std::uint8_t* data, std::uint32_t length,
                           std::uint32_t& returned) = 0;
};

// One moniker of the video-input category.
class VideoInput {
 public:
  virtual ~VideoInput() = default;
  // A property-bag string ("DevicePath", "FriendlyName"; on Linux also
  // "Plug", the port and the kernel's device number of the plug the camera
  // was listed from, "1-2.3&7", which a camera plugged again does not keep).
  virtual HResult ReadBagString(const std::wstring& name, std::wstring& out) = 0;
  // Binds the filter and reads its topology node count. Call it before the
  // interfaces below: a backend may serve them only once the filter is
  // bound.
  virtual HResult Topology(std::uint32_t& nodeCount) = 0;
  virtual HResult NodeType(std::uint32_t node, Guid& type) = 0;
  virtual HResult CreateNodeControl(std::uint32_t node, std::shared_ptr<KsControl>& out) = 0;
  // Null when the filter does not offer the interface.
  virtual std::shared_ptr<CameraProperties> CameraControl() = 0;
  virtual std::shared_ptr<CameraProperties> VideoProcAmp() = 0;
};

class CameraBackend {
 public:
  virtual ~CameraBackend() = default;
  // The system device enumerator's video-input category.
  virtual HResult EnumerateVideoInputs(std::vector<std::shared_ptr<VideoInput>>& out) = 0;
};

}  // namespace bexlon::platform::camera
