/*
 * Emulates USB devices on a umockdev testbed: specs describe a device, Bench puts it into the
 * testbed's sysfs, and two node handlers answer the calls on its hidraw and usbfs nodes. Both
 * handlers work on one shared EmulatedDevice, whose mutex guards the input queues, the URB lists
 * and the calls held open. Input comes from Queue or from a responder's replies to written data,
 * and ServeLocked matches it with waiting URBs, reads and reaps. Code that adds input or a waiting
 * call does so under the mutex, then calls ServeLocked and wakes the timer thread, which ends held
 * calls at their deadline.
 */
#include "EmulatedUsb.h"

#include <gtest/gtest.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/linux/Udev.h"

namespace bexlon::testing::linuxbed {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// How long a read with nothing to read is kept before it answers EAGAIN.
constexpr auto kReadHold = 10ms;

// A vendor collection: usage page, usage 1, then one report of 63 data bytes
// per id and kind (input 0x81, output 0x91, feature 0xB1 main items).
std::vector<std::uint8_t> VendorReportDescriptor(std::uint16_t page,
                                                 const std::vector<std::uint8_t>& inputIds,
                                                 const std::vector<std::uint8_t>& outputIds,
                                                 const std::vector<std::uint8_t>& featureIds) {
  // The usage page takes two bytes, low byte first: 0xFFA0 becomes 0xA0, 0xFF. The logical maximum
  // 255 also needs the two-byte item 0x26, because HID reads a one-byte 0xFF as -1. Report size 8
  // and count 63 are global items, so they stay in force for each report added below.
  std::vector<std::uint8_t> d = {0x06,
                                 static_cast<std::uint8_t>(page & 0xFF),
                                 static_cast<std::uint8_t>(page >> 8),
                                 0x09,
                                 0x01,
                                 0xA1,
                                 0x01,
                                 0x15,
                                 0x00,
                                 0x26,
                                 0xFF,
                                 0x00,
                                 0x75,
                                 0x08,
                                 0x95,
                                 63};
  // Each report repeats its usage, since a usage is a local item that a main item uses up. With
  // its id byte a report is 64 bytes long, which fits one packet of the endpoints HidInterface
  // declares.
  const auto reports = [&d](const std::vector<std::uint8_t>& ids, std::uint8_t main) {
    for (std::uint8_t id : ids) d.insert(d.end(), {0x85, id, 0x09, 0x01, main, 0x02});
  };
  reports(inputIds, 0x81);
  reports(outputIds, 0x91);
  reports(featureIds, 0xB1);
  d.push_back(0xC0);
  return d;
}

// Endpoint addresses follow from the interface number, so HID interfaces of one device never share
// one: interface 1 gets IN 0x82, and interface 3 gets IN 0x84 and, with interruptOut, OUT 0x04.
InterfaceSpec HidInterface(std::uint8_t number, std::vector<std::uint8_t> descriptor, bool interruptOut) {
  InterfaceSpec i;
  i.number = number;
  i.interfaceClass = 3;
  std::vector<EndpointSpec> endpoints = {EndpointSpec{static_cast<std::uint8_t>(0x81 + number), 3, 64, 1}};
  if (interruptOut) endpoints.push_back(EndpointSpec{static_cast<std::uint8_t>(0x01 + number), 3, 64, 1});
  i.settings = {AltSettingSpec{endpoints}};
  i.reportDescriptor = std::move(descriptor);
  return i;
}

}  // namespace

// The optional interfaces come last, so the numbers 0 to 2 are the same in each variant. The bulk
// interface is number 4 with quorlink and 3 without it. Its endpoints 0x81 and 0x01 stay clear of
// the HID ones, which start at 0x82.
UsbDeviceSpec BarUsbSpec(const std::string& sysName, const std::string& serial, std::uint16_t productId,
                         bool quorlink, bool bulk) {
  UsbDeviceSpec spec;
  spec.productId = productId;
  spec.serial = serial;
  spec.product = "Bexlon Bar";
  spec.sysName = sysName;
  InterfaceSpec audio;
  audio.number = 0;
  audio.interfaceClass = 1;
  audio.subClass = 1;
  spec.interfaces.push_back(audio);
  spec.interfaces.push_back(
      HidInterface(1, VendorReportDescriptor(0xFFA0, {}, {}, {0x66, 0x67, 0x68}), false));
  spec.interfaces.push_back(HidInterface(2, VendorReportDescriptor(0xFFA2, {}, {}, {0x6A}), false));
  std::uint8_t next = 3;
  // When present this is HID collection 2, after interfaces 1 and 2, and the one HID interface
  // here with an interrupt OUT endpoint.
  if (quorlink)
    spec.interfaces.push_back(HidInterface(next++, VendorReportDescriptor(0xFFCC, {0xCC}, {0xCC}, {}), true));
  if (bulk) {
    InterfaceSpec vendor;
    vendor.number = next;
    vendor.interfaceClass = 0xFF;
    vendor.settings = {AltSettingSpec{{EndpointSpec{0x01, 2, 512, 0}, EndpointSpec{0x81, 2, 512, 0}}}};
    spec.interfaces.push_back(vendor);
  }
  return spec;
}

