/*
 * Keeps an in-memory tree of media nodes and hands out sets that work on copies of them. A removal
 * goes from a set's element through Remove, which looks the node up by instance identifier and
 * moves it from nodes_ to removed_. Re-enumerating from the root moves it back once its USB device
 * is on the simulated bus, then has the audio system repair that device. The node lists, counters
 * and fault settings are shared by all sets and guarded by mutex_; a set's own elements have no
 * lock.
 */
#include "platform/media/sim/SimMediaNodes.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/NoDestructor.h"
#include "platform/audio/sim/SimAudio.h"
#include "platform/usb/sim/SimulatedBus.h"

namespace bexlon::platform::media::sim {

// Elements are only ever appended, so an index stays valid for the set's life, even after its node
// has been removed from the tree. Removing the same index again then looks the identifier up
// afresh and normally gets kNoSuchDevInst.
class MediaSystem::Set final : public DeviceInfoSet {
 public:
  struct Element {
    NodeSpec node;
    Dword installFlags = 0;
  };

  Set(MediaSystem& system, std::vector<NodeSpec> nodes) : system_(system) {
    for (auto& node : nodes) elements_.push_back({std::move(node), 0});
  }

  bool HasElement(Dword index) override { return index < elements_.size(); }

  Win32Error GetRegistryProperty(Dword index, Dword property, Dword& type, std::uint8_t* buffer, Dword size,
                                 Dword& required) override {
    if (!HasElement(index)) return kNoSuchDevInst;
    const NodeSpec& node = elements_[index].node;
    return NodeTextProperty(node.friendlyName, node.description, property, type, buffer, size, required);
  }

  Win32Error GetListDetail() override { return err::kOk; }

  Dword GetDeviceInstanceId(Dword index, char* buffer, Dword size) override {
    if (!HasElement(index)) return kCrNoSuchDevnode;
    const NodeSpec& node = elements_[index].node;
    // Answers with the same code as an index past the end, so a caller must use HasElement to tell
    // the two apart.
    if (node.instanceIdUnreadable) return kCrNoSuchDevnode;
    return CopyInstanceId(node.instanceId, buffer, size);
  }

  Win32Error OpenDeviceInfo(const std::string& instanceId) override {
    std::lock_guard<std::mutex> lock(system_.mutex_);
    for (const NodeSpec& node : system_.nodes_) {
      if (node.instanceId == instanceId) {
        // The new element's index is the old element count: 0 in a set from CreateDeviceInfoList.
        // Opening one identifier twice adds two elements.
        elements_.push_back({node, 0});
        return err::kOk;
      }
    }
    return kNoSuchDevInst;
  }

  Win32Error SetRemoveParams(Dword index) override { return HasElement(index) ? err::kOk : kNoSuchDevInst; }

  Win32Error CallRemoveInstaller(Dword index) override {
    if (!HasElement(index)) return kNoSuchDevInst;
    bool needsRestart = false;
    const Win32Error result = system_.Remove(elements_[index].node.instanceId, needsRestart);
    // The flag is kept on the element, so GetInstallFlags reports it only after the removal has
    // been called on that index; before that it gives 0.
    if (result == err::kOk && needsRestart) elements_[index].installFlags |= kDiNeedRestart;
    return result;
  }

  Win32Error GetInstallFlags(Dword index, Dword& flags) override {
    if (!HasElement(index)) return kNoSuchDevInst;
    flags = elements_[index].installFlags;
    return err::kOk;
  }

 private:
  MediaSystem& system_;
  std::vector<Element> elements_;
};

MediaSystem& MediaSystem::Instance() {
  static NoDestructor<MediaSystem> system;  // never destroyed: sets may outlive static teardown
  return *system;
}

std::unique_ptr<DeviceInfoSet> MediaSystem::GetClassDevices(const Guid& setupClass, Win32Error& error) {
  std::vector<NodeSpec> nodes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (classListFails_) {
      error = err::kGenFailure;
      return nullptr;
    }
    // Another class gets an empty set and kOk, not an error; only classListFails_ yields null.
    if (setupClass == kMediaClass) nodes = nodes_;
  }
  error = err::kOk;
  return std::make_unique<Set>(*this, std::move(nodes));
}

