// The WinUSB family over libusb-1.0.
//
// Opening an interface path opens the device's usbfs node (so that a node
// this user may not open is reported like any other) and reads the device's
// descriptors from sysfs, both only while they are the plug the path was
// listed from (LinuxUsbSupport.h: OpenListedNode); an interface whose name
// has passed to another device since fails with kFileNotFound. Initialising
// hands the open node to libusb and claims the interface. Only a
// vendor-specific interface (class 0xFF, the maker's bulk interface) has its
// kernel driver detached for the claim, and it is attached again when the
// interface is freed; audio, video and every other interface are never
// detached.
//
// The kit's libusb context is an ordinary one: it sets no option, neither
// on its own context nor as the default of later ones, so that another
// libusb user in the process (a Node application's own USB library) sees
// its devices as it would without the kit. (The option that skips libusb's
// device scan would do so only process-wide in libusb 1.0.26, the version
// Debian 12 ships: its Linux backend keeps it in one flag for every context
// made after it is set, on any context.) So libusb scans the devices once
// when the context is made and runs its hot-plug thread, one thread for the
// life of the process; the kit takes devices only as the usbfs nodes it
// opened itself. Only where that context cannot be made (libusb cannot
// start its device monitor: a container without netlink) is the option set
// and the context made without scan and monitor: no context that scans
// could be made in such a process, so no other libusb user loses anything.
//
// A node that libusb will not take, or an interface that cannot be detached
// or claimed, is reported once with the reason (linuxdev::NoticeNodeLeftOut)
// as the listing above leaves the bulk interface out.
//
// The kernel lets one open file claim an interface at a time, while the
// code above may initialise an interface the process already holds (the USB
// monitor lists a device again while the device's connection keeps its bulk
// channel). Such an initialisation shares the claim the process holds; the
// interface is released when the last interface object sharing it goes.
//
// Settings and pipes come from the active configuration's descriptors.
// Transfers are libusb's synchronous transfers: on time-out libusb cancels
// the transfer and waits until it has completed before it returns, so
// AbortPipe finds nothing in flight; a transfer ended by its time-out
// answers kSemTimeout with the bytes it moved before, as WinUSB does. An
// interface has no associated interfaces here: the maker's bulk interface is
// one interface.
#include <fcntl.h>
#include <libudev.h>
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/NoDestructor.h"
#include "platform/usb/linux/LinuxUsbPlatform.h"
#include "platform/usb/linux/LinuxUsbSupport.h"

namespace bexlon::platform::usb::linuxusb {

namespace {

// The kit's libusb context, made on first use and kept for the life of the
// process (claims may outlive static destruction); null, with the error in
// `error`, when libusb cannot start.
libusb_context* Context(int& error) {
  static int initError = LIBUSB_SUCCESS;
  static libusb_context* context = [] {
    libusb_context* made = nullptr;
    initError = libusb_init(&made);
    if (initError != LIBUSB_SUCCESS) {
      // The kit needs neither libusb's scan nor its monitor.
      libusb_set_option(nullptr, LIBUSB_OPTION_NO_DEVICE_DISCOVERY);
      initError = libusb_init(&made);
    }
    return initError == LIBUSB_SUCCESS ? made : nullptr;
  }();
  error = initError;
  return context;
}

// "LIBUSB_ERROR_BUSY".
std::string LibusbText(int result) { return libusb_error_name(result); }

Win32Error FromLibusb(int result) {
  switch (result) {
    case LIBUSB_SUCCESS:
      return err::kOk;
    case LIBUSB_ERROR_TIMEOUT:
      return err::kSemTimeout;
    case LIBUSB_ERROR_NO_DEVICE:
      return err::kDeviceNotConnected;
    case LIBUSB_ERROR_ACCESS:
      return err::kAccessDenied;
    case LIBUSB_ERROR_BUSY:
      return 32;  // ERROR_SHARING_VIOLATION
    case LIBUSB_ERROR_NOT_FOUND:
      return err::kNotFound;
    case LIBUSB_ERROR_INVALID_PARAM:
      return err::kInvalidParameter;
    default:
      return err::kGenFailure;
  }
}

class LinuxDeviceFile final : public DeviceFile {
 public:
  LinuxDeviceFile(int fd, std::string node, std::uint8_t interfaceNumber, DeviceDescriptors descriptors,
                  std::uint8_t configuration)
      : fd_(fd),
        node_(std::move(node)),
        handle_(NextHandleValue()),
        interfaceNumber_(interfaceNumber),
        descriptors_(std::move(descriptors)),
        configuration_(configuration) {}
  ~LinuxDeviceFile() override { ::close(fd_); }
  LinuxDeviceFile(const LinuxDeviceFile&) = delete;
  LinuxDeviceFile& operator=(const LinuxDeviceFile&) = delete;

