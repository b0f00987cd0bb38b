#include "platform/linux/Udev.h"

#include <dirent.h>
#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/Text.h"
#include "platform/linux/NodeAccess.h"

namespace bexlon::platform::linuxdev {

void UdevDeleter::operator()(udev* p) const { udev_unref(p); }
void UdevDeleter::operator()(udev_device* p) const { udev_device_unref(p); }
void UdevDeleter::operator()(udev_enumerate* p) const { udev_enumerate_unref(p); }
void UdevDeleter::operator()(udev_monitor* p) const { udev_monitor_unref(p); }

UdevPtr NewUdev() { return UdevPtr(udev_new()); }

namespace {

std::string Trimmed(const char* text) {
  if (text == nullptr) return {};
  std::string value(text);
  while (!value.empty() &&
         (value.back() == '\n' || value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) {
    value.pop_back();
  }
  return value;
}

// One to four hexadecimal digits and nothing else (no sign, space or "0x",
// which strtoul would take).
bool ParseHex16(const std::string& text, std::uint16_t& out) {
  if (text.empty() || text.size() > 4) return false;
  if (!std::all_of(text.begin(), text.end(),
                   [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return false;
  out = static_cast<std::uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
  return true;
}

// The text of an attribute as a notice may quote it: printable characters
// only, at most 16 of them.
std::string Quoted(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 16)) out += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  return "\"" + out + (text.size() > 16 ? "...\"" : "\"");
}

std::uint8_t ParseSmall(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0' || value > 255) return 0;
  return static_cast<std::uint8_t>(value);
}

// A serial number with a backslash would move the part the upper code
// takes as the serial; Windows does not allow one there either.
bool UsableSerial(const std::string& serial) {
  return !serial.empty() && serial.find('\\') == std::string::npos;
}

// The ids and the serial number, folded to lower case as video-input paths
// are compared; nullopt for a serial number an instance id does not carry.
std::optional<std::string> SerialKey(std::uint16_t vendorId, std::uint16_t productId,
                                     const std::string& serial) {
  if (!UsableSerial(serial)) return std::nullopt;
  const std::wstring folded = ToLower(Utf8ToWide(serial));
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x:", vendorId, productId);
  return ids + WideToUtf8(folded);
}

constexpr char kUsbDevicesDirectory[] = "/sys/bus/usb/devices";

// A sysfs attribute file's text as SysAttr gives it: the whole file (at
// most a page, as sysfs serves an attribute), so that a serial number with a
// line break in it reads as libudev reads it, with trailing white space
// removed; empty when the file is missing or unreadable.
std::string AttributeText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char text[4097] = {};
  file.read(text, sizeof text - 1);
  return Trimmed(text);
}

// FNV-1a, 64 bits, from a given offset basis.
std::uint64_t Fnv1a(const std::string& text, std::uint64_t basis) {
  std::uint64_t hash = basis;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001B3ull;
  }
  return hash;
}

}  // namespace

std::string SysAttr(udev_device* device, const char* name) {
  if (device == nullptr) return {};
  return Trimmed(udev_device_get_sysattr_value(device, name));
}

std::string Property(udev_device* device, const char* name) {
  if (device == nullptr) return {};
  return Trimmed(udev_device_get_property_value(device, name));
}

std::optional<UsbDevice> ReadUsbDevice(udev_device* usbDevice) {
  if (usbDevice == nullptr) return std::nullopt;
  const char* subsystem = udev_device_get_subsystem(usbDevice);
  const char* type = udev_device_get_devtype(usbDevice);
  if (subsystem == nullptr || type == nullptr || std::strcmp(subsystem, "usb") != 0 ||
      std::strcmp(type, "usb_device") != 0) {
    return std::nullopt;
  }
  UsbDevice out;
  for (const auto& [name, id] : {std::pair<const char*, std::uint16_t*>{"idVendor", &out.vendorId},
                                 std::pair<const char*, std::uint16_t*>{"idProduct", &out.productId}}) {
    const std::string text = SysAttr(usbDevice, name);
    if (ParseHex16(text, *id)) continue;
    // An id that cannot be read is a device going away; one that reads but
    // is not an id leaves the device out for good.
    if (!text.empty()) {
      NoticeNodeLeftOut(Trimmed(udev_device_get_syspath(usbDevice)),
                        std::string("its ") + name + " " + Quoted(text) + " is not hexadecimal");
    }
    return std::nullopt;
  }
  ParseHex16(SysAttr(usbDevice, "bcdDevice"), out.bcdDevice);
  out.sysPath = Trimmed(udev_device_get_syspath(usbDevice));
  out.sysName = Trimmed(udev_device_get_sysname(usbDevice));
  out.devNode = Trimmed(udev_device_get_devnode(usbDevice));
  out.serial = SysAttr(usbDevice, "serial");
  out.manufacturer = SysAttr(usbDevice, "manufacturer");
  out.product = SysAttr(usbDevice, "product");
  out.busNumber = ParseSmall(SysAttr(usbDevice, "busnum"));
  out.deviceAddress = ParseSmall(SysAttr(usbDevice, "devnum"));
  out.speed = SysAttr(usbDevice, "speed");
  // "1-2.3": the port is what follows the last '.' or, directly on the root
  // hub, the '-'. A root hub is named "usb1".
  const std::size_t cut = out.sysName.find_last_of("-.");
  if (cut != std::string::npos) out.portNumber = ParseSmall(out.sysName.substr(cut + 1));
  return out;
}

std::optional<UsbDevice> UsbDeviceOf(udev_device* device) {
  if (device == nullptr) return std::nullopt;
  if (auto self = ReadUsbDevice(device)) return self;
  // The parent is owned by `device`; it must not be unreferenced.
  return ReadUsbDevice(udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device"));
}

bool SamePlug(const UsbDevice& listed, const UsbDevice& now) {
  return listed.sysPath == now.sysPath && listed.vendorId == now.vendorId &&
         listed.productId == now.productId && listed.serial == now.serial &&
         listed.busNumber == now.busNumber && listed.deviceAddress == now.deviceAddress;
}

namespace {

NodeNow NodeNowOf(udev_device* device) {
  NodeNow now;
  now.udevDevice.reset(device);
  if (device == nullptr) return now;
  now.sysPath = Trimmed(udev_device_get_syspath(device));
  now.device = UsbDeviceOf(device);
  now.devNode = Trimmed(udev_device_get_devnode(device));
  now.number = udev_device_get_devnum(device);
  return now;
}

}  // namespace

NodeNow ReadNodeNow(udev* context, const char* subsystem, const std::string& sysName) {
  if (context == nullptr) return {};
  return NodeNowOf(udev_device_new_from_subsystem_sysname(context, subsystem, sysName.c_str()));
}

NodeNow ReadNodeNowAt(udev* context, const std::string& sysPath) {
  if (context == nullptr) return {};
  return NodeNowOf(udev_device_new_from_syspath(context, sysPath.c_str()));
}

bool OpenedNodeIs(int fd, std::uint64_t number) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return !S_ISCHR(status.st_mode) || number == 0 || status.st_rdev == number;
}

Guid ContainerIdOf(const UsbDevice& device) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", device.vendorId, device.productId);
  const std::string name =
      std::string("bexlon-usb-container\n") + ids + "\n" + device.serial + "\n" + device.sysName;
  const std::uint64_t high = Fnv1a(name, 0xCBF29CE484222325ull);
  const std::uint64_t low = Fnv1a(name, 0x84222325CBF29CE4ull);
  Guid guid;
  guid.data1 = static_cast<std::uint32_t>(high >> 32);
  guid.data2 = static_cast<std::uint16_t>(high >> 16);
  // A name-based GUID: version 5, RFC 4122 variant.
  guid.data3 = static_cast<std::uint16_t>((high & 0x0FFFu) | 0x5000u);
  for (int i = 0; i < 8; ++i) guid.data4[i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  guid.data4[0] = static_cast<std::uint8_t>((guid.data4[0] & 0x3Fu) | 0x80u);
  return guid;
}

SharedSerials SharedSerials::Read() {
  SharedSerials shared;
  // sysfs lists every USB device and interface here; a device's name has no
  // ':' ("1-2.3", "usb1"), an interface's has ("1-2.3:1.0"). Its files are
  // read directly: a libudev scan reads several more files per device and
  // interface, and every set listed reads this.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kUsbDevicesDirectory), ::closedir);
  if (!dir) return shared;
  std::set<std::string> seen;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos) continue;
    const std::string base = std::string(kUsbDevicesDirectory) + "/" + name + "/";
    // A device without a serial number has no such file.
    const std::string serial = AttributeText(base + "serial");
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    if (serial.empty() || !ParseHex16(AttributeText(base + "idVendor"), vendorId) ||
        !ParseHex16(AttributeText(base + "idProduct"), productId)) {
      continue;
    }
    shared.Count(SerialKey(vendorId, productId, serial), seen);
  }
  return shared;
}

