#include "platform/media/linux/LinuxMediaNodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/NodeAccess.h"
#include "platform/linux/SoundCards.h"

namespace bexlon::platform::media {

namespace {

constexpr DevInst kRootNode = 1;
constexpr char kDriversProbe[] = "/sys/bus/usb/drivers_probe";

struct Node {
  std::uint16_t vendorId = 0;
  std::string instanceId;
  std::string friendlyName;
  std::string description;
  PluggedInterface interface;
};

std::vector<Node> PresentNodes() {
  std::vector<Node> nodes;
  for (const auto& card : linuxdev::ListUsbSoundCards()) {
    if (card.interfaceName.empty()) continue;
    // An interface's own id, as Windows gives the interfaces of a composite
    // device: derived from where the device is plugged in (its port path),
    // never from its serial number, which two devices may share.
    char head[48];
    std::snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X&MI_%02X\\7&", card.usb.vendorId,
                  card.usb.productId, card.interfaceNumber);
    char tail[16];
    std::snprintf(tail, sizeof tail, "&0&%04X", card.interfaceNumber);
    Node node;
    node.vendorId = card.usb.vendorId;
    node.instanceId = head + card.usb.sysName + tail;
    node.friendlyName = card.usb.product;
    node.description = card.id;
    node.interface = PluggedInterface{card.interfaceName, card.usb};
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Whether the interface still belongs to the plug it was listed with; false
// when it has gone or now belongs to another device.
bool StillPlugged(const PluggedInterface& interface) {
  const linuxdev::UdevPtr context = linuxdev::NewUdev();
  const linuxdev::NodeNow now = linuxdev::ReadNodeNow(context.get(), "usb", interface.name);
  return now.device && linuxdev::SamePlug(interface.device, *now.device);
}

// Whether two entries name one interface of one plug.
bool SameInterface(const PluggedInterface& a, const PluggedInterface& b) {
  return a.name == b.name && linuxdev::SamePlug(a.device, b.device);
}

// openat, again when a signal interrupts it; -1 with errno set on failure.
int OpenRetrying(int directory, const char* path, int flags) {
  int fd = -1;
  do {
    fd = ::openat(directory, path, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes `text` to the sysfs file `path` (relative to `directory`, or
// absolute); 0 or the errno value.
int WriteSysfs(int directory, const char* path, const std::string& text) {
  const int fd = OpenRetrying(directory, path, O_WRONLY);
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
  // What the set unbound is probed again when the set goes, whatever the
  // clean-up's result: a removal that fails half-way leaves no card of the
  // ones removed before it without its driver. So is what earlier sets left
  // unbound (their probe failed): every later clean-up tries it again.
  ~Set() override { owner_.ProbeAgain(unbound_); }
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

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

  // Only the maker's own cards can be opened for removal: another maker's
  // card is never unbound, whatever its name.
  Win32Error OpenDeviceInfo(const std::string& instanceId) override {
    for (Node& node : PresentNodes()) {
      if (node.instanceId == instanceId && node.vendorId == linuxdev::kMakerVendorId) {
        nodes_.push_back(std::move(node));
        return err::kOk;
      }
    }
    return kNoSuchDevInst;
  }

  Win32Error SetRemoveParams(Dword index) override { return HasElement(index) ? err::kOk : kNoSuchDevInst; }

  Win32Error CallRemoveInstaller(Dword index) override {
    if (!HasElement(index)) return kNoSuchDevInst;
    const Node& node = nodes_[index];
    bool unbound = false;
    const Win32Error error = owner_.Unbind(node.interface, unbound);
    if (unbound) unbound_.push_back(node.interface);
    return error;
  }

  Win32Error GetInstallFlags(Dword index, Dword& flags) override {
    if (!HasElement(index)) return kNoSuchDevInst;
    flags = 0;
    return err::kOk;
  }

 private:
  LinuxMediaNodes& owner_;
  std::vector<Node> nodes_;
  // Interfaces this set unbound, in order.
  std::vector<PluggedInterface> unbound_;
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
  return ProbeAgain({}) ? kCrSuccess : kCrFailure;
}

std::vector<std::string> LinuxMediaNodes::UnboundInterfaces() const {
  std::vector<std::string> names;
  for (const PluggedInterface& interface : Unbound()) names.push_back(interface.name);
  return names;
}

std::vector<PluggedInterface> LinuxMediaNodes::Unbound() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unbound_;
}

Win32Error LinuxMediaNodes::Unbind(const PluggedInterface& interface, bool& unbound) {
  unbound = false;
  // The interface's directory is opened before the plug is checked, and the
  // unbind is written through it: a device plugged into the port after the
  // check gets a directory of its own, which this write cannot reach. Once
  // the checked interface has gone, its directory holds nothing (ENOENT).
  const std::string path = interface.device.sysPath + "/" + interface.name;
  const int directory = OpenRetrying(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY);
  if (directory < 0) return SysfsWriteError(errno);
  int error = 0;
  if (StillPlugged(interface)) {
    error = WriteSysfs(directory, "driver/unbind", interface.name);
    unbound = error == 0;
  }
  ::close(directory);
  return SysfsWriteError(error);  // gone, or another device's now: kOk
}

bool LinuxMediaNodes::ProbeAgain(const std::vector<PluggedInterface>& interfaces) {
  // The given interfaces, then those whose probe failed before.
  std::vector<PluggedInterface> all = interfaces;
  for (PluggedInterface& left : Unbound()) {
    const bool given = std::any_of(all.begin(), all.end(),
                                   [&](const PluggedInterface& i) { return SameInterface(i, left); });
    if (!given) all.push_back(std::move(left));
  }
  bool none = true;
  for (const PluggedInterface& interface : all) {
    // An interface that has gone, or is another device's now, needs no
    // probe; one whose probe failed is tried again when the next set goes
    // or at the next re-enumeration.
    const int error = StillPlugged(interface) ? WriteSysfs(AT_FDCWD, kDriversProbe, interface.name) : 0;
    const bool done = error == 0 || error == ENODEV || error == ENOENT;
    none = none && done;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto listed = std::find_if(unbound_.begin(), unbound_.end(),
                                     [&](const PluggedInterface& i) { return SameInterface(i, interface); });
    if (done && listed != unbound_.end()) unbound_.erase(listed);
    if (!done && listed == unbound_.end()) unbound_.push_back(interface);
  }
  return none;
}

}  // namespace bexlon::platform::media