// The speed "1.5" is more than a label: the usbfs handler derives the slow flag of
// USBDEVFS_CONNECTINFO and the low speed of USBDEVFS_GET_SPEED from this string.
UsbDeviceSpec KeyboardUsbSpec(const std::string& sysName) {
  UsbDeviceSpec spec;
  spec.vendorId = 0x046D;
  spec.productId = 0xC31C;
  spec.serial = "";
  spec.manufacturer = "Other";
  spec.product = "Keyboard";
  spec.speed = "1.5";
  spec.sysName = sysName;
  // Generic desktop, keyboard: eight modifier bits, six key bytes.
  std::vector<std::uint8_t> descriptor = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0,
                                          0x29, 0xE7, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08,
                                          0x81, 0x02, 0x95, 0x06, 0x75, 0x08, 0x26, 0xFF, 0x00, 0x19,
                                          0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0xC0};
  spec.interfaces.push_back(HidInterface(0, descriptor, false));
  return spec;
}

// Class 9 on the interface makes EmulatedDevice count a driver as bound to it, if the spec is used
// for one; PlugHub itself creates just the testbed's entries.
UsbDeviceSpec HubUsbSpec(const std::string& sysName, std::uint8_t ports, const std::string& speed) {
  UsbDeviceSpec spec;
  spec.vendorId = 0x2109;
  spec.productId = 0x2817;
  spec.deviceClass = 9;
  spec.serial = "";
  spec.manufacturer = "Hubs";
  spec.product = "Hub";
  spec.speed = speed;
  spec.sysName = sysName;
  spec.ports = ports;
  InterfaceSpec hub;
  hub.interfaceClass = 9;
  hub.settings = {AltSettingSpec{{EndpointSpec{0x81, 3, 1, 12}}}};
  spec.interfaces.push_back(hub);
  return spec;
}

// The PCM devices are children of the card, and the card is a child of the interface, so a walk up
// from a PCM device reaches the USB device. Card 1 gives pcmC1D0p and pcmC1D0c below card1.
// Returns the card's sysfs path, not a PCM's.
std::string AddSoundCard(Testbed& bed, const std::string& interfacePath, int number, const std::string& id,
                         const std::string& usbId) {
  const std::string card = "card" + std::to_string(number);
  const std::string path = bed.AddDevice(
      "sound", card, interfacePath, {{"number", std::to_string(number)}, {"id", id}}, {{"ID_ID", usbId}});
  for (const char* direction : {"p", "c"}) {
    const std::string pcm = "pcmC" + std::to_string(number) + "D0" + direction;
    bed.AddDevice("sound", pcm, path, {{"dev", "116:" + std::to_string(16 * number)}},
                  {{"DEVNAME", "/dev/snd/" + pcm}});
  }
  return path;
}

// Goes through the same platform udev helpers as the code under test, so the expected id is not
// computed a second way. If no USB device is found the test is marked as failed but goes on with a
// default Guid.
platform::Guid ContainerOf(const std::string& sysPath) {
  const auto udev = platform::linuxdev::NewUdev();
  platform::linuxdev::UdevDevicePtr device(udev_device_new_from_syspath(udev.get(), sysPath.c_str()));
  const auto usb = platform::linuxdev::UsbDeviceOf(device.get());
  EXPECT_TRUE(usb.has_value()) << sysPath;
  return usb ? platform::linuxdev::ContainerIdOf(*usb) : platform::Guid{};
}

// ------------------------------------------------------------------ device

EmulatedDevice::EmulatedDevice(UsbDeviceSpec spec, usbsim::Responder responder)
    : spec_(std::move(spec)), responder_(std::make_shared<const usbsim::Responder>(std::move(responder))) {
  // Input queues are indexed by the position among the HID interfaces, not by interface number:
  // the bar's interfaces 1, 2 and 3 are collections 0, 1 and 2.
  std::size_t collections = 0;
  for (const auto& i : spec_.interfaces) {
    if (i.interfaceClass == 3) ++collections;
    // An audio, video or hub interface has its kernel driver bound, and so
    // does the maker's vendor interface (which the backend may detach).
    if (i.interfaceClass == 1 || i.interfaceClass == 14 || i.interfaceClass == 9 ||
        i.interfaceClass == 0xFF) {
      driverBound_[i.number] = true;
    }
  }
  hidIn_.resize(collections);
  // Started last, because the loop uses the queues and lists at once.
  timer_ = std::thread([this] { TimerLoop(); });
}

// With connected_ false, ServeLocked ends each held call: a read fails, and a reap gets a finished
// URB or ENODEV. The join must come after the lock's scope, since TimerLoop needs the mutex to
// wake up and see stopping_.
EmulatedDevice::~EmulatedDevice() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    connected_ = false;
    ServeLocked();
    changed_.notify_all();
  }
  timer_.join();
}

// Serves what is due, then sleeps until the earliest deadline of a held call. The deadline is
// worked out anew on each pass, so a spurious or early wake does no harm. Whoever adds a held call
// must notify changed_, or the loop sleeps past that call's deadline.
void EmulatedDevice::TimerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    ServeLocked();
    auto next = Clock::time_point::max();
    for (const auto& held : held_) next = std::min(next, held.until);
    // No held call means no deadline: the loop then waits for a notification alone instead of
    // passing the clock's maximum to a timed wait.
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next);
    }
  }
}

// Input for a device that is gone, or for a collection it does not have, is dropped silently. With
// bulk set, the collection is ignored, as there is one bulk queue per device.
void EmulatedDevice::Queue(bool bulk, std::size_t collection, Frame frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!connected_) return;
  if (bulk) {
    bulkIn_.push_back(std::move(frame));
  } else if (collection < hidIn_.size()) {
    hidIn_[collection].push_back(std::move(frame));
  }
  ServeLocked();
  changed_.notify_all();
}

