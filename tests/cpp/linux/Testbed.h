// A umockdev testbed for the tests of the real Linux backends.
//
// The test program runs under `umockdev-wrapper` (the build sets that up for
// every test of tests/cpp/linux): the preload library then shows the
// program the testbed's /sys and /dev instead of the machine's, carries the
// testbed's uevents to udev monitors, and hands every ioctl, read and write
// on an attached device node to a `NodeHandler` of the test.
//
//   Testbed bed;
//   const std::string usb = bed.AddDevice("usb", "1-1", "", {{"idVendor", "5c93"}, ...},
//                                         {{"DEVTYPE", "usb_device"}});
//   bed.AttachNode("/dev/hidraw0", handler);     // after a device with that DEVNAME
//   ... the code under test opens /dev/hidraw0 ...
//   bed.Remove(usb);                             // the "remove" uevent, then the tree goes
//
// `UsbDeviceSpec` and `AddUsbDevice` build the sysfs tree of one USB device
// (the usb_device with its descriptors, its interfaces, and a node under any
// interface) as the kernel lays it out; handlers answer the nodes.
//
// Threading: the Testbed's own members are called by the test's thread.
// Handlers run on umockdev's worker thread (a GLib main context of its own);
// they must not block it for long: a call may be kept and completed later
// from any thread (`NodeCall::Complete` is thread-safe).
//
// Lifetime: one testbed at a time per process. Destroying it completes every
// call still kept (with EIO) and removes the sandbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../support/WithoutAccessOverride.h"

struct _UMockdevTestbed;
struct _UMockdevIoctlClient;

namespace bexlon::testing::linuxbed {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One ioctl, read or write of a client on an emulated node. Completing it
// lets the client's call return; a call destroyed before it was completed
// fails with EIO.
class NodeCall {
 public:
  enum class Kind { Ioctl, Read, Write };

  NodeCall(Kind kind, _UMockdevIoctlClient* client);
  ~NodeCall();
  NodeCall(const NodeCall&) = delete;
  NodeCall& operator=(const NodeCall&) = delete;

  Kind kind() const { return kind_; }
  // The ioctl request code (0 for reads and writes).
  unsigned long Request() const;
  // The node the client opened ("/dev/hidraw0").
  std::string DevNode() const;
  // An opaque key of the client's open file, the same for every call on one
  // open file descriptor (and given to NodeHandler::Opened).
  const void* ClientKey() const { return client_; }

  // Ioctl: the argument as a pointer-sized value (for requests that pass a
  // number), and the memory it points to, `length` bytes, as a local copy
  // that Complete writes back; null when it cannot be read.
  unsigned long ArgumentValue() const;
  std::uint8_t* Argument(std::size_t length);
  // Memory that a pointer inside the argument points to: `offset` is the
  // pointer's offset in the argument resolved with Argument(). Written back
  // with the argument.
  std::uint8_t* Pointee(std::size_t offset, std::size_t length);
  // Stores the client address of another call's resolved argument into the
  // pointer at the start of this call's argument (USBDEVFS_REAPURB hands
  // back the reaped URB this way); the other call's argument is written back
  // with this call. `other` must stay alive until this call completes.
  bool PointArgumentTo(NodeCall& other);

  // Read and write: the client's buffer (read: to fill; write: the data).
  std::uint8_t* Buffer();
  std::size_t Length() const;

  // Ends the client's call with `result` (bytes read or written, or the
  // ioctl's result) or with -1 and `error` (an errno value). Once only;
  // later calls are ignored. Any thread.
  void Complete(long result, int error = 0);
  void Fail(int error) { Complete(-1, error); }
  bool Completed() const;

