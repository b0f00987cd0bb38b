// One USB camera of a Linux machine as the camera family serves it: a
// video4linux capture node whose V4L2 controls answer the camera-control and
// video-processing interfaces, and whose UVC extension units (found in the
// USB device's descriptors) are the topology's device-specific nodes,
// reached through UVCIOC_CTRL_QUERY.
//
// The video input opens nothing until its filter is bound (Topology), and
// then only through its binder: the path, the name and the topology come
// from the description. A camera its binder does not open (one this process
// must not open) is bound without a node, and its interfaces, like those of
// a filter not bound yet, offer no property (a range query answers
// hr::kElementNotFound) and refuse every other call with hr::kAccessDenied.
//
// Answers keep the family's Windows meaning: a property V4L2 does not map
// or the camera does not offer is hr::kElementNotFound, a value outside the
// range or flags outside the capabilities hr::kInvalidArg, a node asked for
// another property set hr::kSetNotFound, a size query hr::kMoreData with
// the control's size; a camera that has gone (ENODEV and the like) answers
// hr::kFail.
//
// Threading: any thread; the node serialises its ioctls, and binding runs
// once at a time per video input. Lifetime: the objects share the open
// node, which closes with the last of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/camera/Camera.h"
#include "platform/camera/linux/UvcDescriptors.h"

namespace bexlon::platform::camera::linuxcam {

class VideoNode;

struct CameraDescription {
  // The video-input path the camera's setup-class element matches
  // ("\\?\usb#vid_xxxx&pid_xxxx#<instance>#{...}\global").
  std::wstring devicePath;
  std::wstring friendlyName;
  // The USB plug the camera was listed from, its bag string "Plug": the
  // kernel name of its port and the device number of that plug ("1-2.3&7").
  std::wstring plug;
  std::vector<ExtensionUnit> units;
};

// Opens `devNode` (read-write, non-blocking). Null with `error` set to the
// errno value when it cannot be opened.
std::shared_ptr<VideoNode> OpenVideoNode(const std::string& devNode, int& error);

// Whether the open node is the node of device number `number`, as sysfs
// gave it before the open (linuxdev::OpenedNodeIs); asks the node nothing.
bool IsNodeNumbered(const VideoNode& node, std::uint64_t number);

// True when the node is a video capture node (VIDIOC_QUERYCAP).
bool IsCaptureNode(VideoNode& node);

// What binding a camera's filter gave: hr::kOk with the camera's open
// node, hr::kOk without a node for a camera this process must not open, or
// the failure Topology returns (nothing is kept, and the next Topology binds
// anew).
struct CameraBinding {
  HResult result = hr::kFail;
  std::shared_ptr<VideoNode> node;
};
using CameraBinder = std::function<CameraBinding()>;

// The video input of one camera; `bind` runs at its first Topology (and at
// later ones until one binds).
std::shared_ptr<VideoInput> MakeVideoInput(CameraDescription description, CameraBinder bind);

}  // namespace bexlon::platform::camera::linuxcam