std::vector<usbsim::Transfer> EmulatedDevice::Written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

// waitingReads is worked out at the time of the call: the IN URBs still pending plus the held
// hidraw reads. Held reaps are left out, since they wait for a URB and not for data. Two pending
// URBs, one held reap and one held hidraw read give 3.
EmulatedStats EmulatedDevice::Stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  EmulatedStats stats = stats_;
  stats.waitingReads = pendingUrbs_.size();
  for (const auto& held : held_) stats.waitingReads += held.bulk ? 0 : 1;
  return stats;
}

// Everything is changed before ServeLocked runs, so that waiting calls see the final state. With
// one URB in flight and two held reaps, the first reap gets the killed URB and the second fails
// with ENODEV. A second Disconnect finds nothing left to end.
void EmulatedDevice::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  connected_ = false;
  // Empties the queues but keeps their number: ServeLocked indexes hidIn_ by a held read's
  // collection before it looks at connected_.
  hidIn_.assign(hidIn_.size(), {});
  bulkIn_.clear();
  // usbfs kills the URBs in flight: they are reaped with -ESHUTDOWN.
  for (PendingUrb& pending : pendingUrbs_) {
    auto* urb = reinterpret_cast<usbdevfs_urb*>(pending.submit->Argument(sizeof(usbdevfs_urb)));
    urb->status = -ESHUTDOWN;
    urb->actual_length = 0;
    doneUrbs_.push_back(std::move(pending.submit));
  }
  pendingUrbs_.clear();
  ServeLocked();
  changed_.notify_all();
}

// A handler takes a copy of the faults as a call begins, so a change applies to later calls. A
// read already held is the exception: ServeLocked looks up goneError when the device goes.
void EmulatedDevice::SetFaults(const NodeFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

NodeFaults EmulatedDevice::Faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

bool EmulatedDevice::Connected() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connected_;
}

// Arms one hold; 0 means none. A matching ioctl does its work, then stays unanswered until
// ReleaseHeldIoctl, and IoctlHeld tells the test when that point is reached. A call that fails
// earlier, through a fault or an unplug, leaves the hold armed.
void EmulatedDevice::HoldNextHidrawIoctl(unsigned long request) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdRequest_ = request;
}

bool EmulatedDevice::IoctlHeld() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heldIoctl_.call != nullptr;
}

// The call is taken out under the lock and completed after it, so completing it cannot block other
// users of the device. With nothing held this does nothing.
void EmulatedDevice::ReleaseHeldIoctl() {
  HeldIoctl held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(held, heldIoctl_);
  }
  if (held.call) held.call->Complete(held.result, held.error);
}

void EmulatedDevice::SetDriverBound(std::uint8_t interfaceNumber, bool bound) {
  std::lock_guard<std::mutex> lock(mutex_);
  driverBound_[interfaceNumber] = bound;
}

// An interface without an entry counts as unbound. The constructor makes entries for audio, video,
// hub and vendor interfaces, so a HID interface is unbound here until SetDriverBound says
// otherwise.
bool EmulatedDevice::DriverBound(std::uint8_t interfaceNumber) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = driverBound_.find(interfaceNumber);
  return it != driverBound_.end() && it->second;
}

// Records the data, asks the responder and queues its replies, all on the caller's thread, so the
// replies are there before the caller's write or ioctl completes. `function` is what the record
// shows (a collection, or an endpoint address for bulk); `inFunction` is the collection that
// receives the replies.
void EmulatedDevice::Deliver(usbsim::TransferKind kind, std::size_t function, const std::uint8_t* data,
                             std::size_t length, bool bulk, std::size_t inFunction) {
  usbsim::Transfer transfer;
  transfer.kind = kind;
  transfer.function = function;
  transfer.data.assign(data, data + length);
  std::shared_ptr<const usbsim::Responder> respond;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the responder is asked, so Written shows the data even when there is no
    // responder or it gives no reply.
    written_.push_back(transfer);
    respond = responder_;
  }
  if (!respond || !*respond) return;
  // Without the lock: a responder may take its time.
  std::vector<Frame> replies = (*respond)(transfer);
  std::lock_guard<std::mutex> lock(mutex_);
  // The device may have been unplugged while the responder ran without the lock; its replies are
  // then dropped, as Disconnect has already emptied the queues.
  if (!connected_) return;
  for (auto& reply : replies) {
    if (bulk) {
      bulkIn_.push_back(std::move(reply));
    } else if (inFunction < hidIn_.size()) {
      hidIn_[inFunction].push_back(std::move(reply));
    }
  }
  ServeLocked();
  changed_.notify_all();
}

// ------------------------------------------------------------------ hidraw

class EmulatedDevice::Hidraw final : public NodeHandler {
 public:
  Hidraw(std::shared_ptr<EmulatedDevice> device, std::size_t collection, const InterfaceSpec& spec)
      : device_(std::move(device)), collection_(collection), descriptor_(spec.reportDescriptor) {}