  std::int64_t HandleValue() const override { return handle_; }
  int Fd() const { return fd_; }
  const std::string& Node() const { return node_; }
  std::uint8_t InterfaceNumber() const { return interfaceNumber_; }
  const DeviceDescriptors& Descriptors() const { return descriptors_; }
  const ConfigurationDescriptor* Active() const { return descriptors_.Configuration(configuration_); }

 private:
  const int fd_;
  const std::string node_;
  const std::int64_t handle_;
  const std::uint8_t interfaceNumber_;
  const DeviceDescriptors descriptors_;
  const std::uint8_t configuration_;
};

// A claimed interface; released (and its driver attached again) when the
// last interface object lets go.
class Claim {
 public:
  Claim(std::shared_ptr<LinuxDeviceFile> file, libusb_device_handle* handle, bool reattach)
      : file_(std::move(file)), handle_(handle), reattach_(reattach) {}
  ~Claim() {
    const int number = file_->InterfaceNumber();
    libusb_release_interface(handle_, number);
    if (reattach_) libusb_attach_kernel_driver(handle_, number);
    libusb_close(handle_);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  const LinuxDeviceFile& File() const { return *file_; }
  libusb_device_handle* Handle() const { return handle_; }
  std::atomic<bool> gone{false};

 private:
  const std::shared_ptr<LinuxDeviceFile> file_;
  libusb_device_handle* const handle_;
  const bool reattach_;
};

class LinuxWinUsbInterface final : public WinUsbInterface {
 public:
  explicit LinuxWinUsbInterface(std::shared_ptr<Claim> claim)
      : claim_(std::move(claim)), handle_(static_cast<std::uint64_t>(NextHandleValue())) {}

  std::uint64_t HandleValue() const override { return handle_; }

  Win32Error GetDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t /*languageId*/,
                           std::size_t length, std::vector<std::uint8_t>& out) override {
    if (claim_->gone) return err::kDeviceNotConnected;
    const DeviceDescriptors& d = claim_->File().Descriptors();
    out.clear();
    if (type == kDeviceDescriptorType && index == 0) {
      out.assign(d.device.begin(), d.device.begin() + std::min(length, d.device.size()));
      return err::kOk;
    }
    if (type == kConfigurationDescriptorType && index < d.configurations.size()) {
      const auto& raw = d.configurations[index].raw;
      out.assign(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(std::min(length, raw.size())));
      return err::kOk;
    }
    return err::kInvalidParameter;
  }

  std::shared_ptr<WinUsbInterface> GetAssociatedInterface(std::uint8_t, Win32Error& error) override {
    error = claim_->gone ? err::kDeviceNotConnected : err::kNoMoreItems;
    return nullptr;
  }

  Win32Error QueryInterfaceSettings(std::uint8_t alternateSetting, UsbInterfaceDescriptor& out) override {
    if (claim_->gone) return err::kDeviceNotConnected;
    const InterfaceSetting* setting = Setting(alternateSetting);
    if (setting == nullptr) return err::kNoMoreItems;
    out = UsbInterfaceDescriptor{};
    out.bInterfaceNumber = setting->number;
    out.bAlternateSetting = setting->alternate;
    out.bNumEndpoints = static_cast<std::uint8_t>(setting->endpoints.size());
    out.bInterfaceClass = setting->interfaceClass;
    out.bInterfaceSubClass = setting->subClass;
    out.bInterfaceProtocol = setting->protocol;
    out.iInterface = setting->stringIndex;
    return err::kOk;
  }

  Win32Error QueryPipe(std::uint8_t alternateSetting, std::uint8_t pipeIndex, PipeInformation& out) override {
    if (claim_->gone) return err::kDeviceNotConnected;
    const InterfaceSetting* setting = Setting(alternateSetting);
    if (setting == nullptr || pipeIndex >= setting->endpoints.size()) return err::kNoMoreItems;
    const EndpointDescriptor& endpoint = setting->endpoints[pipeIndex];
    out.pipeType = static_cast<PipeType>(endpoint.TransferType());
    out.pipeId = endpoint.address;
    out.maximumPacketSize = static_cast<std::uint16_t>(endpoint.maxPacketSize & 0x07FF);
    out.interval = endpoint.interval;
    return err::kOk;
  }

