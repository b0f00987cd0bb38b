// The notices a user gets about a device node of the machine that the kit
// leaves out: one line on the platform's notice sink (platform/Notices.h)
// naming the node and why.
// - Denied: the node cannot be opened for want of permission; the line names
//   what gives the user access to it. Said once per node until the node
//   opens again.
// - Left out for any other reason (ids that do not read, a node that does
//   not answer as its kind of node does, descriptors the kit cannot read, a
//   node libusb will not take): said once per node.
// A node made anew (its device plugged in again, even under the same name)
// or whose permissions changed counts as another node: it is reported again.
//
// Threading: any thread. Lifetime: the set of reported nodes lives for the
// process and holds at most a few hundred names.
#pragma once

#include <cstdint>
#include <string>

namespace bexlon::platform::linuxdev {

// The maker's USB vendor id, whose nodes the udev rules file opens to the
// user at the machine.
inline constexpr std::uint16_t kMakerVendorId = 0x5C93;
// The udev rules file (packaging/udev/ in the source tree).
inline constexpr const char* kRulesFileName = "70-bexlon.rules";

// What lets the user open a denied node.
enum class NodeRemedy {
  // The maker's nodes: the udev rules file.
  RulesFile,
  // Another maker's camera: access to the machine's cameras, which the
  // system's own rules give the user logged in at the machine.
  CameraAccess,
};

// Reports, once, that `node` ("/dev/hidraw3") may not be opened by this
// user.
void NoticeNodeDenied(const std::string& node, NodeRemedy remedy);
// `node` was opened: a later denial is reported again.
void ForgetNodeDenied(const std::string& node);

// Reports, once, that `node` (a device node, or the sysfs path of a device
// without one) is left out for `reason` ("its report descriptor cannot be
// read ..."), a reason other than permissions.
void NoticeNodeLeftOut(const std::string& node, const std::string& reason);

}  // namespace bexlon::platform::linuxdev