  // Calls are counted first, so failed ones count too. The order of the checks sets which error
  // wins: an unplugged device comes before the hidraw faults, and goneError replaces the usual EIO
  // for a read and ENODEV for the rest.
  void Handle(const CallPtr& call) override {
    EmulatedDevice& d = *device_;
    {
      // Held for the count alone: Faults and Connected lock the same mutex, which is not
      // recursive.
      std::lock_guard<std::mutex> lock(d.mutex_);
      ++d.stats_.hidrawCalls;
    }
    const NodeFaults faults = d.Faults();
    if (!d.Connected()) {
      if (faults.goneError != 0) return call->Fail(faults.goneError);
      call->Fail(call->kind() == NodeCall::Kind::Read ? EIO : ENODEV);
      return;
    }
    if (call->kind() == NodeCall::Kind::Ioctl && faults.hidIoctlError != 0) {
      return call->Fail(faults.hidIoctlError);
    }
    if (call->kind() == NodeCall::Kind::Ioctl && faults.hidRawInfoError != 0 &&
        call->Request() == HIDIOCGRAWINFO) {
      return call->Fail(faults.hidRawInfoError);
    }
    if (call->kind() == NodeCall::Kind::Write && faults.hidWriteError != 0) {
      return call->Fail(faults.hidWriteError);
    }
    switch (call->kind()) {
      case NodeCall::Kind::Read: {
        std::lock_guard<std::mutex> lock(d.mutex_);
        // Each read goes through held_, even when a report is queued; ServeLocked then answers it
        // at once. Otherwise it stays there until input, an unplug or the deadline 10 ms later.
        // Reads of one collection are answered in the order they came.
        d.held_.push_back(HeldCall{call, false, collection_, Clock::now() + kReadHold});
        d.ServeLocked();
        d.changed_.notify_all();
        return;
      }
      case NodeCall::Kind::Write:
        // Delivered before the write completes, so a test that sees the write return finds the
        // data in Written.
        d.Deliver(usbsim::TransferKind::InterruptOut, collection_, call->Buffer(), call->Length(), false,
                  collection_);
        call->Complete(static_cast<long>(call->Length()));
        return;
      case NodeCall::Kind::Ioctl: {
        const Answer answer = Ioctl(*call);
        {
          // The answer is in the call's argument now; a held call returns
          // it to its caller when the test releases it.
          std::lock_guard<std::mutex> lock(d.mutex_);
          if (d.holdRequest_ != 0 && d.holdRequest_ == call->Request()) {
            d.holdRequest_ = 0;
            d.heldIoctl_ = HeldIoctl{call, answer.result, answer.error};
            return;
          }
        }
        call->Complete(answer.result, answer.error);
        return;
      }
    }
  }

 private:
  // An ioctl's result, or -1 and the errno value.
  struct Answer {
    long result = 0;
    int error = 0;
  };
  static Answer Failed(int error) { return Answer{-1, error}; }

  Answer Ioctl(NodeCall& call) {
    EmulatedDevice& d = *device_;
    const unsigned long request = call.Request();
    if (request == HIDIOCGRAWINFO) {
      auto* info = reinterpret_cast<hidraw_devinfo*>(call.Argument(sizeof(hidraw_devinfo)));
      if (info == nullptr) return Failed(EFAULT);
      info->bustype = 3;  // BUS_USB
      // The field is signed, so ids from 0x8000 up are stored as negative numbers with the same
      // bits: 0xC31C becomes -15588. A reader must cast back to 16 unsigned bits before comparing.
      info->vendor = static_cast<__s16>(d.spec_.vendorId);
      info->product = static_cast<__s16>(d.spec_.productId);
      return Answer{};
    }
    if (request == HIDIOCGRDESCSIZE) {
      auto* size = reinterpret_cast<int*>(call.Argument(sizeof(int)));
      if (size == nullptr) return Failed(EFAULT);
      *size = static_cast<int>(descriptor_.size());
      return Answer{};
    }
    if (request == HIDIOCGRDESC) {
      auto* out =
          reinterpret_cast<hidraw_report_descriptor*>(call.Argument(sizeof(hidraw_report_descriptor)));
      if (out == nullptr) return Failed(EFAULT);
      // The caller sets the size beforehand. A size above the struct's array would let the copy
      // run past it; a smaller one gets the first bytes of the descriptor.
      if (out->size > HID_MAX_DESCRIPTOR_SIZE) return Failed(EINVAL);
      const std::size_t n = std::min<std::size_t>(out->size, descriptor_.size());
      std::copy_n(descriptor_.begin(), n, out->value);
      return Answer{};
    }
    // The feature report requests carry the buffer length in the request number, so requests for
    // 64 and 65 bytes differ and cannot be compared with one constant. Type, number and length are
    // taken apart instead.
    const unsigned type = _IOC_TYPE(request);
    const unsigned number = _IOC_NR(request);
    const std::size_t length = _IOC_SIZE(request);
    if (type == 'H' && (number == 0x06 || number == 0x07) && length > 0) {
      std::uint8_t* buffer = call.Argument(length);
      if (buffer == nullptr) return Failed(EFAULT);
      if (number == 0x06) {  // HIDIOCSFEATURE
        d.Deliver(usbsim::TransferKind::SetFeature, collection_, buffer, length, false, collection_);
        return Answer{static_cast<long>(length)};
      }
      // HIDIOCGFEATURE: the report the device holds, or zeros.
      std::lock_guard<std::mutex> lock(d.mutex_);
      // Feature answers come from the queue that interrupt reads use too, so a queued report goes
      // to whichever asks first, and the report id asked for does not select one.
      auto& queue = d.hidIn_[collection_];
      // Byte 0 keeps the caller's report id when nothing is queued. A queued report is copied from
      // byte 0 on: 10 bytes into a 64-byte buffer leave 54 zeros after them, and the result is
      // still 64.
      std::fill(buffer + 1, buffer + length, std::uint8_t{0});
      if (!queue.empty()) {
        const Frame report = std::move(queue.front());
        queue.pop_front();
        std::copy_n(report.begin(), std::min(length, report.size()), buffer);
      }
      return Answer{static_cast<long>(length)};
    }
    return Failed(ENOTTY);
  }