std::unique_ptr<DeviceInfoSet> MediaSystem::CreateDeviceInfoList(const Guid&, Win32Error& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (createListFails_) {
      error = err::kGenFailure;
      return nullptr;
    }
  }
  error = err::kOk;
  return std::make_unique<Set>(*this, std::vector<NodeSpec>{});
}

Dword MediaSystem::LocateRootDevNode(DevInst& root) {
  root = kRootNode;
  return kCrSuccess;
}

Dword MediaSystem::ReenumerateDevNode(DevInst node) {
  if (node != kRootNode) return kCrNoSuchDevnode;
  std::vector<Guid> present;
  // The bus is read before mutex_ is taken, so no call into it runs under this lock.
  for (const auto& [id, spec] : usb::sim::Bus::Instance().PresentSpecs()) present.push_back(spec.containerId);
  std::vector<Guid> repaired;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reenumerations_;
    std::vector<NodeSpec> stillRemoved;
    for (NodeSpec& node : removed_) {
      // A node with a nil container belongs to no device, so it stays in removed_ however often
      // the tree is re-enumerated.
      const bool back = node.container != Guid{} &&
                        std::find(present.begin(), present.end(), node.container) != present.end();
      if (!back) {
        stillRemoved.push_back(std::move(node));
        continue;
      }
      // Installed afresh: present, without the faults of the old node.
      NodeSpec fresh;
      // Of the old fault settings only instanceIdUnreadable can be set here, since Remove keeps
      // nodes with removeError or needsRestart in the tree. The fresh node goes to the end, so the
      // tree's order can change.
      fresh.instanceId = node.instanceId;
      fresh.friendlyName = node.friendlyName;
      fresh.description = node.description;
      fresh.container = node.container;
      nodes_.push_back(std::move(fresh));
      repaired.push_back(node.container);
    }
    removed_ = std::move(stillRemoved);
  }
  // Runs after mutex_ is released, so the audio system is never entered with it held. Two nodes of
  // one container cause two repairs.
  for (const Guid& container : repaired) audio::sim::AudioSystem::Instance().Repair(container);
  return kCrSuccess;
}

// Writes needsRestart only to set it, so the caller must pass it in as false. The first node with
// the identifier decides the result.
Win32Error MediaSystem::Remove(const std::string& instanceId, bool& needsRestart) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before any check, so refused attempts and unknown identifiers count too.
  attempts_.push_back(instanceId);
  if (!admin_) return err::kAccessDenied;
  auto it = std::find_if(nodes_.begin(), nodes_.end(),
                         [&](const NodeSpec& node) { return node.instanceId == instanceId; });
  if (it == nodes_.end()) return kNoSuchDevInst;
  if (it->removeError) return *it->removeError;
  // The node stays in nodes_, so later class sets still list it and another removal asks for a
  // restart again.
  if (it->needsRestart) {
    needsRestart = true;
    return err::kOk;
  }
  removed_.push_back(std::move(*it));
  nodes_.erase(it);
  return err::kOk;
}

void MediaSystem::AddNode(NodeSpec node) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.push_back(std::move(node));
}

std::vector<NodeSpec> MediaSystem::Nodes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nodes_;
}

std::vector<std::string> MediaSystem::RemovalAttempts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attempts_;
}

std::size_t MediaSystem::Reenumerations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reenumerations_;
}

void MediaSystem::SetAdmin(bool admin) {
  std::lock_guard<std::mutex> lock(mutex_);
  admin_ = admin;
}

void MediaSystem::SetClassListFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  classListFails_ = fails;
}

void MediaSystem::SetCreateListFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  createListFails_ = fails;
}

// Sets made earlier keep their elements; removing through them afterwards gives kNoSuchDevInst
// unless the node is added again.
void MediaSystem::ResetForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.clear();
  removed_.clear();
  attempts_.clear();
  reenumerations_ = 0;
  admin_ = true;
  classListFails_ = false;
  createListFails_ = false;
}

}  // namespace bexlon::platform::media::sim
