/*
 * Passes the binding's requests on to the device, moving each completion callback into the
 * device's own call. Two results are worked out here: the firmware version text, and the USB
 * speed, which is looked for on a real connection first and then on a mock channel.
 */
#include "DeviceCalls.h"

#include <memory>

#include "device/Device.h"
#include "device/configuration/Agent.h"
#include "mock/channel/Mock.h"
#include "protocol/connection/Usb.h"

namespace bexlon::addon {

std::string DeviceTypeText(Device& device) { return device.GetDeviceType(); }

std::string BuildTypeText(Device& device) { return device.GetFirmwareBuildType(); }

std::string FirmwareVersionText(Device& device) {
  const auto firmware = device.GetFirmware();
  // A device without firmware information still yields a well-formed version; one with major 1,
  // minor 12 and patch 3 gives "1.12.3".
  if (!firmware) return "0.0.0";
  return std::to_string(static_cast<std::uint32_t>(firmware->major)) + "." +
         std::to_string(static_cast<std::uint32_t>(firmware->minor)) + "." +
         std::to_string(static_cast<std::uint32_t>(firmware->patch));
}

std::string GenericCameraInfo(Device& device) { return device.GetGenericCameraInfo(); }

std::vector<device::command::CommandDescriptor> SupportedCommands(Device& device) {
  return device.GetSupportedCommands();
}

bool HasCommand(Device& device, const std::string& name) { return device.HasCommand(name); }

void GetProperty(Device& device, const std::string& name, device::command::ResponseCallback done) {
  device.GetProperty(name, std::move(done));
}

void SetProperty(Device& device, const std::string& name, const std::vector<std::int32_t>& values,
                 device::command::ResponseCallback done) {
  // The values are copied into a vector of int, so the device's call holds no reference to the
  // caller's vector.
  device.SetProperty(name, std::vector<int>(values.begin(), values.end()), std::move(done));
}

void SetIntProperty(Device& device, const std::string& name, std::int32_t value,
                    device::command::ResponseCallback done) {
  device.SetIntProperty(name, value, std::move(done));
}

void SetStringProperty(Device& device, const std::string& name, const std::string& value,
                       device::command::ResponseCallback done) {
  device.SetStringProperty(name, value, std::move(done));
}

std::int32_t UsbSpeed(Device& device) {
  // A connection object whose usbConnection_ is empty has no speed to give, so it falls through to
  // the mock lookup just as a missing connection does.
  if (const auto usb = device.FindUsbConnection(); usb && usb->usbConnection_)
    return usb->usbConnection_->speed;
  const auto agent = device.GetConfigurationAgent();
  if (!agent) return 0;
  std::shared_ptr<protocol::channel::Facade> channel;
  try {
    channel = agent->GetChannel("quorlink", "config");
  } catch (const std::exception&) {
    // Failing to get the channel means only that the speed is unknown, so it is answered with 0
    // instead of reaching JavaScript as an error.
    return 0;
  }
  // dynamic_cast yields null both for a null channel and for one that is not a mock, so both end
  // at the final 0.
  if (auto* mock = dynamic_cast<protocol::channel::Mock*>(channel.get()))
    return protocol::channel::GetMockUsbSpeed(*mock);
  return 0;
}

}  // namespace bexlon::addon