  std::shared_ptr<EmulatedDevice> device_;
  const std::size_t collection_;
  const std::vector<std::uint8_t> descriptor_;
};

// ------------------------------------------------------------------ usbfs

class EmulatedDevice::Usbfs final : public NodeHandler {
 public:
  // Reads the spec through device_, as the parameter has been moved from by then. device_ must
  // therefore stay declared before descriptors_.
  explicit Usbfs(std::shared_ptr<EmulatedDevice> device)
      : device_(std::move(device)), descriptors_(DescriptorsOf(device_->spec_)) {}

  void Handle(const CallPtr& call) override {
    EmulatedDevice& d = *device_;
    {
      std::lock_guard<std::mutex> lock(d.mutex_);
      ++d.stats_.usbfsCalls;
    }
    // This fault comes before all else, so it also fails descriptor reads and reaps.
    if (const int error = d.Faults().usbfsError; error != 0) return call->Fail(error);
    if (call->kind() == NodeCall::Kind::Read) {
      // The descriptors, as usbfs gives them from the start of the file.
      std::lock_guard<std::mutex> lock(mutex_);
      // Each open file has its own offset, starting at 0. With 50 bytes of descriptors, a read of
      // 18 gives 18, a read of 64 gives the other 32, and the next gives 0, the end of the file.
      std::size_t& at = offsets_[call->ClientKey()];
      const std::size_t n = std::min(call->Length(), descriptors_.size() - std::min(at, descriptors_.size()));
      std::copy_n(descriptors_.begin() + static_cast<std::ptrdiff_t>(at), n, call->Buffer());
      at += n;
      return call->Complete(static_cast<long>(n));
    }
    if (call->kind() == NodeCall::Kind::Write) return call->Fail(EINVAL);
    const unsigned long request = call->Request();
    // A reap still hands out the URBs killed by the unplug; every other
    // request of a device that is gone fails.
    const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    if (!d.Connected() && !reap) return call->Fail(ENODEV);
    switch (request) {
      case USBDEVFS_CONNECTINFO: {
        auto* info = reinterpret_cast<usbdevfs_connectinfo*>(call->Argument(sizeof(usbdevfs_connectinfo)));
        if (info == nullptr) return call->Fail(EFAULT);
        info->devnum = d.spec_.deviceNumber;
        info->slow = d.spec_.speed == "1.5" ? 1 : 0;
        return call->Complete(0);
      }
      case USBDEVFS_GET_CAPABILITIES: {
        auto* caps = reinterpret_cast<std::uint32_t*>(call->Argument(sizeof(std::uint32_t)));
        if (caps == nullptr) return call->Fail(EFAULT);
        *caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
        return call->Complete(0);
      }
      case USBDEVFS_GET_SPEED: {
        const std::string& s = d.spec_.speed;
        // The speed is the ioctl's result, not written to its argument. A string not listed here,
        // such as "10000", counts as SuperSpeed Plus.
        const long speed = s == "1.5"    ? USB_SPEED_LOW
                           : s == "12"   ? USB_SPEED_FULL
                           : s == "480"  ? USB_SPEED_HIGH
                           : s == "5000" ? USB_SPEED_SUPER
                                         : USB_SPEED_SUPER_PLUS;
        return call->Complete(speed);
      }
      case USBDEVFS_CONTROL:
        return Control(call);
      case USBDEVFS_CLAIMINTERFACE: {
        auto* number = reinterpret_cast<unsigned int*>(call->Argument(sizeof(unsigned int)));
        if (number == nullptr) return call->Fail(EFAULT);
        const auto interface = static_cast<std::uint8_t>(*number);
        // A bound driver blocks the claim, so the caller must first detach it with
        // USBDEVFS_DISCONNECT. The bar's bulk interface starts out bound and gives EBUSY until
        // then.
        if (d.DriverBound(interface)) return call->Fail(EBUSY);
        {
          // An interface is claimed by one open file at a time.
          std::lock_guard<std::mutex> lock(mutex_);
          // The same file may claim an interface again; that succeeds and is counted once more.
          const auto owner = claimedBy_.find(interface);
          if (owner != claimedBy_.end() && owner->second != call->ClientKey()) return call->Fail(EBUSY);
          claimedBy_[interface] = call->ClientKey();
        }
        std::lock_guard<std::mutex> lock(d.mutex_);
        ++d.stats_.claims;
        return call->Complete(0);
      }
      case USBDEVFS_RELEASEINTERFACE: {
        auto* number = reinterpret_cast<unsigned int*>(call->Argument(sizeof(unsigned int)));
        if (number == nullptr) return call->Fail(EFAULT);
        std::lock_guard<std::mutex> lock(mutex_);
        const auto owner = claimedBy_.find(static_cast<std::uint8_t>(*number));
        if (owner == claimedBy_.end() || owner->second != call->ClientKey()) return call->Fail(EINVAL);
        claimedBy_.erase(owner);
        return call->Complete(0);
      }
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESETEP:
        return call->Complete(0);
      case USBDEVFS_GETDRIVER: {
        auto* driver = reinterpret_cast<usbdevfs_getdriver*>(call->Argument(sizeof(usbdevfs_getdriver)));
        if (driver == nullptr) return call->Fail(EFAULT);
        const auto interface = static_cast<std::uint8_t>(driver->interface);
        {
          // An interface claimed through usbfs has usbfs as its driver.
          std::lock_guard<std::mutex> lock(mutex_);
          // The claim is checked before the driver. Between a detach and a claim the answer is
          // ENODATA, and from the claim to the release it is "usbfs".
          if (claimedBy_.count(interface) != 0) {
            std::snprintf(driver->driver, sizeof driver->driver, "%s", "usbfs");
            return call->Complete(0);
          }
        }
        if (!d.DriverBound(interface)) return call->Fail(ENODATA);
        std::snprintf(driver->driver, sizeof driver->driver, "%s", "kernel-driver");
        return call->Complete(0);
      }
      case USBDEVFS_IOCTL: {
        auto* command = reinterpret_cast<usbdevfs_ioctl*>(call->Argument(sizeof(usbdevfs_ioctl)));
        if (command == nullptr) return call->Fail(EFAULT);
        const auto number = static_cast<std::uint8_t>(command->ifno);
        if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
          if (!d.DriverBound(number)) return call->Fail(ENODATA);
          // SetDriverBound locks the device's mutex itself, so the lock for the count is taken
          // after it.
          d.SetDriverBound(number, false);
          std::lock_guard<std::mutex> lock(d.mutex_);
          ++d.stats_.detachedDrivers;
          return call->Complete(0);
        }
        if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
          d.SetDriverBound(number, true);
          return call->Complete(0);
        }
        return call->Fail(ENOTTY);
      }
      case USBDEVFS_SUBMITURB:
        return Submit(call);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        std::lock_guard<std::mutex> lock(d.mutex_);
        // Both kinds of reap are held for up to 10 ms, then fail with EAGAIN if no URB has
        // completed. The collection has no meaning for a reap.
        d.held_.push_back(HeldCall{call, true, 0, Clock::now() + kReadHold});
        d.ServeLocked();
        d.changed_.notify_all();
        return;
      }
      case USBDEVFS_DISCARDURB: {
        std::lock_guard<std::mutex> lock(d.mutex_);
        // The argument is the URB's address in the calling process. It serves as a key, compared
        // with the address Submit stored, and is not dereferenced.
        const unsigned long address = call->ArgumentValue();
        for (auto it = d.pendingUrbs_.begin(); it != d.pendingUrbs_.end(); ++it) {
          if (it->address != address) continue;
          // Ended early: it keeps the bytes it got.
          auto* urb = reinterpret_cast<usbdevfs_urb*>(it->submit->Argument(sizeof(usbdevfs_urb)));
          urb->status = -ENOENT;
          urb->actual_length = static_cast<int>(it->filled);
          // A discarded URB still has to be reaped, so it moves to the completed ones. A URB that
          // had completed already is no longer pending: its discard gives EINVAL, and the reap
          // returns its real status.
          d.doneUrbs_.push_back(it->submit);
          d.pendingUrbs_.erase(it);
          ++d.stats_.discardedUrbs;
          d.ServeLocked();
          d.changed_.notify_all();
          return call->Complete(0);
        }
        return call->Fail(EINVAL);
      }
      default:
        return call->Fail(ENOTTY);
    }
  }

  // Without this a later file with the same key would continue at the old read offset and own the
  // old claims.
  void Closed(const void* key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    offsets_.erase(key);
    // Closing the file releases its claims.
    for (auto it = claimedBy_.begin(); it != claimedBy_.end();) {
      it = it->second == key ? claimedBy_.erase(it) : std::next(it);
    }
  }

 private:
  // Any other control request is answered with EPIPE, the error of a stalled endpoint. The result
  // 1 is the number of bytes returned, so a request with room for none is refused as well.
  void Control(const CallPtr& call) {
    auto* control = reinterpret_cast<usbdevfs_ctrltransfer*>(call->Argument(sizeof(usbdevfs_ctrltransfer)));
    if (control == nullptr) return call->Fail(EFAULT);
    // GET_CONFIGURATION: configuration 1.
    if (control->bRequestType == 0x80 && control->bRequest == USB_REQ_GET_CONFIGURATION &&
        control->wLength >= 1) {
      std::uint8_t* data = call->Pointee(offsetof(usbdevfs_ctrltransfer, data), control->wLength);
      if (data == nullptr) return call->Fail(EFAULT);
      data[0] = 1;
      return call->Complete(1);
    }
    call->Fail(EPIPE);
  }

  // The submit call is kept after it completes, because its argument holds the URB whose status
  // and length are filled in later. The caller's address is stored beside it for
  // USBDEVFS_DISCARDURB.
  void Submit(const CallPtr& call) {
    EmulatedDevice& d = *device_;
    const unsigned long address = call->ArgumentValue();
    auto* urb = reinterpret_cast<usbdevfs_urb*>(call->Argument(sizeof(usbdevfs_urb)));
    if (urb == nullptr) return call->Fail(EFAULT);
    if (urb->type != USBDEVFS_URB_TYPE_BULK && urb->type != USBDEVFS_URB_TYPE_INTERRUPT) {
      return call->Fail(EINVAL);
    }
    const auto length = static_cast<std::size_t>(std::max(0, urb->buffer_length));
    std::uint8_t* buffer = length > 0 ? call->Pointee(offsetof(usbdevfs_urb, buffer), length) : nullptr;
    if (length > 0 && buffer == nullptr) return call->Fail(EFAULT);
    {
      std::lock_guard<std::mutex> lock(d.mutex_);
      ++d.stats_.submittedUrbs;
    }
    if ((urb->endpoint & 0x80) == 0) {
      // OUT: the device takes the data at once.
      urb->status = 0;
      urb->actual_length = static_cast<int>(length);
      const std::uint8_t endpoint = urb->endpoint;
      // Runs before the lock below is taken, since Deliver locks the same mutex. Replies may
      // already fill waiting IN URBs before this OUT URB is listed as completed.
      d.Deliver(usbsim::TransferKind::BulkOut, endpoint, buffer, length, true, 0);
      std::lock_guard<std::mutex> lock(d.mutex_);
      d.doneUrbs_.push_back(call);
      d.ServeLocked();
      d.changed_.notify_all();
    } else {
      // The packet size decides what ends an IN URB early (see ServeLocked). An endpoint the spec
      // does not list is taken to have 512 bytes.
      std::size_t maxPacket = 512;
      for (const InterfaceSpec& i : d.spec_.interfaces) {
        for (const AltSettingSpec& setting : i.settings) {
          for (const EndpointSpec& e : setting.endpoints) {
            if (e.address == urb->endpoint && e.maxPacketSize != 0) maxPacket = e.maxPacketSize;
          }
        }
      }
      std::lock_guard<std::mutex> lock(d.mutex_);
      d.pendingUrbs_.push_back(PendingUrb{call, address, buffer, length, 0, maxPacket});
      d.ServeLocked();
      d.changed_.notify_all();
    }
    // The submission itself succeeds; the URB completes when reaped.
    call->Complete(0);
  }

  std::shared_ptr<EmulatedDevice> device_;
  const std::vector<std::uint8_t> descriptors_;
  // Guards offsets_ and claimedBy_. It is never held together with the device's mutex, so the two
  // need no fixed order; keep it that way when adding requests.
  std::mutex mutex_;
  std::map<const void*, std::size_t> offsets_;
  // The open file (client key) that claimed each interface.
  std::map<std::uint8_t, const void*> claimedBy_;
};

