/*
 * Builds the Windows-shaped path strings for USB nodes and takes them apart again into kernel
 * names, ids and a device number. A path goes through PathKey and ListedInterfaceOf, and
 * OpenListedNode then compares the result with sysfs before and after OpenDeviceNode opens the
 * file. The builders and the parser share one layout, so a change to a separator or to the order
 * of the parts has to be made on both sides. The remaining functions translate errno values and
 * read descriptors and the active configuration from sysfs. The handle counter is the only state
 * that changes here.
 */
#include "platform/usb/linux/LinuxUsbSupport.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/Guid.h"
#include "platform/Text.h"
#include "platform/hub/UsbHub.h"
#include "platform/linux/NodeAccess.h"
#include "platform/usb/UsbTypes.h"

namespace bexlon::platform::usb::linuxusb {

namespace {

// Hubs {F18A0E88-C30C-11D0-8815-00A0C906BED8}.
const wchar_t* const kHubClassSuffix = L"#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

// A kernel device name is far below this; a longer key is not one of ours.
constexpr std::size_t kMaxKeyLength = 96;

std::wstring VidPid(const linuxdev::UsbDevice& device) {
  wchar_t text[32];
  // The zero padding is part of the format: HexAfter reads exactly four digits after each tag, so
  // product 2 must appear as 0002.
  std::swprintf(text, 32, L"vid_%04x&pid_%04x", device.vendorId, device.productId);
  return text;
}

// "&7": the device number of the plug, which ends an interface's key.
std::string PlugSuffix(const linuxdev::UsbDevice& device) {
  return "&" + std::to_string(device.deviceAddress);
}

std::wstring MiSuffix(std::uint8_t interfaceNumber) {
  wchar_t text[16];
  std::swprintf(text, 16, L"&mi_%02x", static_cast<unsigned>(interfaceNumber));
  return text;
}

// Only ASCII passes, so a key has the same length in wide and UTF-8 form. '#', '/' and '\' are
// refused, which keeps a key from naming a further directory level.
bool KeyCharacter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
         c == L'.' || c == L':' || c == L'&' || c == L'_';
}

// The four hexadecimal digits after `tag` in `text`.
std::optional<std::uint16_t> HexAfter(const std::wstring& text, const std::wstring& tag) {
  const std::size_t at = text.find(tag);
  // Without the length test a path cut short after the tag would give fewer than four digits and
  // still parse.
  if (at == std::wstring::npos || at + tag.size() + 4 > text.size()) return std::nullopt;
  const std::wstring digits = text.substr(at + tag.size(), 4);
  // Checked before the conversion because wcstoul would also take leading spaces, a sign or "0x",
  // and stop quietly at the first bad character. Four hex digits reach at most 0xffff, so the cast
  // loses nothing.
  if (!std::all_of(digits.begin(), digits.end(),
                   [](wchar_t c) { return std::iswxdigit(static_cast<std::wint_t>(c)) != 0; })) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::wcstoul(digits.c_str(), nullptr, 16));
}

// Handle values step by 4, as Windows handles do.
std::atomic<std::int64_t> g_nextHandle{0x1004};

// True when udev runs and has not yet applied its rules to `node` (a busy
// machine may take longer than the USB monitor's debounce): its access rule
// may be all that is missing, and the node's own event, sent once the rules
// are applied, leads to another refresh. Where no udev runs (a container
// with a static /dev), no node is ever marked initialised: a denial there is
// final.
bool RulesPending(udev_device* node) {
  // A null node, the default in OpenDeviceNode, counts as not pending, so a denial is then noticed
  // at once.
  if (node == nullptr || udev_device_get_is_initialized(node) != 0) return false;
  udev_queue* queue = udev_queue_new(udev_device_get_udev(node));
  const bool running = queue != nullptr && udev_queue_get_udev_is_active(queue) != 0;
  if (queue != nullptr) udev_queue_unref(queue);
  return running;
}

}  // namespace

