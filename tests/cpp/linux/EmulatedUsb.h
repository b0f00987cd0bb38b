// USB devices on a umockdev testbed whose nodes answer like the kernel's:
// hidraw nodes (report descriptor, raw info, feature reports, interrupt
// reads and writes) and the usbfs node (what libusb asks of it: descriptors,
// connection info, claims, bulk URBs). The device behind them is a responder
// of the simulated bus's kind (platform/usb/sim): every frame written to the
// device reaches it as a `Transfer`, and the frames it returns become the
// device's next input reports (per HID interface) or bulk IN data. So the
// mock logic that answers the simulated bus (mock::sim::MockUsbDevice, the
// boot loader) answers here too, through the real Linux backend.
//
//   Bench bench;                                  // a testbed with root hubs
//   auto bar = bench.Plug(BarUsbSpec("1-1", "SN1"), responder);
//   ... the code under test sees /sys, /dev/hidrawN, /dev/bus/usb/001/002 ...
//   bench.Unplug(*bar);                           // kept calls fail, uevents, tree gone
//
// Kernel behaviour the nodes keep: a read with no report waiting returns
// EAGAIN after a short hold (the backend opens nodes non-blocking; the hold
// keeps its poll loop from spinning, since a testbed node always polls
// ready); after an unplug a waiting read fails with EIO, and every later
// call with ENODEV (reads EIO), as hidraw and usbfs do; bulk URBs in flight
// are reaped with -ESHUTDOWN, then reaps fail with ENODEV; a bulk IN URB
// ends with a short packet or a full buffer (a frame of whole packets that
// leaves room keeps it waiting for more, and a discarded URB keeps the
// bytes it got); an interface is
// claimed by one open file of the usbfs node at a time (another file's claim
// fails with EBUSY and finds usbfs as the interface's driver).
//
// Threading: the nodes run on umockdev's worker thread, responders too (on
// the writing client's behalf); held calls are completed by the device's own
// timer thread. Bench members are called by the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Testbed.h"
#include "platform/Guid.h"
#include "platform/usb/sim/SimulatedBus.h"

namespace bexlon::testing::linuxbed {

namespace usbsim = platform::usb::sim;
using Frame = std::vector<std::uint8_t>;

// Failures a device's nodes give only when a test asks for them; 0 keeps
// the kernel's usual answers.
struct NodeFaults {
  // Every call on a hidraw node once the device is gone (0: ENODEV, reads
  // EIO, as hidraw answers; another error stands for a driver or kernel
  // that answers otherwise).
  int goneError = 0;
  // Every ioctl on a hidraw node (a node that does not answer as hidraw).
  int hidIoctlError = 0;
  // HIDIOCGRAWINFO alone on a hidraw node (a driver that gives the report
  // descriptor but not the bus and ids).
  int hidRawInfoError = 0;
  // Interrupt writes on a hidraw node (ETIMEDOUT: the device does not take
  // the report and the kernel's own time-out ends the write).
  int hidWriteError = 0;
  // Every call on the usbfs node (a node libusb will not take).
  int usbfsError = 0;
};

struct EmulatedStats {
  // Interrupt reads and bulk IN URBs waiting for the device right now.
  std::size_t waitingReads = 0;
  std::size_t submittedUrbs = 0;
  std::size_t discardedUrbs = 0;
  std::size_t claims = 0;
  std::size_t detachedDrivers = 0;
  // Every ioctl, read and write the device's hidraw nodes, and its usbfs
  // node, were given.
  std::size_t hidrawCalls = 0;
  std::size_t usbfsCalls = 0;
};

class EmulatedDevice : public std::enable_shared_from_this<EmulatedDevice> {
 public:
  EmulatedDevice(UsbDeviceSpec spec, usbsim::Responder responder);
  ~EmulatedDevice();
  EmulatedDevice(const EmulatedDevice&) = delete;
  EmulatedDevice& operator=(const EmulatedDevice&) = delete;

  const UsbDeviceSpec& Spec() const { return spec_; }
  const UsbDeviceNodes& Nodes() const { return nodes_; }

  // The handler of the device's n-th HID interface (in the order of its
  // UsbDeviceSpec::interfaces), and of
  // its usbfs node.
  std::shared_ptr<NodeHandler> HidrawHandler(std::size_t collection);
  std::shared_ptr<NodeHandler> UsbfsHandler();

  // Queues an input report of HID interface `collection`, or bulk IN data.
  void Queue(bool bulk, std::size_t collection, Frame frame);
  // Every frame written to the device, in order.
  std::vector<usbsim::Transfer> Written() const;
  EmulatedStats Stats() const;
  // The device leaves: calls kept waiting fail at once, later calls fail.
  void Disconnect();
  void SetFaults(const NodeFaults& faults);
  NodeFaults Faults() const;
  bool Connected() const;
  // Holds the next ioctl `request` on one of the device's hidraw nodes: it
  // is answered as the device answers it then, and its caller gets the
  // answer only at ReleaseHeldIoctl, as a caller held up in the kernel does
  // (by the hidraw lock that a write stuck elsewhere holds) while the
  // device may leave meanwhile. One held ioctl at a time.
  void HoldNextHidrawIoctl(unsigned long request);
  bool IoctlHeld() const;
  void ReleaseHeldIoctl();
  // An interface whose kernel driver is bound (usbfs reports it; libusb
  // must detach it before it claims the interface).
  void SetDriverBound(std::uint8_t interfaceNumber, bool bound);
  bool DriverBound(std::uint8_t interfaceNumber) const;