// The caller must hold mutex_. URBs are filled first, so that a reap held in the second part finds
// those completed just now. Calls are served in the order they came, and those with nothing to
// return and time left stay in held_.
void EmulatedDevice::ServeLocked() {
  // Bulk IN URBs take the data the device has. A URB ends with a short
  // packet or when its buffer is full; whole packets that leave room keep
  // it waiting for more, as a host controller does.
  while (!pendingUrbs_.empty() && !bulkIn_.empty()) {
    PendingUrb& pending = pendingUrbs_.front();
    Frame data = std::move(bulkIn_.front());
    bulkIn_.pop_front();
    auto* urb = reinterpret_cast<usbdevfs_urb*>(pending.submit->Argument(sizeof(usbdevfs_urb)));
    // Bytes beyond the URB's remaining room are dropped, not kept for the next URB.
    const std::size_t n = std::min(data.size(), pending.length - pending.filled);
    std::copy_n(data.begin(), n, pending.buffer + pending.filled);
    pending.filled += n;
    urb->actual_length = static_cast<int>(pending.filled);
    // With 512-byte packets and a 1024-byte buffer, a frame of 512 leaves the URB waiting with 512
    // bytes, and a frame of 100 then ends it with 612. An empty frame is a zero-length packet and
    // ends it too.
    const bool shortPacket = data.empty() || data.size() % pending.maxPacket != 0;
    if (!shortPacket && pending.filled < pending.length) continue;
    urb->status = 0;
    doneUrbs_.push_back(pending.submit);
    pendingUrbs_.pop_front();
  }
  const auto now = Clock::now();
  for (auto it = held_.begin(); it != held_.end();) {
    HeldCall& held = *it;
    bool done = true;
    if (held.bulk) {
      // A reap: a completed URB, none yet, or a device that is gone.
      if (!doneUrbs_.empty()) {
        CallPtr urb = std::move(doneUrbs_.front());
        doneUrbs_.pop_front();
        if (held.call->PointArgumentTo(*urb)) {
          held.call->Complete(0);
          reaped_.push_back(std::move(urb));
          // Holds on to the calls of the last 64 reaped URBs, so their memory outlives the reap;
          // the 65th drops the oldest.
          if (reaped_.size() > 64) reaped_.pop_front();
        } else {
          held.call->Fail(EFAULT);
        }
      } else if (!connected_) {
        held.call->Fail(ENODEV);
      } else if (now >= held.until) {
        held.call->Fail(EAGAIN);
      } else {
        done = false;
      }
    } else {
      auto& queue = hidIn_[held.collection];
      if (!connected_) {
        held.call->Fail(faults_.goneError != 0 ? faults_.goneError : EIO);
      } else if (!queue.empty()) {
        const Frame report = std::move(queue.front());
        queue.pop_front();
        // A report longer than the read is cut, and the rest is lost: a 32-byte read of a 64-byte
        // report leaves nothing for the next read.
        const std::size_t n = std::min(report.size(), held.call->Length());
        std::copy_n(report.begin(), n, held.call->Buffer());
        held.call->Complete(static_cast<long>(n));
      } else if (now >= held.until) {
        held.call->Fail(EAGAIN);
      } else {
        done = false;
      }
    }
    it = done ? held_.erase(it) : std::next(it);
  }
}

