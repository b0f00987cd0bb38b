// Device-change notices from a udev monitor.
//
// Each listener window owns a udev monitor (netlink, udev's events: they
// come once udev has applied its rules, so a node's access rule is in place)
// of the usb subsystem (devices and interfaces) and of hidraw nodes, and an
// eventfd. GetMessage polls both: a posted WM_CLOSE or a Destroy wakes it
// through the eventfd at once; a uevent becomes the WM_DEVICECHANGE notices
// the window is registered for, as Windows sends them when devices come and
// go.
//
// Every uevent that may change what the device sets show gives notices, so
// that the USB monitor's refresh brings its list to what sysfs shows
// whatever the order and timing of the events:
// - a USB device added, bound, unbound or removed (plugged in, unplugged,
//   unbound and bound again by hand);
// - a device configured without a bind of its own (authorised later through
//   sysfs "authorized", as USB-guarding tools do, or given another
//   configuration), which shows as its interfaces coming and going;
// - an interface bound to or unbound from its driver (also a driver loaded
//   on demand after the device's bind), and a hidraw node made or removed
//   (with its access rule applied);
// - a uevent lost: when the monitor's socket overflowed (ENOBUFS), the
//   events the kernel dropped are unknown, and one notice of each class
//   stands for them.
// An event that adds or changes something is an arrival, a removal or an
// unbind a remove-complete; of the USB device interface class, and of the
// maker's bulk interface class unless the event names another maker's
// device. The refresh these notices lead to is debounced above this layer:
// the burst of events of one device (its interfaces and nodes coming one by
// one) gives one refresh after it; a refresh that falls inside a burst sees
// part of the device, and the rest of the burst brings another.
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
#include <optional>

#include "platform/NoDestructor.h"
#include "platform/Text.h"
#include "platform/devices/ListenerRegistries.h"
#include "platform/usb/linux/LinuxUsbPlatform.h"
#include "platform/usb/linux/LinuxUsbSupport.h"

namespace bexlon::platform::usb::linuxusb {

namespace {

// The vendor an event names: its PRODUCT ("5c93/2/100", on the events of
// USB devices and interfaces, removals too), else that of the USB device a
// node belongs to while it is still there; nullopt when unknown.
std::optional<std::uint16_t> VendorOf(udev_device* device) {
  if (const char* product = udev_device_get_property_value(device, "PRODUCT")) {
    return static_cast<std::uint16_t>(std::strtoul(product, nullptr, 16));
  }
  if (const auto usb = linuxdev::UsbDeviceOf(device)) return usb->vendorId;
  return std::nullopt;
}

bool Is(const char* text, const char* value) { return text != nullptr && std::strcmp(text, value) == 0; }

class LinuxWindow final : public devices::MessageWindow {
 public:
  LinuxWindow() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    udev_ = linuxdev::NewUdev();
    if (!udev_) return;
    monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    if (!monitor_) return;
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "usb", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "hidraw", nullptr) < 0 ||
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
      // An overflow shows as an error on the socket, which the next receive
      // reports (and clears).
      if (monitor_ && (fds[1].revents & (POLLIN | POLLERR)) != 0) Receive();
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
  // the notices it stands for.
  void Receive() {
    errno = 0;
    linuxdev::UdevDevicePtr device(udev_monitor_receive_device(monitor_.get()));
    if (!device) {
      // The kernel dropped uevents that did not fit the socket: any device
      // may have come or gone.
      if (errno == ENOBUFS) Queue(devices::kDbtDeviceArrival, std::nullopt, nullptr);
      return;
    }
    const char* action = udev_device_get_action(device.get());
    if (action == nullptr) return;
    const bool gone = Is(action, "remove") || Is(action, "unbind") || Is(action, "offline");
    Queue(gone ? devices::kDbtDeviceRemoveComplete : devices::kDbtDeviceArrival, VendorOf(device.get()),
          udev_device_get_syspath(device.get()));
  }

  void Queue(std::uintptr_t event, std::optional<std::uint16_t> vendor, const char* path) {
    std::vector<Guid> classes = {kUsbDeviceInterfaceClass};
    if (!vendor || *vendor == kMakerVendorId) classes.push_back(kBulkInterfaceClass);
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
  static platform::NoDestructor<LinuxNotificationBackend> backend;
  return *backend;
}

}  // namespace bexlon::platform::usb::linuxusb
