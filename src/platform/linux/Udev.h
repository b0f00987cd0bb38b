// Shared pieces of the real Linux backends: owning handles for libudev
// objects, and the USB device (the kernel's usb_device) that every interface,
// hidraw node, video node and sound card of one physical device hangs from.
//
// Every backend derives the Windows-shaped values the layer's interfaces
// document from the same USB device record, so that the HID and bulk
// interfaces, the video node and the sound card of one physical device carry
// one container id and one instance id.
//
// Threading: a libudev context and the objects made from it are used by one
// thread at a time; make one per call or per thread. The free functions are
// safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Guid.h"

struct udev;
struct udev_device;
struct udev_enumerate;
struct udev_monitor;

namespace bexlon::platform::linuxdev {

struct UdevDeleter {
  void operator()(udev* p) const;
  void operator()(udev_device* p) const;
  void operator()(udev_enumerate* p) const;
  void operator()(udev_monitor* p) const;
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeleter>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevDeleter>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevDeleter>;

// A new libudev context; null when libudev cannot make one.
UdevPtr NewUdev();

// A sysfs attribute of `device` as text with trailing white space removed;
// empty when the attribute is missing or unreadable.
std::string SysAttr(udev_device* device, const char* name);

// A property of `device` (from the udev database or its uevent); empty when
// absent.
std::string Property(udev_device* device, const char* name);

// One USB device as sysfs describes it.
struct UsbDevice {
  // The device's sysfs path, and its kernel name ("1-2.3": bus 1, port path
  // 2.3), which stays the same when the device is plugged into the same port
  // again.
  std::string sysPath;
  std::string sysName;
  // The usbfs node ("/dev/bus/usb/001/004"); empty when udev gives none.
  std::string devNode;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t bcdDevice = 0;
  std::string serial;
  std::string manufacturer;
  std::string product;
  std::uint8_t busNumber = 0;
  std::uint8_t deviceAddress = 0;
  // The negotiated speed as sysfs gives it, in Mb/s: "1.5", "12", "480",
  // "5000", "10000", "20000"; empty when unknown.
  std::string speed;
  // The port number on the parent hub (the last element of the port path);
  // 0 for a root hub.
  std::uint8_t portNumber = 0;
};

// The record of a usb_device node; nullopt for any other node or when its
// identifiers cannot be read. A vendor or product id that reads but is not
// hexadecimal leaves the device out with a notice (NoticeNodeLeftOut).
std::optional<UsbDevice> ReadUsbDevice(udev_device* usbDevice);

// The usb_device that `device` (an interface, a hidraw, video4linux or sound
// node, or the usb_device itself) belongs to; nullopt when it is not on USB.
std::optional<UsbDevice> UsbDeviceOf(udev_device* device);

// Whether `now` is the very plug of the USB device that `listed` was read
// from: the same port, vendor and product ids and serial number, and the
// same bus and device number (the kernel numbers each plug anew, counting
// each bus's numbers up, so a device unplugged and another, or the same
// one, plugged into the port meanwhile differs, unless the count has come
// round to the listed number again: the numbers wrap after 127 plugs on a
// bus). A node or sysfs path found for a listed device is asked nothing
// once this no longer holds.
bool SamePlug(const UsbDevice& listed, const UsbDevice& now);

// A device node (a hidraw, video4linux or usb_device node) or a USB
// interface as sysfs shows it at the moment it is read: what a node or path
// found for a listed device is checked against before it is used.
struct NodeNow {
  // Null when sysfs has no such device (any more).
  UdevDevicePtr udevDevice;
  std::string sysPath;
  // The USB device it belongs to; nullopt when it is gone or not on USB.
  std::optional<UsbDevice> device;
  // Its /dev name and device number; empty and 0 when udev gives none.
  std::string devNode;
  std::uint64_t number = 0;
};

// Reads the udev device `sysName` of `subsystem`, or the one at `sysPath`,
// afresh: each call makes a udev device of its own, since one made before
// keeps the attribute values it read then. `context` must outlive the
// result.
NodeNow ReadNodeNow(udev* context, const char* subsystem, const std::string& sysName);
NodeNow ReadNodeNowAt(udev* context, const std::string& sysPath);

// Whether the open file `fd` may be the node of device number `number` (as
// udev gave it before the open): a character device (a node the kernel made)
// must carry that number, or its name passed to another device between the
// look-up and the open. A file that is not a character device (a node
// emulated in user space, as device test beds make) carries no number of
// its own, and a node udev gives no number (0) has none to compare: both
// pass, and sysfs alone says whether they still belong. False when the file
// cannot be examined.
bool OpenedNodeIs(int fd, std::uint64_t number);

// The container id of a physical USB device: a name-based GUID of its vendor
// and product ids, serial number and port, the same for all its interfaces
// and the same each time it is plugged into that port.
Guid ContainerIdOf(const UsbDevice& device);

// The serial numbers that more than one present USB device of the same
// vendor and product ids reports (generic cameras that all say one serial,
// units of one batch), compared without regard to case as the paths made
// from them are. Such devices need instance ids that tell them apart.
class SharedSerials {
 public:
  // Reads the ids and serial number of every USB device present now from
  // sysfs (opens no device).
  static SharedSerials Read();
  // From the records of every present USB device, read already.
  static SharedSerials Of(const std::vector<UsbDevice>& devices);

  // Whether another present device has the ids and serial number of
  // `device`.
  bool Has(const UsbDevice& device) const;

 private:
  // Counts one device's key (none for a serial number an instance id does
  // not carry): a key `seen` holds already is shared.
  void Count(const std::optional<std::string>& key, std::set<std::string>& seen);

  std::set<std::string> shared_;
};

// The device's instance id as Windows forms it: "USB\VID_xxxx&PID_xxxx\"
// then the serial number. A device whose serial number another present
// device of the same ids shares (`shared`) gets its port behind it
// ("VYC&1-2"), so that each has an id, and a video-input path, of its own;
// a device without a serial number, or with one that holds a backslash, a
// location-derived id ("6&<port path>&0"). A device whose serial number is
// its own keeps the same id wherever it is plugged.
std::wstring InstanceIdOf(const UsbDevice& device, const SharedSerials& shared);

}  // namespace bexlon::platform::linuxdev
