#include "platform/media/linux/LinuxMediaNodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/Text.h"
#include "platform/linux/SoundCards.h"

namespace bexlon::platform::media {

namespace {

constexpr DevInst kRootNode = 1;
constexpr char kDriversProbe[] = "/sys/bus/usb/drivers_probe";

struct Node {
  std::string instanceId;
  std::string friendlyName;
  std::string description;
  std::string interfaceName;
  std::string interfacePath;
};

std::vector<Node> PresentNodes() {
  std::vector<Node> nodes;
  for (const auto& card : linuxdev::ListUsbSoundCards()) {
    if (card.interfaceName.empty()) continue;
    // The interface's id: the device's, with the interface number.
    const std::string device = WideToUtf8(linuxdev::InstanceIdOf(card.usb));
    const std::size_t tail = device.rfind('\\');
    char head[40];
    std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X&MI_%02X", card.usb.vendorId, card.usb.productId,
                  card.interfaceNumber);
    Node node;
    node.instanceId =
        std::string(head) + (tail == std::string::npos ? std::string("\\") : device.substr(tail));
    node.friendlyName = card.usb.product;
    node.description = card.id;
    node.interfaceName = card.interfaceName;
    node.interfacePath = card.interfacePath;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Writes `text` to a sysfs file; 0 or the errno value.
int WriteSysfs(const std::string& path, const std::string& text) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  ssize_t written = -1;
  do {
    written = ::write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  const int error = written < 0 ? errno : (static_cast<std::size_t>(written) == text.size() ? 0 : EIO);
  ::close(fd);
  return error;
}

class Set final : public DeviceInfoSet {
 public:
  Set(LinuxMediaNodes& owner, std::vector<Node> nodes) : owner_(owner), nodes_(std::move(nodes)) {}

  bool HasElement(Dword index) override { return index < nodes_.size(); }

  Win32Error GetRegistryProperty(Dword index, Dword property, Dword& type, std::uint8_t* buffer, Dword size,
                                 Dword& required) override {
    if (!HasElement(index)) return kNoSuchDevInst;
    const Node& node = nodes_[index];
    return NodeTextProperty(node.friendlyName, node.description, property, type, buffer, size, required);
  }

  Win32Error GetListDetail() override { return err::kOk; }

  Dword GetDeviceInstanceId(Dword index, char* buffer, Dword size) override {
    if (!HasElement(index)) return kCrNoSuchDevnode;
    return CopyInstanceId(nodes_[index].instanceId, buffer, size);
  }

  Win32Error OpenDeviceInfo(const std::string& instanceId) override {
    for (Node& node : PresentNodes()) {
      if (node.instanceId == instanceId) {
        nodes_.push_back(std::move(node));
        return err::kOk;
      }
    }
    return kNoSuchDevInst;
  }

  Win32Error SetRemoveParams(Dword index) override { return HasElement(index) ? err::kOk : kNoSuchDevInst; }

  Win32Error CallRemoveInstaller(Dword index) override {
    if (!HasElement(index)) return kNoSuchDevInst;
    return owner_.Unbind(nodes_[index].interfaceName, nodes_[index].interfacePath);
  }

  Win32Error GetInstallFlags(Dword index, Dword& flags) override {
    if (!HasElement(index)) return kNoSuchDevInst;
    flags = 0;
    return err::kOk;
  }

 private:
  LinuxMediaNodes& owner_;
  std::vector<Node> nodes_;
};

}  // namespace

Win32Error SysfsWriteError(int error) {
  switch (error) {
    case 0:
      return err::kOk;
    case EACCES:
    case EPERM:
    case EROFS:
      return err::kAccessDenied;
    case ENOENT:
    case ENODEV:
      return err::kOk;
    default:
      return err::kGenFailure;
  }
}

std::unique_ptr<DeviceInfoSet> LinuxMediaNodes::GetClassDevices(const Guid& setupClass, Win32Error& error) {
  error = err::kOk;
  return std::make_unique<Set>(*this, setupClass == kMediaClass ? PresentNodes() : std::vector<Node>{});
}

std::unique_ptr<DeviceInfoSet> LinuxMediaNodes::CreateDeviceInfoList(const Guid&, Win32Error& error) {
  error = err::kOk;
  return std::make_unique<Set>(*this, std::vector<Node>{});
}

Dword LinuxMediaNodes::LocateRootDevNode(DevInst& root) {
  root = kRootNode;
  return kCrSuccess;
}

Dword LinuxMediaNodes::ReenumerateDevNode(DevInst node) {
  if (node != kRootNode) return kCrNoSuchDevnode;
  std::lock_guard<std::mutex> lock(mutex_);
  Dword result = kCrSuccess;
  std::vector<std::string> left;
  for (const std::string& interface : unbound_) {
    const int error = WriteSysfs(kDriversProbe, interface);
    // An interface that has gone needs no probe.
    if (error == 0 || error == ENODEV || error == ENOENT) continue;
    left.push_back(interface);
    result = kCrFailure;
  }
  unbound_ = std::move(left);
  return result;
}

std::vector<std::string> LinuxMediaNodes::UnboundInterfaces() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unbound_;
}

Win32Error LinuxMediaNodes::Unbind(const std::string& interfaceName, const std::string& interfacePath) {
  const int error = WriteSysfs(interfacePath + "/driver/unbind", interfaceName);
  const Win32Error result = SysfsWriteError(error);
  if (result != err::kOk) return result;
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(unbound_.begin(), unbound_.end(), interfaceName) == unbound_.end()) {
    unbound_.push_back(interfaceName);
  }
  return err::kOk;
}

}  // namespace bexlon::platform::media