 private:
  friend class Bench;
  class Hidraw;
  class Usbfs;
  struct HeldIoctl {
    CallPtr call;
    long result = 0;
    int error = 0;
  };
  struct HeldCall {
    CallPtr call;
    bool bulk = false;
    std::size_t collection = 0;
    std::chrono::steady_clock::time_point until;
  };
  // A bulk IN URB waiting for data: its submission (whose argument is the
  // URB), its address in the client, its buffer, the bytes it holds so far
  // and its endpoint's packet size.
  struct PendingUrb {
    CallPtr submit;
    unsigned long address = 0;
    std::uint8_t* buffer = nullptr;
    std::size_t length = 0;
    std::size_t filled = 0;
    std::size_t maxPacket = 512;
  };

  void Deliver(usbsim::TransferKind kind, std::size_t function, const std::uint8_t* data, std::size_t length,
               bool bulk, std::size_t inFunction);
  // Completes held reads that have data now or whose hold ran out. Called
  // with `mutex_` held.
  void ServeLocked();
  void TimerLoop();

  const UsbDeviceSpec spec_;
  UsbDeviceNodes nodes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const usbsim::Responder> responder_;
  bool connected_ = true;
  bool stopping_ = false;
  NodeFaults faults_;
  std::vector<std::deque<Frame>> hidIn_;
  std::deque<Frame> bulkIn_;
  std::vector<usbsim::Transfer> written_;
  std::deque<HeldCall> held_;
  std::deque<PendingUrb> pendingUrbs_;
  // Completed URBs not reaped yet, and the last ones reaped.
  std::deque<CallPtr> doneUrbs_;
  std::deque<CallPtr> reaped_;
  std::map<std::uint8_t, bool> driverBound_;
  unsigned long holdRequest_ = 0;  // 0: none to hold
  HeldIoctl heldIoctl_;
  // The handlers of nodes other than hidraw, by interface index.
  std::map<std::size_t, std::shared_ptr<NodeHandler>> otherNodes_;
  EmulatedStats stats_;
  std::thread timer_;
};

// A USB bar of the maker: HID interfaces for the firmware protocols (usage
// page 0xFFA0), the configuration protocol (0xFFA2) and, with `quorlink`, QLP
// (0xFFCC), each with the report ids the bar uses; with `bulk`, a vendor
// interface with bulk OUT 0x01 and IN 0x81 of 512 bytes; and a audio control
// interface bound to its driver, which the backend must leave alone.
UsbDeviceSpec BarUsbSpec(const std::string& sysName, const std::string& serial, std::uint16_t productId,
                         bool quorlink, bool bulk);
// Another maker's keyboard: one HID interface on usage page 1, usage 6.
UsbDeviceSpec KeyboardUsbSpec(const std::string& sysName);
// A hub with `ports` ports.
UsbDeviceSpec HubUsbSpec(const std::string& sysName, std::uint8_t ports, const std::string& speed);

// A sound card under a USB device's audio interface at `interfacePath`, as
// snd-usb-audio makes it: "card<number>" with ALSA id `id` and udev's ID_ID
// `usbId` (the name sound servers give it), with one playback and one
// capture PCM device. Returns the card's sysfs path.
std::string AddSoundCard(Testbed& bed, const std::string& interfacePath, int number, const std::string& id,
                         const std::string& usbId);

// The container id the USB backends give the USB device at `sysPath` (a
// test failure, and the null id, when it is none).
platform::Guid ContainerOf(const std::string& sysPath);

// A testbed with root hub usb1 (8 ports) whose devices are EmulatedDevices.
class Bench {
 public:
  Bench();
  ~Bench();

  Testbed& Bed() { return bed_; }
  // Adds the device with its nodes attached: the "add" uevents go out, then
  // the device's "bind", as the kernel sends them. `nodes` answers the other
  // nodes of interfaces (video4linux nodes, say), by their index in
  // `spec.interfaces`; they are attached before the "bind".
  std::shared_ptr<EmulatedDevice> Plug(UsbDeviceSpec spec, usbsim::Responder responder = {},
                                       const std::map<std::size_t, std::shared_ptr<NodeHandler>>& nodes = {});
  // Plugs the device as Plug does, with the device number `deviceNumber`:
  // the number a port's next device gets once the bus's count has wrapped
  // round to it (after 127 plugs on the bus), such as a number a device
  // plugged before had.
  std::shared_ptr<EmulatedDevice> PlugNumbered(UsbDeviceSpec spec, std::uint8_t deviceNumber,
                                               usbsim::Responder responder = {});
  // Authorises a device plugged unauthorised (UsbDeviceSpec::authorized):
  // its interfaces and nodes come, without a uevent of the device itself.
  void Authorize(EmulatedDevice& device);
  // Binds the driver of HID interface `interfaceIndex` (in `interfaces` order) of a
  // device plugged with that interface's driver bound later: its hidraw
  // node comes.
  void BindHidDriver(EmulatedDevice& device, std::size_t interfaceIndex);
  // Adds a hub (no nodes of ours).
  void PlugHub(const UsbDeviceSpec& spec);
  // Disconnects the device, sends the "remove" uevents and removes its tree.
  void Unplug(EmulatedDevice& device);

 private:
  void Bind(const std::string& sysPath);
  // Attaches the handler of each node of `device` as the node is made.
  BeforeNode Attacher(EmulatedDevice& device);

  Testbed bed_;
  int nextHid_ = 0;
  std::uint8_t nextAddress_ = 2;
  std::vector<std::shared_ptr<EmulatedDevice>> devices_;
};

}  // namespace bexlon::testing::linuxbed