std::wstring UsbDevicePath(const linuxdev::UsbDevice& device, const linuxdev::SharedSerials& shared) {
  // The instance id with '\' turned into '#', as Windows forms it.
  std::wstring path = linuxdev::InstanceIdOf(device, shared);
  std::replace(path.begin(), path.end(), L'\\', L'#');
  return L"\\\\?\\" + ToLower(path) + L"#" + GuidToWideString(kUsbDeviceInterfaceClass);
}

// The key joins node name, device name and plug number with '&', as in "hidraw3&1-2.3&7".
// ListedInterfaceOf splits it at the first and the last '&', so this order must stay.
std::wstring HidInterfacePath(const linuxdev::UsbDevice& device, std::uint8_t interfaceNumber,
                              const std::string& hidrawName) {
  return L"\\\\?\\hid#" + VidPid(device) + MiSuffix(interfaceNumber) + L"#" +
         ToLower(Utf8ToWide(hidrawName + "&" + device.sysName + PlugSuffix(device))) + L"#" +
         GuidToWideString(kHidInterfaceClass);
}

// The interface name already holds the device name ("1-2.3:1.4"), so the key adds just the plug
// number, and the parser cuts the device name at the ':'.
std::wstring BulkInterfacePath(const linuxdev::UsbDevice& device, std::uint8_t interfaceNumber,
                               const std::string& interfaceName) {
  return L"\\\\?\\usb#" + VidPid(device) + MiSuffix(interfaceNumber) + L"#" +
         ToLower(Utf8ToWide(interfaceName + PlugSuffix(device))) + L"#" +
         GuidToWideString(kBulkInterfaceClass);
}

// This key has no '&' and number at its end, so ListedInterfaceOf returns nullopt for a controller
// path.
std::wstring ControllerPath(const std::string& rootHubName) {
  return L"\\\\?\\pci#usb_host#" + ToLower(Utf8ToWide(rootHubName)) + L"#" +
         GuidToWideString(hub::kHostControllerInterfaceClass);
}

std::wstring HubName(const linuxdev::UsbDevice& hub) {
  // rfind with position 0 tests for a prefix: "usb1" is a root hub, while a hub on a port, such as
  // "1-2", gets the form with ids.
  if (hub.sysName.rfind("usb", 0) == 0) return L"USB#ROOT_HUB#" + Utf8ToWide(hub.sysName) + kHubClassSuffix;
  wchar_t ids[32];
  std::swprintf(ids, 32, L"USB#VID_%04X&PID_%04X#", hub.vendorId, hub.productId);
  return ids + Utf8ToWide(hub.sysName) + kHubClassSuffix;
}

std::optional<std::string> PathKey(const std::wstring& path) {
  const std::size_t classStart = path.rfind(L"#{");
  // A match at 0 leaves no room for a key, and classStart - 1 would wrap round and search the
  // whole string.
  if (classStart == std::wstring::npos || classStart == 0) return std::nullopt;
  // Starting one before classStart skips the '#' of "#{" itself. For "...&mi_04#1-2.3:1.4&7#{...}"
  // this finds the '#' after mi_04, and the key is "1-2.3:1.4&7".
  const std::size_t keyStart = path.rfind(L'#', classStart - 1);
  if (keyStart == std::wstring::npos) return std::nullopt;
  const std::wstring key = path.substr(keyStart + 1, classStart - keyStart - 1);
  if (key.empty() || key.size() > kMaxKeyLength || !std::all_of(key.begin(), key.end(), KeyCharacter)) {
    return std::nullopt;
  }
  return WideToUtf8(key);
}

