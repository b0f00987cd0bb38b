// A USB camera on a umockdev testbed: its video4linux capture node answers
// the V4L2 calls a UVC camera's node answers (VIDIOC_QUERYCAP,
// VIDIOC_QUERYCTRL, VIDIOC_G_CTRL, VIDIOC_S_CTRL, VIDIOC_QUERYMENU) and
// UVCIOC_CTRL_QUERY on its extension units, in the kernel's units (pan and
// tilt in arc seconds, exposure in 100 microseconds), all through a
// simulated camera of the simulated bus (platform/camera/sim): its controls,
// ranges, flags and extension units.
//
// Like uvcvideo, the node offers an automatic mode for exposure (the menu's
// manual and aperture-priority items), focus, white balance and hue when the
// simulated control's capabilities include it, and answers a transfer whose
// size is not the control's with ENOBUFS.
//
// The handler counts the opens of its node and the ioctls on it, so that a
// test sees which cameras the backend touched. A metadata node (uvcvideo's
// second node of a camera) answers VIDIOC_QUERYCAP with metadata capture
// only, and nothing else.
//
// Threading: the handler runs on umockdev's worker thread; the simulated
// camera is thread-safe. Lifetime: the testbed holds the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "EmulatedUsb.h"
#include "platform/camera/sim/SimCamera.h"

namespace bexlon::testing::linuxbed {

namespace camsim = platform::camera::sim;

// How often a node was opened and asked (ioctls).
struct NodeUse {
  int opens = 0;
  int ioctls = 0;
};

inline bool operator==(const NodeUse& a, const NodeUse& b) {
  return a.opens == b.opens && a.ioctls == b.ioctls;
}

class CameraNodeHandler final : public NodeHandler {
 public:
  enum class Kind { Capture, Metadata };

  // `units`: the extension units' numbers, by the index of the simulated
  // camera's topology node that serves them.
  CameraNodeHandler(std::shared_ptr<camsim::Camera> camera, std::string card,
                    std::map<std::uint8_t, std::uint32_t> units, Kind kind = Kind::Capture);
  void Handle(const CallPtr& call) override;
  void Opened(const void* key) override;
  // After an unplug every call fails with ENODEV.
  void Disconnect();
  // The opens umockdev has told so far (see SettledUse) and the ioctls.
  NodeUse Use() const;

 private:
  int QueryControl(std::uint8_t* argument);
  int GetControl(std::uint8_t* argument);
  int SetControl(std::uint8_t* argument);
  int QueryMenu(std::uint8_t* argument);
  int UnitQuery(NodeCall& call);

  const std::shared_ptr<camsim::Camera> camera_;
  const std::string card_;
  const std::map<std::uint8_t, std::uint32_t> units_;
  const Kind kind_;
  // Written by the test thread, read on umockdev's worker thread.
  std::atomic<bool> connected_{true};
  // Counted on umockdev's worker thread, read by the test's.
  std::atomic<int> opens_{0};
  std::atomic<int> ioctls_{0};
};

// What udev and the driver give a camera's video4linux nodes.
struct CameraNodeOptions {
  // udev has handled the nodes: each carries ID_V4L_CAPABILITIES
  // (":capture:" on the capture node, ":" on a metadata node). False: no
  // udev data, as without a udev database (containers) or for a node udev
  // has not handled yet.
  bool udevData = false;
  // A metadata node ("/dev/video1") under the same interface, before the
  // capture node in the sysfs `index` order; empty for none.
  std::string metadataNode;
  // The node's interface has its class attribute (bInterfaceClass). False:
  // sysfs gives none to read.
  bool interfaceClass = true;
};

struct PluggedCamera {
  std::shared_ptr<EmulatedDevice> usb;
  std::shared_ptr<CameraNodeHandler> node;
  std::string videoNode;
  std::string videoPath;
  // The metadata node's handler and name, when it has one.
  std::shared_ptr<CameraNodeHandler> metadata;
  std::string metadataNode;
};

// The maker's USB vendor id and the VYC70's product id.
inline constexpr std::uint16_t kMakerVendorId = 0x5C93;
inline constexpr std::uint16_t kVyc70ProductId = 0x0011;

// The USB side of a camera at `sysName`; PlugCamera adds its interfaces.
UsbDeviceSpec CameraUsbSpec(const std::string& sysName, std::uint16_t vendorId, std::uint16_t productId,
                            const std::string& serial, const std::string& product);

// A UVC camera with its VideoControl interface 0 (the video node
// `videoNode`, e.g. "/dev/video0") and a VideoStreaming interface 1; its
// descriptors name an extension unit for every device-specific node of the
// simulated camera that serves a property set, numbered by `unitIds` (node
// index -> unit id), and so does the node.
PluggedCamera PlugCamera(Bench& bench, UsbDeviceSpec spec, std::shared_ptr<camsim::Camera> camera,
                         const std::map<std::uint32_t, std::uint8_t>& unitIds, const std::string& videoNode,
                         const std::string& videoName, const CameraNodeOptions& options = {});

// The use of node `devNode` (answered by `handler`) so far, once umockdev
// has told every open made before this call: it opens the node itself, asks
// VIDIOC_QUERYCAP (which umockdev answers only after the opens before it)
// and closes it, and leaves that out of the counts.
NodeUse SettledUse(const std::string& devNode, CameraNodeHandler& handler);

}  // namespace bexlon::testing::linuxbed
