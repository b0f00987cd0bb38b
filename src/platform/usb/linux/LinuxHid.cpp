// HID over hidraw.
//
// Nodes are opened non-blocking: an interrupt read polls the node for the
// caller's time-out and reads what arrived, so nothing is left in flight
// when it returns (there is no transfer to cancel). A node whose device is
// gone polls as hung up and fails its calls with ENODEV or EIO (or with
// another error once its node has gone from /dev); the handle then answers
// kDeviceNotConnected at once, for good.
//
// Interrupt writes go straight to the node, without waiting for it to poll
// writable: hidraw reports POLLOUT only from Linux 5.5 on (and the 4.9.211,
// 4.14.166 and 4.19.97 updates), so on older kernels such a wait would never
// end. A hidraw write is synchronous whatever the node's mode: it returns
// once the device has taken the report, or once the kernel's own time-out
// (5 s for a USB interrupt OUT transfer or SET_REPORT request) has ended it,
// which answers kOperationAborted with nothing sent; it cannot be cancelled
// before. So a write is not cut at the caller's time-out, but when it
// returns nothing is left in flight and its answer says whether the device
// has the report. The kernel's hidraw write holds its hidraw lock for the
// whole send: while a device does not take a report, hidraw opens, ioctls
// and closes of every process on the machine wait, up to 5 s per write.
//
// Reports without ids: hidraw reads give the report without the id byte that
// the HID API puts first; the read places a 0 there, as Windows does. Whether
// reports carry ids is read from the report descriptor's items, also when the
// descriptor is one the capability parser refuses. Writes and feature reports
// carry the id byte (0 for such reports) both ways, the kernel drops and
// restores it.
//
// A node that does not answer the hidraw requests, or whose report
// descriptor cannot be parsed, is reported once (linuxdev::NoticeNodeLeftOut)
// with the reason, as the listing above leaves it out.
//
// A path names the plug it was listed from (LinuxUsbSupport.h): a node whose
// name has passed to another device since, another maker's keyboard plugged
// into the port the bar left say, is not opened, or is closed at once
// unasked (OpenListedNode), and the open fails with kFileNotFound. Once open,
// a handle keeps the node it opened: hidraw answers the calls of an open file
// from the device it was opened on, whose number no other device gets while
// the file is open, and fails them with ENODEV once that device is gone. So
// the queries that follow an open (the report descriptor, the attributes)
// need no check of their own.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/NoDestructor.h"
#include "platform/usb/linux/HidReportDescriptor.h"
#include "platform/usb/linux/LinuxUsbPlatform.h"
#include "platform/usb/linux/LinuxUsbSupport.h"