std::optional<ListedInterface> ListedInterfaceOf(const std::wstring& path) {
  const auto key = PathKey(path);
  if (!key) return std::nullopt;
  // "hidraw3&1-2.3&7" or "1-2.3:1.4&7".
  const std::size_t last = key->rfind('&');
  if (last == std::string::npos || last == 0) return std::nullopt;
  ListedInterface listed;
  const std::string number = key->substr(last + 1);
  // At most three digits, so stoi can neither throw nor overflow.
  if (number.empty() || number.size() > 3 || !std::all_of(number.begin(), number.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return std::nullopt;
  }
  const int value = std::stoi(number);
  // Refused instead of narrowed: 263 would become 7 in eight bits and pass for another plug.
  if (value > 255) return std::nullopt;
  listed.deviceNumber = static_cast<std::uint8_t>(value);
  const std::string head = key->substr(0, last);
  // "hidraw3&1-2.3" is cut into "hidraw3" and "1-2.3". "1-2.3:1.4" has no '&', so the whole head
  // is the name, because substr accepts npos as a length.
  const std::size_t cut = head.find('&');
  listed.name = head.substr(0, cut);
  listed.deviceName = cut == std::string::npos ? DeviceNameOfInterface(head) : head.substr(cut + 1);
  if (listed.name.empty() || listed.deviceName.empty()) return std::nullopt;
  // The ids: "vid_5c93&pid_0002" in the part before the key (which PathKey
  // found between the last two '#').
  const std::wstring ids = ToLower(path.substr(0, path.rfind(L'#', path.rfind(L"#{") - 1)));
  // The leading '#' ties the tag to the start of a path part, and ToLower above lets paths in
  // either case match.
  const auto vendorId = HexAfter(ids, L"#vid_");
  const auto productId = HexAfter(ids, L"&pid_");
  if (!vendorId || !productId) return std::nullopt;
  listed.vendorId = *vendorId;
  listed.productId = *productId;
  return listed;
}

bool IsListedPlug(const linuxdev::UsbDevice& device, const ListedInterface& listed) {
  return device.sysName == listed.deviceName && device.vendorId == listed.vendorId &&
         device.productId == listed.productId && device.deviceAddress == listed.deviceNumber;
}

std::optional<OpenedNode> OpenListedNode(const char* subsystem, const std::string& sysName,
                                         const ListedInterface& listed, int flags, Win32Error& error) {
  // Set first so that the early returns below report a missing node; OpenDeviceNode replaces it
  // with its own result.
  error = err::kFileNotFound;
  const linuxdev::UdevPtr context = linuxdev::NewUdev();
  if (!context) return std::nullopt;
  const linuxdev::NodeNow before = linuxdev::ReadNodeNow(context.get(), subsystem, sysName);
  if (!before.device || !IsListedPlug(*before.device, listed) || before.devNode.empty()) return std::nullopt;
  const int fd = OpenDeviceNode(before.devNode, flags, error, before.udevDevice.get());
  if (fd < 0) return std::nullopt;
  // The name may have passed to another device between the look-up and the
  // open: the file opened must be the node of the number sysfs gave, and
  // the node of that number must still hang from the same plug.
  const bool opened = linuxdev::OpenedNodeIs(fd, before.number);
  const linuxdev::NodeNow after = linuxdev::ReadNodeNow(context.get(), subsystem, sysName);
  if (!opened || !after.device || after.number != before.number ||
      !linuxdev::SamePlug(*before.device, *after.device)) {
    ::close(fd);
    // OpenDeviceNode has already set kOk, so the error must be set again here.
    error = err::kFileNotFound;
    return std::nullopt;
  }
  error = err::kOk;
  // The caller now owns fd and must close it, since OpenedNode has no destructor that does.
  return OpenedNode{fd, before.devNode, *before.device};
}

// fetch_add returns the value before the step, so the first handle is 0x1004 and the next 0x1008,
// also when threads call at once.
std::int64_t NextHandleValue() { return g_nextHandle.fetch_add(4); }

Win32Error ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return err::kOk;
    case ENOENT:
    case ENXIO:
      return err::kFileNotFound;
    case EACCES:
    case EPERM:
      return err::kAccessDenied;
    case EBUSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case ETIMEDOUT:
      return err::kSemTimeout;
    case EINVAL:
    case EFAULT:
    case ENOTTY:
      return err::kInvalidParameter;
    case ENODEV:
    case ESHUTDOWN:
      return err::kDeviceNotConnected;
    default:
      return err::kGenFailure;
  }
}