SharedSerials SharedSerials::Of(const std::vector<UsbDevice>& devices) {
  SharedSerials shared;
  std::set<std::string> seen;
  for (const UsbDevice& device : devices) {
    shared.Count(SerialKey(device.vendorId, device.productId, device.serial), seen);
  }
  return shared;
}

bool SharedSerials::Has(const UsbDevice& device) const {
  const std::optional<std::string> key = SerialKey(device.vendorId, device.productId, device.serial);
  return key && shared_.count(*key) != 0;
}

void SharedSerials::Count(const std::optional<std::string>& key, std::set<std::string>& seen) {
  if (key && !seen.insert(*key).second) shared_.insert(*key);
}

std::wstring InstanceIdOf(const UsbDevice& device, const SharedSerials& shared) {
  wchar_t head[32];
  std::swprintf(head, 32, L"USB\\VID_%04X&PID_%04X\\", device.vendorId, device.productId);
  if (!UsableSerial(device.serial)) return head + (L"6&" + Utf8ToWide(device.sysName) + L"&0");
  // The serial number stays in front, where the code above looks for it
  // (manufacturing units are told by it), and the port tells apart the
  // devices that share it.
  if (shared.Has(device)) return head + Utf8ToWide(device.serial + "&" + device.sysName);
  return head + Utf8ToWide(device.serial);
}

}  // namespace bexlon::platform::linuxdev
