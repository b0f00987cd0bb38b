// Device-change notices from a udev monitor.
//
// Each listener window owns a udev monitor (netlink, subsystem usb) and an
// eventfd. GetMessage polls both: a posted WM_CLOSE or a Destroy wakes it
// through the eventfd at once; a uevent of a USB device becomes the
// WM_DEVICECHANGE notices the window is registered for, one per interface
// class, as Windows sends them once a device is ready or gone:
// - arrival when the device's driver is bound ("bind": the kernel has then
//   made every interface and their nodes, hidraw among them), of the USB
//   device interface class, and of the maker's bulk interface class for a
//   device of the maker;
// - remove-complete on its removal ("remove", which comes after the removals
//   of its interfaces and nodes), of the same classes.
// The events in between (a device added but not yet configured, its
// interfaces and nodes coming and going one by one) give nothing: a refresh
// among them would see the device with part of its interfaces, which the
// monitor takes for a changed connection rather than a new or removed one.
// The bind events this relies on come from Linux 4.14 on.
//
// A machine where no udev monitor can be opened (a container without
// netlink) still gets working windows: they receive WM_CLOSE but no device
// notices, so hot-plug is not seen there.
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/Text.h"
#include "platform/devices/ListenerRegistries.h"
#include "platform/usb/linux/LinuxUsbPlatform.h"
#include "platform/usb/linux/LinuxUsbSupport.h"

namespace bexlon::platform::usb::linuxusb {

namespace {

// "5c93/2/100" (PRODUCT) -> vendor 0x5c93.
std::uint16_t VendorOfProduct(const char* product) {
  if (product == nullptr) return 0;
  return static_cast<std::uint16_t>(std::strtoul(product, nullptr, 16));
}

class LinuxWindow final : public devices::MessageWindow {
 public:
  LinuxWindow() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    udev_ = linuxdev::NewUdev();
    if (!udev_) return;
    monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    if (!monitor_) return;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor_.get()) < 0) {
      monitor_.reset();
    }
  }
  ~LinuxWindow() override {
    if (wake_ >= 0) ::close(wake_);
  }
  LinuxWindow(const LinuxWindow&) = delete;
  LinuxWindow& operator=(const LinuxWindow&) = delete;

  bool Usable() const { return wake_ >= 0; }

  Win32Error RegisterInterfaceNotice(const Guid& interfaceClass, std::uintptr_t& handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return err::kInvalidHandle;
    handle = notices_.Add(interfaceClass);
    return err::kOk;
  }

  Win32Error UnregisterNotice(std::uintptr_t handle) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_.Remove(handle);
  }

  int GetMessage(devices::WindowMessage& out) override {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (destroyed_) return 0;
        if (!queue_.empty()) {
          out = std::move(queue_.front());
          queue_.pop_front();
          return 1;
        }
      }
      pollfd fds[2] = {{wake_, POLLIN, 0}, {monitor_ ? udev_monitor_get_fd(monitor_.get()) : -1, POLLIN, 0}};
      const int ready = ::poll(fds, monitor_ ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      }
      if (monitor_ && (fds[1].revents & POLLIN) != 0) Receive();
    }
  }

  bool PostClose() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (destroyed_) return false;
      devices::WindowMessage close;
      close.message = devices::kWmClose;
      queue_.push_back(std::move(close));
    }
    Wake();
    return true;
  }

  void Destroy() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      destroyed_ = true;
      queue_.clear();
      notices_.Clear();
    }
    Wake();
  }

 private:
  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Takes one uevent from the monitor (on the window's thread) and queues
  // the notice it stands for.
  void Receive() {
    linuxdev::UdevDevicePtr device(udev_monitor_receive_device(monitor_.get()));
    if (!device) return;
    const char* action = udev_device_get_action(device.get());
    const char* type = udev_device_get_devtype(device.get());
    if (action == nullptr || type == nullptr || std::strcmp(type, "usb_device") != 0) return;
    std::uintptr_t event = 0;
    if (std::strcmp(action, "bind") == 0) event = devices::kDbtDeviceArrival;
    if (std::strcmp(action, "remove") == 0) event = devices::kDbtDeviceRemoveComplete;
    if (event == 0) return;
    // The properties hold what the (possibly gone) sysfs entry held:
    // PRODUCT=5c93/2/100.
    std::vector<Guid> classes = {kUsbDeviceInterfaceClass};
    if (VendorOfProduct(udev_device_get_property_value(device.get(), "PRODUCT")) == kMakerVendorId) {
      classes.push_back(kBulkInterfaceClass);
    }
    const char* path = udev_device_get_syspath(device.get());
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Guid& interfaceClass : classes) {
      if (!notices_.Wants(interfaceClass) || destroyed_) continue;
      devices::WindowMessage message;
      message.message = devices::kWmDeviceChange;
      message.wParam = event;
      message.headerDeviceType = devices::kDbtDevtypDeviceInterface;
      message.interfaceClass = interfaceClass;
      if (path != nullptr) message.devicePath = Utf8ToWide(path);
      queue_.push_back(std::move(message));
    }
  }

  const int wake_;
  linuxdev::UdevPtr udev_;
  linuxdev::UdevMonitorPtr monitor_;  // used by the GetMessage thread only
  std::mutex mutex_;
  std::deque<devices::WindowMessage> queue_;
  devices::NoticeRegistrations notices_;
  bool destroyed_ = false;
};

class LinuxNotificationBackend final : public devices::NotificationBackend {
 public:
  bool ClassExists(const std::string& className) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return classes_.Exists(className);
  }
  Win32Error RegisterWindowClass(const std::string& className) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return classes_.Register(className);
  }
  Win32Error UnregisterWindowClass(const std::string& className) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return classes_.Unregister(className);
  }
  std::shared_ptr<devices::MessageWindow> CreateListenerWindow(const std::string& className,
                                                               Win32Error& error) override {
    if (!ClassExists(className)) {
      error = devices::kCannotFindWindowClass;
      return nullptr;
    }
    auto window = std::make_shared<LinuxWindow>();
    if (!window->Usable()) {
      error = err::kGenFailure;
      return nullptr;
    }
    error = err::kOk;
    return window;
  }

 private:
  std::mutex mutex_;
  devices::WindowClasses classes_;
};

}  // namespace

devices::NotificationBackend& Notifications() {
  static LinuxNotificationBackend backend;
  return backend;
}

}  // namespace bexlon::platform::usb::linuxusb