  Win32Error ReadPipe(std::uint8_t pipeId, std::uint8_t* buffer, std::size_t length, std::uint32_t timeoutMs,
                      std::size_t& transferred) override {
    transferred = 0;
    if ((pipeId & 0x80) == 0 || buffer == nullptr) return err::kInvalidParameter;
    return Transfer(pipeId, buffer, length, timeoutMs, transferred);
  }

  Win32Error WritePipe(std::uint8_t pipeId, const std::uint8_t* buffer, std::size_t length,
                       std::uint32_t timeoutMs, std::size_t& transferred) override {
    transferred = 0;
    if ((pipeId & 0x80) != 0 || buffer == nullptr) return err::kInvalidParameter;
    std::vector<std::uint8_t> data(buffer, buffer + length);
    return Transfer(pipeId, data.data(), data.size(), timeoutMs, transferred);
  }

  Win32Error AbortPipe(std::uint8_t /*pipeId*/) override {
    // Every transfer has completed by the time its call returned.
    return claim_->gone ? err::kDeviceNotConnected : err::kOk;
  }

 private:
  const InterfaceSetting* Setting(std::uint8_t alternateSetting) const {
    const ConfigurationDescriptor* configuration = claim_->File().Active();
    return configuration == nullptr
               ? nullptr
               : configuration->Setting(claim_->File().InterfaceNumber(), alternateSetting);
  }

  // The transfer type of the endpoint in the interface's settings.
  std::optional<std::uint8_t> TypeOf(std::uint8_t address) const {
    const ConfigurationDescriptor* configuration = claim_->File().Active();
    if (configuration == nullptr) return std::nullopt;
    for (const InterfaceSetting& setting : configuration->settings) {
      if (setting.number != claim_->File().InterfaceNumber()) continue;
      for (const EndpointDescriptor& endpoint : setting.endpoints) {
        if (endpoint.address == address) return endpoint.TransferType();
      }
    }
    return std::nullopt;
  }

  Win32Error Transfer(std::uint8_t pipeId, std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs,
                      std::size_t& transferred) {
    if (claim_->gone) return err::kDeviceNotConnected;
    if (length > static_cast<std::size_t>(INT32_MAX)) return err::kInvalidParameter;
    const auto type = TypeOf(pipeId);
    if (!type || (*type != LIBUSB_TRANSFER_TYPE_BULK && *type != LIBUSB_TRANSFER_TYPE_INTERRUPT)) {
      return err::kInvalidParameter;
    }
    // libusb takes 0 as "no time-out"; the caller's 0 means "at once".
    const unsigned int timeout = timeoutMs == 0 ? 1 : timeoutMs;
    int done = 0;
    const int result =
        *type == LIBUSB_TRANSFER_TYPE_BULK
            ? libusb_bulk_transfer(claim_->Handle(), pipeId, data, static_cast<int>(length), &done, timeout)
            : libusb_interrupt_transfer(claim_->Handle(), pipeId, data, static_cast<int>(length), &done,
                                        timeout);
    transferred = done > 0 ? static_cast<std::size_t>(done) : 0;
    if (result == LIBUSB_ERROR_NO_DEVICE) {
      claim_->gone = true;
      return err::kDeviceNotConnected;
    }
    // A time-out answers kSemTimeout even when bytes came before it; they
    // are in `data` and counted in `transferred`.
    return FromLibusb(result);
  }

  const std::shared_ptr<Claim> claim_;
  const std::uint64_t handle_;
};

class LinuxWinUsbBackend final : public WinUsbBackend {
 public:
  std::shared_ptr<DeviceFile> OpenPath(const std::wstring& path, std::uint32_t /*access*/,
                                       std::uint32_t /*flags*/, Win32Error& error) override {
    // "1-2.3:1.4&7": the interface, and the plug of its USB device, whose
    // usbfs node is opened.
    const auto listed = ListedInterfaceOf(path);
    const linuxdev::UdevPtr context = linuxdev::NewUdev();
    const linuxdev::NodeNow now =
        listed ? linuxdev::ReadNodeNow(context.get(), "usb", listed->name) : linuxdev::NodeNow{};
    udev_device* interface = now.udevDevice.get();
    const char* type = interface != nullptr ? udev_device_get_devtype(interface) : nullptr;
    const std::optional<linuxdev::UsbDevice>& device = now.device;
    if (type == nullptr || std::string(type) != "usb_interface" || !device ||
        !IsListedPlug(*device, *listed)) {
      error = err::kFileNotFound;
      return nullptr;
    }
    const std::string numberText = linuxdev::SysAttr(interface, "bInterfaceNumber");
    const auto descriptors = ReadDescriptors(*device, true);
    if (numberText.empty() || !descriptors) {
      error = err::kFileNotFound;
      return nullptr;
    }
    const auto number = static_cast<std::uint8_t>(std::strtoul(numberText.c_str(), nullptr, 16));
    const std::uint8_t configuration =
        ActiveConfiguration(udev_device_get_parent_with_subsystem_devtype(interface, "usb", "usb_device"));
    // The node opened is checked against the same plug; what was read from
    // sysfs before is that plug's when the device read after the open still
    // is the one read first.
    auto node = OpenListedNode("usb", listed->deviceName, *listed, O_RDWR, error);
    if (!node) return nullptr;
    if (!linuxdev::SamePlug(*device, node->device)) {
      ::close(node->fd);
      error = err::kFileNotFound;
      return nullptr;
    }
    return std::make_shared<LinuxDeviceFile>(node->fd, node->devNode, number, *descriptors, configuration);
  }