 private:
  const Kind kind_;
  _UMockdevIoctlClient* client_;
  void* argument_ = nullptr;  // UMockdevIoctlData*, resolved
  std::vector<void*> pointees_;
  mutable std::mutex mutex_;
  bool completed_ = false;
};

using CallPtr = std::shared_ptr<NodeCall>;

// Answers the calls on one emulated device node.
class NodeHandler {
 public:
  virtual ~NodeHandler() = default;
  // On umockdev's worker thread. Complete the call now, or keep it and
  // complete it later from any thread.
  virtual void Handle(const CallPtr& call) = 0;
  // A client opened the node (`key` = NodeCall::ClientKey() of its calls).
  // umockdev tells it on its worker thread once it has taken the client's
  // connection, which may be after the client's open() has returned; a call
  // the client makes later on another open file of the node is handled
  // after it.
  virtual void Opened(const void* key) { (void)key; }
  // The client closed its file descriptor (`key` = NodeCall::ClientKey()).
  virtual void Closed(const void* key) { (void)key; }
};

class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // The sandbox's root (its dev/ and sys/ are what the program sees).
  std::string Root() const;

  // Adds a device and sends its "add" uevent. `parent` is the sysfs path of
  // the parent ("" for a top-level device). Returns the new sysfs path
  // ("/sys/devices/...").
  std::string AddDevice(const std::string& subsystem, const std::string& name, const std::string& parent,
                        const Pairs& attributes, const Pairs& properties);
  void SetAttribute(const std::string& sysPath, const std::string& name, const std::string& value);
  void SetBinaryAttribute(const std::string& sysPath, const std::string& name,
                          const std::vector<std::uint8_t>& value);
  // A link attribute ("driver" -> "../../../bus/usb/drivers/usb").
  void SetLink(const std::string& sysPath, const std::string& name, const std::string& target);

  // Gives the device node `devNode` ("/dev/...", of a device added with
  // that DEVNAME) a handler for its ioctls, reads and writes. A node of that
  // name attached before (a device unplugged, and another plugged whose
  // node has the same name) loses its handler.
  void AttachNode(const std::string& devNode, std::shared_ptr<NodeHandler> handler);
  // The node's file goes away while its device stays in sysfs (a node that
  // vanishes between enumeration and open).
  void RemoveNodeFile(const std::string& devNode);
  // Nobody may open the node (mode 000). A test run as root opens it anyway
  // unless the opening thread runs WithoutAccessOverride.
  void DenyNode(const std::string& devNode);

  void Uevent(const std::string& sysPath, const std::string& action);
  // Sends the "remove" uevent of every device below and at `sysPath`,
  // children first, then removes them with their nodes and the nodes'
  // handlers, so that later devices may have nodes of the same names. A
  // file opened on a removed node keeps the handler it was opened with
  // (umockdev serves an open file through the handler it connected to).
  void Remove(const std::string& sysPath);

 private:
  struct Attachment;
  _UMockdevTestbed* bed_;
  std::vector<std::unique_ptr<Attachment>> attachments_;
  // Attachments replaced by another of their node, kept until the testbed
  // goes: umockdev may still signal them.
  std::vector<std::unique_ptr<Attachment>> replaced_;
};

// Tests that meet a node's permissions as a user without root's override.
using testing::WithoutAccessOverride;

// ------------------------------------------------------------------ USB trees

struct EndpointSpec {
  std::uint8_t address = 0;     // bit 7: IN
  std::uint8_t attributes = 2;  // 2 bulk, 3 interrupt
  std::uint16_t maxPacketSize = 512;
  std::uint8_t interval = 0;
};

struct AltSettingSpec {
  std::vector<EndpointSpec> endpoints;
};

// One interface; a HID interface (class 3) gets a hid device and a hidraw
// node below it, any other interface a node only when `node` names one.
struct InterfaceSpec {
  std::uint8_t number = 0;
  std::uint8_t interfaceClass = 0xFF;
  std::uint8_t subClass = 0;
  std::uint8_t protocol = 0;
  std::vector<AltSettingSpec> settings{AltSettingSpec{}};
  // HID: the report descriptor.
  std::vector<std::uint8_t> reportDescriptor;
  // Another node below the interface: subsystem, name, major:minor and
  // DEVNAME ("/dev/video0"); empty subsystem for none.
  std::string nodeSubsystem;
  std::string nodeName;
  std::string nodeDev;
  std::string nodeDevName;
  // The udev properties of that node beside DEVNAME (what udev's rules
  // add, such as ID_V4L_CAPABILITIES).
  Pairs nodeProperties;
  // HID: the interface's driver binds only later (a driver module loaded
  // on demand): no hid device and hidraw node until AddHidNode.
  bool driverLater = false;
};