// Not the same grouping as ErrorFromErrno: ENXIO counts as gone here but maps to kFileNotFound
// there, and ENOENT is not included.
bool GoneErrno(int error) { return error == ENODEV || error == ESHUTDOWN || error == ENXIO; }

std::string ErrnoText(int error) { return std::generic_category().message(error); }

int OpenDeviceNode(const std::string& node, int flags, Win32Error& error, udev_device* udevNode) {
  const int fd = ::open(node.c_str(), flags | O_CLOEXEC);
  if (fd >= 0) {
    linuxdev::ForgetNodeDenied(node);
    error = err::kOk;
    return fd;
  }
  // Saved at once, because the calls below may overwrite errno.
  const int code = errno;
  if (code == EACCES || code == EPERM) {
    if (!RulesPending(udevNode)) linuxdev::NoticeNodeDenied(node, linuxdev::NodeRemedy::RulesFile);
    error = err::kAccessDenied;
  } else if (code == ENOENT || code == ENODEV || code == ENXIO) {
    // ENODEV is caught here, before ErrorFromErrno could turn it into kDeviceNotConnected: at open
    // time a vanished device reads as a missing file.
    error = err::kFileNotFound;
  } else {
    error = ErrorFromErrno(code);
  }
  return -1;
}

std::optional<DeviceDescriptors> ReadDescriptors(const linuxdev::UsbDevice& device, bool noticeIfUnparsable) {
  // With an empty sysPath the name below would become "/descriptors" in the root directory.
  if (device.sysPath.empty()) return std::nullopt;
  std::ifstream file(device.sysPath + "/descriptors", std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  char chunk[4096];
  while (file && bytes.size() < kMaxDescriptorsFileBytes) {
    file.read(chunk, sizeof chunk);
    // The last read usually comes up short and sets the fail bit, but gcount still tells how many
    // bytes arrived, so the tail is kept.
    bytes.insert(bytes.end(), chunk, chunk + file.gcount());
  }
  // The loop tests the size before each chunk, so it can pass the limit by part of a chunk; the
  // excess is cut off here.
  if (bytes.size() > kMaxDescriptorsFileBytes) bytes.resize(kMaxDescriptorsFileBytes);
  auto parsed = ParseDescriptors(bytes.data(), bytes.size());
  // An empty file is what a device being removed leaves.
  if (!parsed && noticeIfUnparsable && !bytes.empty()) {
    linuxdev::NoticeNodeLeftOut(
        device.sysPath, "its descriptors (" + std::to_string(bytes.size()) + " bytes) cannot be parsed");
  }
  return parsed;
}

// Returns 0 when the attribute is empty, not a plain number or above 255. USB uses 0 for the
// unconfigured state too, so callers cannot tell these cases apart.
std::uint8_t ActiveConfiguration(udev_device* usbDevice) {
  const std::string text = linuxdev::SysAttr(usbDevice, "bConfigurationValue");
  if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return 0;
  }
  const int value = std::stoi(text);
  return value <= 255 ? static_cast<std::uint8_t>(value) : 0;
}

// A name without ':' comes back whole, so a key such as "1-2.3&7" gives "1-2.3" as both name and
// device name in ListedInterfaceOf.
std::string DeviceNameOfInterface(const std::string& interfaceName) {
  const std::size_t colon = interfaceName.find(':');
  return colon == std::string::npos ? interfaceName : interfaceName.substr(0, colon);
}

}  // namespace bexlon::platform::usb::linuxusb