namespace bexlon::platform::usb::linuxusb {

namespace {

using Clock = std::chrono::steady_clock;

// The largest report a feature ioctl can carry (the ioctl's size field),
// and the largest report descriptor the kernel gives.
constexpr std::size_t kMaxFeatureReport = 4096;

class LinuxPreparsed final : public HidPreparsedData {
 public:
  explicit LinuxPreparsed(std::optional<linuxhid::ReportCaps> caps) : caps_(caps) {}
  std::optional<linuxhid::ReportCaps> caps_;
};

// Marks one direction busy for a transfer; a second transfer of the same
// direction while one runs is refused.
class Busy {
 public:
  Busy(std::mutex& mutex, bool& busy) : mutex_(mutex), busy_(busy) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return;
    busy_ = true;
    owned_ = true;
  }
  ~Busy() {
    if (!owned_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  bool owned() const { return owned_; }

 private:
  std::mutex& mutex_;
  bool& busy_;
  bool owned_ = false;
};

class LinuxHidDevice final : public HidDevice {
 public:
  LinuxHidDevice(int fd, std::string node, std::uint16_t version)
      : fd_(fd), node_(std::move(node)), version_(version), handle_(NextHandleValue()) {
    // Whether reports carry ids decides how reads are laid out.
    std::vector<std::uint8_t> descriptor;
    if (ReadDescriptor(descriptor, nullptr) == err::kOk) {
      numbered_ = linuxhid::DeclaresReportIds(descriptor.data(), descriptor.size());
    }
  }
  ~LinuxHidDevice() override { ::close(fd_); }
  LinuxHidDevice(const LinuxHidDevice&) = delete;
  LinuxHidDevice& operator=(const LinuxHidDevice&) = delete;

  std::int64_t HandleValue() const override { return handle_; }

  Win32Error GetPreparsedData(std::unique_ptr<HidPreparsedData>& out) override {
    if (gone_) return err::kDeviceNotConnected;
    std::vector<std::uint8_t> descriptor;
    std::string reason;
    const Win32Error result = ReadDescriptor(descriptor, &reason);
    if (result != err::kOk) {
      if (result != err::kDeviceNotConnected) linuxdev::NoticeNodeLeftOut(node_, reason);
      return result;
    }
    auto caps = linuxhid::ParseReportDescriptor(descriptor.data(), descriptor.size());
    // As HidP_GetCaps does, the capabilities call refuses it; the listing
    // then leaves the interface out.
    if (!caps) {
      linuxdev::NoticeNodeLeftOut(
          node_, "its report descriptor (" + std::to_string(descriptor.size()) + " bytes) cannot be parsed");
    }
    out = std::make_unique<LinuxPreparsed>(caps);
    return err::kOk;
  }

  Win32Error GetAttributes(HidAttributes& out) override {
    if (gone_) return err::kDeviceNotConnected;
    hidraw_devinfo info{};
    if (::ioctl(fd_, HIDIOCGRAWINFO, &info) < 0) {
      const int code = errno;
      const Win32Error result = Failure(code);
      if (result != err::kDeviceNotConnected) {
        linuxdev::NoticeNodeLeftOut(node_, "it does not answer HIDIOCGRAWINFO (" + ErrnoText(code) + ")");
      }
      return result;
    }
    out.vendorId = static_cast<std::uint16_t>(info.vendor);
    out.productId = static_cast<std::uint16_t>(info.product);
    out.versionNumber = version_;
    return err::kOk;
  }

  std::uint32_t GetCaps(const HidPreparsedData& preparsed, HidCaps& out) override {
    const auto* own = dynamic_cast<const LinuxPreparsed*>(&preparsed);
    if (own == nullptr || !own->caps_) return kHidpStatusInvalidPreparsedData;
    out.usagePage = own->caps_->usagePage;
    out.usage = own->caps_->usage;
    out.inputReportByteLength = own->caps_->inputReportByteLength;
    out.outputReportByteLength = own->caps_->outputReportByteLength;
    out.featureReportByteLength = own->caps_->featureReportByteLength;
    return kHidpStatusSuccess;
  }

  Win32Error ReadInterrupt(std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                           std::size_t& transferred) override {
    transferred = 0;
    if (gone_) return err::kDeviceNotConnected;
    if (buffer == nullptr || length == 0) return err::kInvalidParameter;
    Busy busy(stateMutex_, reading_);
    if (!busy.owned()) return err::kInvalidParameter;
    // A report without an id lands after the 0 that stands for it.
    std::uint8_t* target = numbered_ ? buffer : buffer + 1;
    const std::size_t room = numbered_ ? length : length - 1;
    if (room == 0) return err::kInvalidParameter;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Failure(errno);
      }
      if (ready == 0) return err::kOperationAborted;
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) return Gone();
      const ssize_t n = ::read(fd_, target, room);
      if (n > 0) {
        if (!numbered_) buffer[0] = 0;
        transferred = static_cast<std::size_t>(n) + (numbered_ ? 0 : 1);
        return err::kOk;
      }
      const int code = n < 0 ? errno : EAGAIN;
      if (code == EIO) return Gone();  // hidraw: the device has gone away
      if (code != EAGAIN && code != EINTR) return Failure(code);
      if (Clock::now() >= deadline) return err::kOperationAborted;
    }
  }