struct UsbDeviceSpec {
  std::uint16_t vendorId = 0x5C93;
  std::uint16_t productId = 0x0002;
  std::uint16_t bcdDevice = 0x0100;
  std::uint8_t deviceClass = 0;  // 9: a hub
  std::string serial = "USB0001";
  std::string manufacturer = "Bexlon";
  std::string product = "Bar";
  // sysfs "speed": "1.5", "12", "480", "5000", "10000".
  std::string speed = "480";
  std::uint8_t busNumber = 1;
  std::uint8_t deviceNumber = 2;
  // The kernel name: "1-1" (bus 1, root port 1), "1-2.3" (port 3 of the hub
  // at 1-2); the parent is its prefix ("usb1" for "1-1").
  std::string sysName = "1-1";
  // Hubs only: the number of ports.
  std::uint8_t ports = 0;
  std::vector<InterfaceSpec> interfaces;
  // False: the device is not authorised yet (sysfs "authorized" 0, as
  // USB-guarding tools leave new devices): it has no configuration and no
  // interfaces until it is authorised (AddInterfaces).
  bool authorized = true;
};

// What AddUsbDevice made: sysfs paths and device nodes.
struct UsbDeviceNodes {
  std::string sysPath;
  // "/dev/bus/usb/BBB/DDD".
  std::string usbfsNode;
  // Per interface, in the order of UsbDeviceSpec::interfaces: the interface's sysfs path and its node
  // ("/dev/hidrawN" for HID interfaces; empty when it has none).
  std::vector<std::string> interfacePaths;
  std::vector<std::string> interfaceNodes;
};

// The device descriptor and the one configuration descriptor of `spec`, as
// sysfs "descriptors" holds them.
std::vector<std::uint8_t> DescriptorsOf(const UsbDeviceSpec& spec);

// Adds a root hub "usb<bus>" with `ports` ports (once per bus) and returns
// its sysfs path.
std::string AddRootHub(Testbed& bed, std::uint8_t bus, std::uint8_t ports, const std::string& speed = "480");

// Called with each device node ("/dev/hidraw3") and the index of its
// interface among `spec.interfaces` just before the node's device is added,
// so that the node has its handler when its "add" uevent goes out.
using BeforeNode = std::function<void(const std::string& devNode, std::size_t interfaceIndex)>;

// Adds the device under its parent (a root hub or hub added before) with
// its interfaces and nodes, unless it is not authorised. As in the kernel,
// hid devices take their ids from `nextHid`, which it advances (an id is
// never given twice), and hidraw nodes the lowest numbers no present node
// has (a device plugged in after another left gets that one's hidraw
// names). Node files are created.
UsbDeviceNodes AddUsbDevice(Testbed& bed, const UsbDeviceSpec& spec, int& nextHid,
                            const BeforeNode& beforeNode = {});
// Authorises a device added unauthorised, as the kernel does: its
// configuration is set, then each interface comes with its nodes ("add"
// uevents, and "bind" of each HID interface whose driver binds); the device
// itself gets no uevent.
void AddInterfaces(Testbed& bed, const UsbDeviceSpec& spec, UsbDeviceNodes& nodes, int& nextHid,
                   const BeforeNode& beforeNode = {});
// The hid device and hidraw node of HID interface `index` (one whose driver
// binds later), then the interface's "bind".
void AddHidNode(Testbed& bed, const UsbDeviceSpec& spec, std::size_t index, UsbDeviceNodes& nodes,
                int& nextHid, const BeforeNode& beforeNode = {});

}  // namespace bexlon::testing::linuxbed
