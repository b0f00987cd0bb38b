// The notice a user gets when a device node of the machine cannot be opened
// for want of permission: one line on the platform's notice sink
// (platform/Notices.h) naming the node and what gives the user access to
// it, once per node until the node opens again. A node made anew (its
// device plugged in again, even under the same name) or whose permissions
// changed counts as another node: it is reported again when still denied.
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

}  // namespace bexlon::platform::linuxdev