  Win32Error WriteInterrupt(const std::uint8_t* buffer, std::size_t length,
                            std::uint32_t /*timeoutMs: see the file comment*/) override {
    if (gone_) return err::kDeviceNotConnected;
    if (buffer == nullptr || length == 0) return err::kInvalidParameter;
    Busy busy(stateMutex_, writing_);
    if (!busy.owned()) return err::kInvalidParameter;
    for (;;) {
      const ssize_t n = ::write(fd_, buffer, length);
      if (n == static_cast<ssize_t>(length)) return err::kOk;
      if (n >= 0) return err::kGenFailure;
      if (errno == EINTR) continue;
      // The kernel's time-out: the device did not take the report.
      if (errno == ETIMEDOUT) return err::kOperationAborted;
      return Failure(errno);
    }
  }

  Win32Error GetFeature(std::uint8_t* buffer, std::size_t length) override {
    if (gone_) return err::kDeviceNotConnected;
    if (buffer == nullptr || length == 0 || length > kMaxFeatureReport) return err::kInvalidParameter;
    if (::ioctl(fd_, HIDIOCGFEATURE(length), buffer) < 0) return Failure(errno);
    return err::kOk;
  }

  Win32Error SetFeature(const std::uint8_t* buffer, std::size_t length) override {
    if (gone_) return err::kDeviceNotConnected;
    if (buffer == nullptr || length == 0 || length > kMaxFeatureReport) return err::kInvalidParameter;
    // The ioctl's argument is read and written; the caller's bytes stay
    // as they are.
    std::vector<std::uint8_t> report(buffer, buffer + length);
    if (::ioctl(fd_, HIDIOCSFEATURE(length), report.data()) < 0) return Failure(errno);
    return err::kOk;
  }

 private:
  // The report descriptor; on failure, when `reason` is given, what went
  // wrong in words.
  Win32Error ReadDescriptor(std::vector<std::uint8_t>& out, std::string* reason) {
    int size = 0;
    if (::ioctl(fd_, HIDIOCGRDESCSIZE, &size) < 0) {
      const int code = errno;
      if (reason != nullptr) *reason = "it does not answer HIDIOCGRDESCSIZE (" + ErrnoText(code) + ")";
      return Failure(code);
    }
    if (size <= 0 || size > HID_MAX_DESCRIPTOR_SIZE) {
      if (reason != nullptr)
        *reason = "its report descriptor size " + std::to_string(size) + " is out of range";
      return err::kInvalidData;
    }
    hidraw_report_descriptor descriptor{};
    descriptor.size = static_cast<__u32>(size);
    if (::ioctl(fd_, HIDIOCGRDESC, &descriptor) < 0) {
      const int code = errno;
      if (reason != nullptr) *reason = "it does not answer HIDIOCGRDESC (" + ErrnoText(code) + ")";
      return Failure(code);
    }
    out.assign(descriptor.value, descriptor.value + size);
    return err::kOk;
  }

  Win32Error Gone() {
    gone_ = true;
    return err::kDeviceNotConnected;
  }

  // A failed call: the device is gone when the errno says so or its node
  // has gone away; otherwise the errno's own meaning.
  Win32Error Failure(int code) {
    struct stat unused {};
    if (GoneErrno(code) || ::stat(node_.c_str(), &unused) != 0) return Gone();
    return ErrorFromErrno(code);
  }

  const int fd_;
  const std::string node_;
  const std::uint16_t version_;
  const std::int64_t handle_;
  bool numbered_ = true;
  std::atomic<bool> gone_{false};
  std::mutex stateMutex_;
  bool reading_ = false;  // guarded by stateMutex_
  bool writing_ = false;  // guarded by stateMutex_
};

class LinuxHidBackend final : public HidBackend {
 public:
  std::shared_ptr<HidDevice> Open(const std::wstring& path, Win32Error& error) override {
    // "hidraw3&1-2.3&7": the node, and the plug of the USB device it must
    // still belong to.
    const auto listed = ListedInterfaceOf(path);
    if (!listed) {
      error = err::kFileNotFound;
      return nullptr;
    }
    auto node = OpenListedNode("hidraw", listed->name, *listed, O_RDWR | O_NONBLOCK, error);
    if (!node) return nullptr;
    return std::make_shared<LinuxHidDevice>(node->fd, node->devNode, node->device.bcdDevice);
  }
};

}  // namespace

HidBackend& Hid() {
  static platform::NoDestructor<LinuxHidBackend> backend;
  return *backend;
}

}  // namespace bexlon::platform::usb::linuxusb