// Counts HID interfaces alone, matching the index of hidIn_; a collection past the last gives
// null. The handler shares ownership of the device, so the device must itself be held by a
// shared_ptr.
std::shared_ptr<NodeHandler> EmulatedDevice::HidrawHandler(std::size_t collection) {
  std::size_t seen = 0;
  for (const auto& i : spec_.interfaces) {
    if (i.interfaceClass != 3) continue;
    if (seen++ == collection) return std::make_shared<Hidraw>(shared_from_this(), collection, i);
  }
  return nullptr;
}

std::shared_ptr<NodeHandler> EmulatedDevice::UsbfsHandler() {
  return std::make_shared<Usbfs>(shared_from_this());
}

// ------------------------------------------------------------------ bench

Bench::Bench() { AddRootHub(bed_, 1, 8); }

// Ends the calls still held, so that no client waits on a device while the testbed is torn down.
// Unplugged devices are still in the list, where a second Disconnect changes nothing.
Bench::~Bench() {
  for (auto& device : devices_) device->Disconnect();
}

// The order matters: the address goes into the spec before the device takes it, and the usbfs
// handler is attached once AddUsbDevice has returned the node's name. `nodes` gives handlers for
// interfaces that are not HID, by their index in the spec.
std::shared_ptr<EmulatedDevice> Bench::Plug(
    UsbDeviceSpec spec, usbsim::Responder responder,
    const std::map<std::size_t, std::shared_ptr<NodeHandler>>& nodes) {
  spec.deviceNumber = nextAddress_++;
  auto device = std::make_shared<EmulatedDevice>(std::move(spec), std::move(responder));
  // Set before AddUsbDevice, whose callback from Attacher looks the handlers up here.
  device->otherNodes_ = nodes;
  device->nodes_ = AddUsbDevice(bed_, device->spec_, nextHid_, Attacher(*device));
  bed_.AttachNode(device->nodes_.usbfsNode, device->UsbfsHandler());
  devices_.push_back(device);
  Bind(device->nodes_.sysPath);
  return device;
}

