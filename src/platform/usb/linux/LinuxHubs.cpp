// The hub I/O controls answered from sysfs.
//
// A host controller is a root hub ("usb1"); a hub's ports are its children in
// sysfs ("1-2" on port 2 of usb1, "1-2.3" on port 3 of hub 1-2), its port
// count the "maxchild" attribute. A port's connection information carries
// the device's descriptor from its "descriptors" file, and its speed from
// "speed": 1.5 and 12 Mb/s are low and full, 480 high; 5000 is reported as
// high with the V2 flag "operating at super speed", 10000 and above with the
// "super speed plus" flag too, as Windows reports such devices. A speed sysfs
// does not know stays unknown (a speed value outside the four the structure
// defines). Descriptor requests are answered from the same file (the
// configuration) and from the "manufacturer", "product" and "serial"
// attributes (the strings the device descriptor indexes). A port's location,
// the text instance ids carry for its device, is its kernel name.
#include <libudev.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/ByteOrder.h"
#include "platform/NoDestructor.h"
#include "platform/Text.h"
#include "platform/hub/NodeReplies.h"
#include "platform/hub/UsbHub.h"
#include "platform/usb/linux/LinuxUsbPlatform.h"
#include "platform/usb/linux/LinuxUsbSupport.h"

namespace bexlon::platform::usb::linuxusb {

namespace {

// USB_NODE_CONNECTION_INFORMATION_EX without its pipe list.
constexpr std::size_t kConnectionInformationFixed = 35;
// A speed byte that none of the four speeds has: the port's speed is unknown.
constexpr std::uint8_t kUnknownSpeed = 0xFF;
constexpr std::size_t kMaxStringDescriptor = 255;

// The speed byte and V2 flags of a sysfs speed.
void SpeedOf(const std::string& speed, std::uint8_t& old, std::uint32_t& flags) {
  flags = 0;
  old = kUnknownSpeed;
  if (speed == "1.5") {
    old = hub::kUsbLowSpeed;
  } else if (speed == "12") {
    old = hub::kUsbFullSpeed;
  } else if (speed == "480") {
    old = hub::kUsbHighSpeed;
  } else if (!speed.empty() &&
             std::all_of(speed.begin(), speed.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
             speed.size() <= 7) {
    const long megabits = std::strtol(speed.c_str(), nullptr, 10);
    if (megabits >= 5000) {
      old = hub::kUsbHighSpeed;
      flags = hub::conninfo2::kFlagOperatingAtSuperSpeedOrHigher;
      if (megabits >= 10000) flags |= hub::conninfo2::kFlagOperatingAtSuperSpeedPlusOrHigher;
    }
  }
}

// One USB device as the hub walk sees it, read when a request comes.
struct Port {
  linuxdev::UsbDevice device;
  std::array<std::uint8_t, 18> descriptor{};
  std::optional<DeviceDescriptors> descriptors;
  std::uint8_t configuration = 0;
  std::uint8_t ports = 0;
  bool IsHub() const { return descriptor[4] == 9; }
};

std::optional<Port> ReadPort(udev* context, const std::string& sysName) {
  linuxdev::UdevDevicePtr node(udev_device_new_from_subsystem_sysname(context, "usb", sysName.c_str()));
  auto device = linuxdev::ReadUsbDevice(node.get());
  if (!device) return std::nullopt;
  Port port;
  port.device = *device;
  port.descriptors = ReadDescriptors(*device);
  port.configuration = ActiveConfiguration(node.get());
  const std::string maxchild = linuxdev::SysAttr(node.get(), "maxchild");
  port.ports = static_cast<std::uint8_t>(std::min(255ul, std::strtoul(maxchild.c_str(), nullptr, 10)));
  if (port.descriptors) {
    port.descriptor = port.descriptors->device;
  } else {
    // No descriptors file: the descriptor from the attributes.
    const std::string cls = linuxdev::SysAttr(node.get(), "bDeviceClass");
    port.descriptor = {18, 1, 0x00, 0x02, static_cast<std::uint8_t>(std::strtoul(cls.c_str(), nullptr, 16)),
                       0,  0, 64};
    PutLe16(&port.descriptor[8], device->vendorId);
    PutLe16(&port.descriptor[10], device->productId);
    PutLe16(&port.descriptor[12], device->bcdDevice);
    port.descriptor[14] = device->manufacturer.empty() ? 0 : 1;
    port.descriptor[15] = device->product.empty() ? 0 : 2;
    port.descriptor[16] = device->serial.empty() ? 0 : 3;
    port.descriptor[17] = 1;
  }
  return port;
}

class ControllerNode final : public hub::UsbNode {
 public:
  explicit ControllerNode(std::string rootHub) : rootHub_(std::move(rootHub)) {}
  Win32Error Control(std::uint32_t code, const std::uint8_t*, std::size_t, std::uint8_t* out,
                     std::size_t outLength, std::size_t& returned) override {
    returned = 0;
    if (code != hub::kIoctlGetRootHubName) return err::kInvalidParameter;
    const linuxdev::UdevPtr context = linuxdev::NewUdev();
    const auto root = context ? ReadPort(context.get(), rootHub_) : std::nullopt;
    if (!root) return err::kDeviceNotConnected;
    return hub::NameReply(HubName(root->device), 0, out, outLength, returned);
  }

 private:
  const std::string rootHub_;
};

// A hub as one open handle sees it: its port count read when it was opened,
// each port's device read when a request first names that port (a walk
// asks a port several things in a row; the handle lives for one walk).
class HubNode final : public hub::UsbNode {
 public:
  HubNode(linuxdev::UdevPtr context, Port self)
      : context_(std::move(context)), self_(std::move(self)), sysName_(self_.device.sysName) {}

  Win32Error Control(std::uint32_t code, const std::uint8_t* in, std::size_t inLength, std::uint8_t* out,
                     std::size_t outLength, std::size_t& returned) override {
    returned = 0;
    // Buffered calls: the input is read before the output is written.
    const std::vector<std::uint8_t> input(in, in + (in != nullptr ? inLength : 0));
    const Port* self = &self_;
    if (code == hub::kIoctlGetNodeInformation) {
      return hub::NodeInformationReply(self->ports, out, outLength, returned);
    }
    if (input.size() < 4) return err::kInvalidParameter;
    const std::uint32_t number = GetLe32(input.data());
    if (number == 0 || number > self->ports) return err::kInvalidParameter;
    auto cached = ports_.find(number);
    if (cached == ports_.end())
      cached = ports_.emplace(number, ReadPort(context_.get(), ChildName(number))).first;
    const std::optional<Port>& port = cached->second;
    switch (code) {
      case hub::kIoctlGetNodeConnectionInformationEx:
        return ConnectionInformation(number, port, out, outLength, returned);
      case hub::kIoctlGetNodeConnectionInformationExV2: {
        if (outLength < hub::kConnectionInformationExV2Size || input.size() < 16)
          return err::kInvalidParameter;
        std::uint8_t old = 0;
        std::uint32_t flags = 0;
        if (port) SpeedOf(port->device.speed, old, flags);
        hub::ConnectionInformationV2Reply(number, input, flags, out, returned);
        return err::kOk;
      }
      case hub::kIoctlGetNodeConnectionName:
        if (!port || !port->IsHub()) return err::kInvalidParameter;
        if (outLength < 4) return err::kInsufficientBuffer;
        PutLe32(out, number);
        return hub::NameReply(HubName(port->device), 4, out, outLength, returned);
      case hub::kIoctlGetDescriptorFromNodeConnection:
        return Descriptor(input, port, out, outLength, returned);
      default:
        return err::kInvalidParameter;
    }
  }

  // The kernel name of the port, which instance ids carry
  // (linuxdev::InstanceIdOf).
  std::wstring PortLocation(std::uint32_t number) override {
    if (number == 0 || number > self_.ports) return {};
    return Utf8ToWide(ChildName(number));
  }

 private:
  // The kernel name of the device on port `number`.
  std::string ChildName(std::uint32_t number) const {
    if (sysName_.rfind("usb", 0) == 0) return sysName_.substr(3) + "-" + std::to_string(number);
    return sysName_ + "." + std::to_string(number);
  }

  static Win32Error ConnectionInformation(std::uint32_t number, const std::optional<Port>& port,
                                          std::uint8_t* out, std::size_t outLength, std::size_t& returned) {
    if (outLength < kConnectionInformationFixed) return err::kInsufficientBuffer;
    std::fill_n(out, outLength, std::uint8_t{0});
    PutLe32(out + hub::conninfo::kConnectionIndex, number);
    if (port) {
      std::copy(port->descriptor.begin(), port->descriptor.end(), out + hub::conninfo::kDeviceDescriptor);
      out[hub::conninfo::kCurrentConfiguration] = port->configuration;
      std::uint8_t speed = 0;
      std::uint32_t flags = 0;
      SpeedOf(port->device.speed, speed, flags);
      out[hub::conninfo::kSpeed] = speed;
      out[hub::conninfo::kDeviceIsHub] = port->IsHub() ? 1 : 0;
      PutLe16(out + hub::conninfo::kDeviceAddress, port->device.deviceAddress);
      PutLe32(out + hub::conninfo::kConnectionStatus, hub::kDeviceConnected);
    }
    returned = kConnectionInformationFixed;
    return err::kOk;
  }

  static Win32Error Descriptor(const std::vector<std::uint8_t>& input, const std::optional<Port>& port,
                               std::uint8_t* out, std::size_t outLength, std::size_t& returned) {
    constexpr std::size_t kHeader = hub::kDescriptorRequestHeaderSize;
    if (input.size() < kHeader || outLength < kHeader) return err::kInvalidParameter;
    if (!port || port->IsHub()) return err::kGenFailure;
    const std::uint16_t value = GetLe16(&input[6]);
    const auto type = static_cast<std::uint8_t>(value >> 8);
    const auto index = static_cast<std::uint8_t>(value & 0xFF);
    std::vector<std::uint8_t> data;
    if (type == kConfigurationDescriptorType) {
      if (!port->descriptors || index >= port->descriptors->configurations.size()) return err::kGenFailure;
      data = port->descriptors->configurations[index].raw;
    } else if (type == 3) {
      std::string text;
      if (index == 0) {
        data = {4, 3, 0x09, 0x04};  // the languages: English (US)
      } else if (index == port->descriptor[14]) {
        text = port->device.manufacturer;
      } else if (index == port->descriptor[15]) {
        text = port->device.product;
      } else if (index == port->descriptor[16]) {
        text = port->device.serial;
      } else {
        return err::kGenFailure;
      }
      if (index != 0) {
        data = WideToUtf16LeBytes(Utf8ToWide(text));
        if (data.size() > kMaxStringDescriptor - 2) data.resize((kMaxStringDescriptor - 2) & ~std::size_t{1});
        data.insert(data.begin(), {static_cast<std::uint8_t>(2 + data.size()), 3});
      }
    } else {
      return err::kGenFailure;
    }
    return hub::DescriptorReply(input, data, out, outLength, returned);
  }

  const linuxdev::UdevPtr context_;
  const Port self_;
  const std::string sysName_;
  std::map<std::uint32_t, std::optional<Port>> ports_;
};

class LinuxHubBackend final : public hub::UsbHubBackend {
 public:
  std::shared_ptr<hub::UsbNode> OpenNode(const std::wstring& path, Win32Error& error) override {
    const auto key = PathKey(path);
    linuxdev::UdevPtr context = linuxdev::NewUdev();
    auto port = key && context ? ReadPort(context.get(), *key) : std::nullopt;
    const bool hubName = path.rfind(L"\\\\.\\", 0) == 0;
    const bool rootHub = key && key->rfind("usb", 0) == 0;
    if (!port || (!hubName && !rootHub) || (hubName && !port->IsHub())) {
      error = err::kFileNotFound;
      return nullptr;
    }
    error = err::kOk;
    if (hubName) return std::make_shared<HubNode>(std::move(context), std::move(*port));
    return std::make_shared<ControllerNode>(*key);
  }
};

}  // namespace

hub::UsbHubBackend& Hubs() {
  static platform::NoDestructor<LinuxHubBackend> backend;
  return *backend;
}

}  // namespace bexlon::platform::usb::linuxusb
