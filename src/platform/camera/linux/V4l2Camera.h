// One USB camera of a Linux machine as the camera family serves it: an open
// video4linux capture node whose V4L2 controls answer the camera-control and
// video-processing interfaces, and whose UVC extension units (found in the
// USB device's descriptors) are the topology's device-specific nodes,
// reached through UVCIOC_CTRL_QUERY.
//
// Answers keep the family's Windows meaning: a property V4L2 does not map
// or the camera does not offer is hr::kElementNotFound, a value outside the
// range or flags outside the capabilities hr::kInvalidArg, a node asked for
// another property set hr::kSetNotFound, a size query hr::kMoreData with
// the control's size; a camera that has gone (ENODEV and the like) answers
// hr::kFail.
//
// Threading: any thread; the node serialises its ioctls. Lifetime: the
// objects share the open node, which closes with the last of them.
#pragma once

#include <cstdint>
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
  std::vector<ExtensionUnit> units;
};

// Opens `devNode` (read-write, non-blocking). Null with `error` set to the
// errno value when it cannot be opened.
std::shared_ptr<VideoNode> OpenVideoNode(const std::string& devNode, int& error);

// True when the node is a video capture node (VIDIOC_QUERYCAP).
bool IsCaptureNode(VideoNode& node);

// The video input of one camera over its open node.
std::shared_ptr<VideoInput> MakeVideoInput(std::shared_ptr<VideoNode> node, CameraDescription description);

}  // namespace bexlon::platform::camera::linuxcam