// Borrows the counter for one plug and puts it back: with 5 next, plugging number 2 leaves 5 next.
// The number is not checked against devices already plugged.
std::shared_ptr<EmulatedDevice> Bench::PlugNumbered(UsbDeviceSpec spec, std::uint8_t deviceNumber,
                                                    usbsim::Responder responder) {
  const std::uint8_t next = nextAddress_;
  nextAddress_ = deviceNumber;
  auto device = Plug(std::move(spec), std::move(responder));
  nextAddress_ = next;
  return device;
}

// Adds the interfaces of a device plugged without them. It needs the paths Plug stored in nodes_,
// and its nodes get their handlers just as in Plug.
void Bench::Authorize(EmulatedDevice& device) {
  AddInterfaces(bed_, device.spec_, device.nodes_, nextHid_, Attacher(device));
}

void Bench::BindHidDriver(EmulatedDevice& device, std::size_t interfaceIndex) {
  AddHidNode(bed_, device.spec_, interfaceIndex, device.nodes_, nextHid_, Attacher(device));
}

// The callback turns an index among all interfaces into a HID collection by counting the HID ones
// before it: the bar's index 2 has one before it and gets collection 1. It refers to the device by
// reference, so it must not outlive it.
BeforeNode Bench::Attacher(EmulatedDevice& device) {
  return [this, &device](const std::string& devNode, std::size_t index) {
    if (device.spec_.interfaces[index].interfaceClass == 3) {
      std::size_t collection = 0;
      for (std::size_t i = 0; i < index; ++i)
        collection += device.spec_.interfaces[i].interfaceClass == 3 ? 1 : 0;
      bed_.AttachNode(devNode, device.HidrawHandler(collection));
      return;
    }
    const auto other = device.otherNodes_.find(index);
    if (other != device.otherNodes_.end()) bed_.AttachNode(devNode, other->second);
  };
}

// A hub gets no EmulatedDevice and no handlers, but draws its address from the same counter as the
// other devices.
void Bench::PlugHub(const UsbDeviceSpec& spec) {
  UsbDeviceSpec hub = spec;
  hub.deviceNumber = nextAddress_++;
  Bind(AddUsbDevice(bed_, hub, nextHid_).sysPath);
}

void Bench::Bind(const std::string& sysPath) {
  // The device's driver is bound once its interfaces and nodes are there.
  bed_.SetLink(sysPath, "driver", "../../../bus/usb/drivers/usb");
  // Sent after the link is set, so a listener that reacts to the event finds the driver.
  bed_.Uevent(sysPath, "bind");
}

// Disconnect comes first, so that waiting calls end and new ones fail while the nodes still exist.
// The device stays in devices_, and its Written and Stats can still be read.
void Bench::Unplug(EmulatedDevice& device) {
  device.Disconnect();
  // The kernel drops the device's configuration before it removes the
  // interfaces, the nodes and at last the device.
  bed_.SetAttribute(device.nodes_.sysPath, "bConfigurationValue", "");
  bed_.Remove(device.nodes_.sysPath);
}

}  // namespace bexlon::testing::linuxbed
