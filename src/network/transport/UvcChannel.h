// The transport channel of a USB video camera.
//
// It moves no frames: it holds the camera's camera-control and
// video-processing interfaces and the control interfaces of its extension
// units, and offers property reads, writes and range queries on the first two
// and raw control transfers on the third. The UVC channel facade is its only
// user. Values are 64-bit here and 32-bit towards the camera; a value that
// does not fit in 32 bits is refused without asking the camera.
//
// Threading: the property operations may be called from any thread (the
// camera serialises them). The extension-unit nodes' unit numbers and
// property sets are written by IdentifyExtensionUnits, which every facade
// built over the channel runs; that identification and the transfers' node
// lookup take `nodesMutex_`, and a transfer's camera call runs outside it.
//
// Lifetime: built by the list functions and shared by the connection and its
// facades; owns one reference of each camera interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/transport/Channel.h"
#include "platform/Guid.h"
#include "platform/camera/Camera.h"
#include "platform/usb/DeviceEnumeration.h"
#include "records/device/ComponentInfo.h"

namespace bexlon::network::transport {

struct ExtensionUnitNode {
  // The unit number requests address; 0 until IdentifyExtensionUnits gives
  // the node one.
  std::int32_t unit = 0;
  platform::camera::KsNodeProperty property;
  std::shared_ptr<platform::camera::KsControl> control;
};

struct VideoInputDevice {
  std::wstring friendlyName;
  // The video input's path, and behind it the plug where the camera family
  // names one ("...\global&1-2.3&7"): the channel's plug_.
  std::wstring plug;
  std::shared_ptr<platform::camera::CameraProperties> cameraControl;  // may be null
  std::shared_ptr<platform::camera::CameraProperties> videoProcAmp;   // may be null
  std::vector<ExtensionUnitNode> nodes;                               // topology order
};

// Laid out like a USB setup packet followed by the data pointer.
struct ExtensionUnitRequest {
  std::uint8_t requestType = 0;  // 0x21 SET, 0xA1 GET
  std::uint8_t request = 0;      // 0x01 SET_CUR, 0x81 GET_CUR
  std::uint16_t value = 0;       // selector << 8
  std::uint16_t index = 0;       // unit << 8
  std::uint16_t length = 0;
  std::uint8_t* data = nullptr;
};

inline constexpr std::uint8_t kRequestTypeSet = 0x21;
inline constexpr std::uint8_t kRequestTypeGet = 0xA1;
inline constexpr std::uint8_t kRequestSetCur = 0x01;
inline constexpr std::uint8_t kRequestGetCur = 0x81;

// An extension unit known by the property set of its controls.
struct ExtensionUnitIdentity {
  std::int32_t unit = 0;
  platform::Guid propertySet;
};

struct UvcDeviceProperties {
  std::wstring devicePath;
  std::int32_t vendorId = 0;
  std::int32_t productId = 0;
};

class UvcChannel : public Channel {
 public:
  UvcChannel(VideoInputDevice device, std::uint32_t vendorId, std::uint32_t productId);
  ~UvcChannel() override;

  std::size_t GetMaxWriteSize() const override { return 64; }
  std::size_t GetMaxReadSize() const override { return 64; }

  bool GetCameraControlRange(std::int32_t property, std::int64_t* minimum, std::int64_t* maximum,
                             std::int64_t* step, std::int64_t* defaultValue, std::int64_t reserved);
  bool GetVideoProcAmpRange(std::int32_t property, std::int64_t* minimum, std::int64_t* maximum,
                            std::int64_t* step, std::int64_t* defaultValue, std::int64_t reserved);
  bool GetCameraControl(std::int32_t property, std::int64_t* value, std::int64_t* flags);
  bool GetVideoProcAmp(std::int32_t property, std::int64_t* value, std::int64_t* flags);
  bool HasCameraControl(std::int32_t property);
  bool HasVideoProcAmp(std::int32_t property);
  // Flags 0 keeps the camera's current flags.
  bool SetCameraControl(std::int32_t property, std::int64_t value, std::int64_t flags);
  bool SetVideoProcAmp(std::int32_t property, std::int64_t value, std::int64_t flags);
  bool SetCameraControlFlags(std::int32_t property, std::int64_t flags);
  bool SetVideoProcAmpFlags(std::int32_t property, std::int64_t flags);
  bool ResetCameraControl(std::int32_t property);

  // Gives every extension-unit node its unit number: the first of `known`
  // (tried in order) whose property set the node's control answers a
  // set-support query for; a node that answers none keeps unit 0 and a zero
  // property set, so no request reaches it. Every facade over the channel
  // runs it and reaches the same result.
  void IdentifyExtensionUnits(const std::vector<ExtensionUnitIdentity>& known);

  // Moves the request's bytes through the node whose unit is the high byte
  // of `index`; false when no node has that unit or the camera fails.
  bool TransferExtensionUnit(const ExtensionUnitRequest& request);
  // The byte size the camera reports for the request's control (0 when no
  // node has the unit).
  int GetExtensionUnitControlSize(const ExtensionUnitRequest& request);

  std::uint32_t VendorId() const { return vendorId_; }
  std::uint32_t ProductId() const { return productId_; }

  // The nodes' unit numbers and property descriptions change only inside
  // IdentifyExtensionUnits.
  VideoInputDevice device_;

 private:
  // A copy of the property description and the control of the node whose unit
  // is the high byte of the request's index; false when no node has it.
  bool FindNode(const ExtensionUnitRequest& request, platform::camera::KsNodeProperty& property,
                std::shared_ptr<platform::camera::KsControl>& control);

  // Guards `device_.nodes` (unit numbers and property descriptions).
  std::mutex nodesMutex_;
  const std::uint32_t vendorId_;
  const std::uint32_t productId_;
};

// The UVC channels of the USB connection with `containerId`: the camera
// setup class, then the imaging setup class.
std::vector<std::shared_ptr<Channel>> GetUvcChannelList(const platform::Guid& containerId);
// {vendor id, product id, friendly name} of every UVC channel present.
std::vector<device::ComponentInfo> GetUvcDeviceList();
// Appends the channels of one setup class (a zero container: every camera).
void EnumerateUvcChannels(std::vector<std::shared_ptr<Channel>>& list, const platform::Guid& setupClass,
                          const platform::Guid& containerId);
UvcDeviceProperties ReadUvcDeviceProperties(platform::usb::DeviceInterfaceSet& set, std::uint32_t element);
// 0 when `out` holds at least one entry, -1 otherwise.
int EnumerateVideoInputDevices(const std::wstring& devicePath, std::vector<VideoInputDevice>& out);

}  // namespace bexlon::network::transport
