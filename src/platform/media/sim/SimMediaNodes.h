// Simulated media device nodes: the device tree's nodes of the media class
// (present or not), each with an instance identifier, a friendly name and a
// description, removed through the class installer and brought back by a
// re-enumeration.
//
// Tests add the nodes. A node may belong to a simulated USB device by its
// container identifier: when such a node was removed and the tree is
// re-enumerated while the device is present, the node is installed afresh
// and the device's missing render endpoint comes back (AudioSystem::Repair),
// the repair a Windows machine makes.
//
// Faults: removals refused for want of administrator rights (SetAdmin), a
// node whose removal fails with a given error, a node whose removal asks for
// a restart (it stays until then), a node whose instance identifier cannot
// be read, and class sets that cannot be made.
//
// Threading: every member may be called from any thread; one mutex guards
// the nodes and the settings. Lifetime: the instance lives for the whole
// process; sets hold node snapshots and may outlive a removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/NoDestructor.h"
#include "platform/media/MediaNodes.h"

namespace bexlon::platform::media::sim {

struct NodeSpec {
  std::string instanceId;
  std::string friendlyName;
  std::string description;
  bool present = true;
  // The simulated USB device the node belongs to; nil for none.
  Guid container;
  // The class installer refuses this node's removal with the error.
  std::optional<Win32Error> removeError;
  // The removal succeeds but asks for a restart; the node stays until then.
  bool needsRestart = false;
  // The node's instance identifier cannot be read.
  bool instanceIdUnreadable = false;
};

class MediaSystem final : public MediaNodeBackend {
 public:
  static MediaSystem& Instance();

  std::unique_ptr<DeviceInfoSet> GetClassDevices(const Guid& setupClass, Win32Error& error) override;
  std::unique_ptr<DeviceInfoSet> CreateDeviceInfoList(const Guid& setupClass, Win32Error& error) override;
  Dword LocateRootDevNode(DevInst& root) override;
  Dword ReenumerateDevNode(DevInst node) override;

  // Adds a node of the media class at the end of the tree's order.
  void AddNode(NodeSpec node);
  // The nodes in the tree now, in order.
  std::vector<NodeSpec> Nodes() const;
  // Removal attempts through the class installer, in order (instance
  // identifiers), refused ones included.
  std::vector<std::string> RemovalAttempts() const;
  // Re-enumerations of the tree from its root.
  std::size_t Reenumerations() const;
  // Without administrator rights every removal is refused (kAccessDenied).
  void SetAdmin(bool admin);
  // The class list, or the empty removal set, cannot be made.
  void SetClassListFails(bool fails);
  void SetCreateListFails(bool fails);
  // Forgets every node, attempt and setting.
  void ResetForTest();

 private:
  class Set;
  static constexpr DevInst kRootNode = 1;

  friend class NoDestructor<MediaSystem>;
  MediaSystem() = default;
  Win32Error Remove(const std::string& instanceId, bool& needsRestart);

  mutable std::mutex mutex_;
  std::vector<NodeSpec> nodes_;
  std::vector<NodeSpec> removed_;
  std::vector<std::string> attempts_;
  std::size_t reenumerations_ = 0;
  bool admin_ = true;
  bool classListFails_ = false;
  bool createListFails_ = false;
};

}  // namespace bexlon::platform::media::sim