  std::shared_ptr<WinUsbInterface> Initialize(const std::shared_ptr<DeviceFile>& file,
                                              Win32Error& error) override {
    auto own = std::dynamic_pointer_cast<LinuxDeviceFile>(file);
    if (!own) {
      error = err::kInvalidHandle;
      return nullptr;
    }
    int result = LIBUSB_SUCCESS;
    libusb_context* context = Context(result);
    if (context == nullptr) {
      LeftOut(*own, "libusb cannot start (" + LibusbText(result) + ")");
      error = err::kGenFailure;
      return nullptr;
    }
    const int number = own->InterfaceNumber();
    const ConfigurationDescriptor* configuration = own->Active();
    const InterfaceSetting* setting =
        configuration == nullptr ? nullptr : configuration->Setting(own->InterfaceNumber(), 0);
    if (setting == nullptr) {
      LeftOut(*own, "its interface " + std::to_string(number) + " is not in its descriptors");
      error = err::kNotFound;
      return nullptr;
    }
    std::lock_guard<std::mutex> lock(claimsMutex_);
    for (auto it = claims_.begin(); it != claims_.end();) {
      it = it->second.expired() ? claims_.erase(it) : std::next(it);
    }
    std::weak_ptr<Claim>& slot = claims_[{own->Node(), number}];
    if (auto held = slot.lock(); held && !held->gone) {
      error = err::kOk;
      return std::make_shared<LinuxWinUsbInterface>(std::move(held));
    }
    libusb_device_handle* handle = nullptr;
    result = libusb_wrap_sys_device(context, own->Fd(), &handle);
    if (result != LIBUSB_SUCCESS) {
      LeftOut(*own, "libusb does not take it (" + LibusbText(result) + ")", result);
      error = FromLibusb(result);
      return nullptr;
    }
    bool detached = false;
    // Only the maker's vendor interface is taken from its kernel driver.
    if (setting->interfaceClass == 0xFF && libusb_kernel_driver_active(handle, number) == 1) {
      result = libusb_detach_kernel_driver(handle, number);
      if (result != LIBUSB_SUCCESS) {
        libusb_close(handle);
        LeftOut(*own,
                "its interface " + std::to_string(number) + " cannot be detached from its kernel driver (" +
                    LibusbText(result) + ")",
                result);
        error = FromLibusb(result);
        return nullptr;
      }
      detached = true;
    }
    result = libusb_claim_interface(handle, number);
    if (result != LIBUSB_SUCCESS) {
      if (detached) libusb_attach_kernel_driver(handle, number);
      libusb_close(handle);
      LeftOut(*own,
              "its interface " + std::to_string(number) + " cannot be claimed (" + LibusbText(result) + ")",
              result);
      error = FromLibusb(result);
      return nullptr;
    }
    error = err::kOk;
    auto claim = std::make_shared<Claim>(std::move(own), handle, detached);
    slot = claim;
    return std::make_shared<LinuxWinUsbInterface>(std::move(claim));
  }

 private:
  // Reports the file's node left out, unless libusb's `result` says the
  // device is gone.
  static void LeftOut(const LinuxDeviceFile& file, const std::string& reason,
                      int result = LIBUSB_ERROR_OTHER) {
    if (result != LIBUSB_ERROR_NO_DEVICE) linuxdev::NoticeNodeLeftOut(file.Node(), reason);
  }

  // The claims this process holds, by usbfs node and interface number.
  std::mutex claimsMutex_;
  std::map<std::pair<std::string, int>, std::weak_ptr<Claim>> claims_;
};

}  // namespace

WinUsbBackend& WinUsb() {
  static platform::NoDestructor<LinuxWinUsbBackend> backend;
  return *backend;
}

}  // namespace bexlon::platform::usb::linuxusb
