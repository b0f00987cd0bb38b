#include "DeviceCalls.h"

#include <memory>

#include "device/Device.h"
#include "device/configuration/Agent.h"
#include "mock/channel/Mock.h"
#include "protocol/connection/Usb.h"

namespace bexlon::addon {
namespace {

using device::command::MakeFailure;

std::shared_ptr<device::configuration::Agent> AgentOf(Device& device) {
  return device.GetConfigurationAgent();
}

}  // namespace

std::string DeviceTypeText(Device& device) {
  int named = 0;
  for (const auto& component : device.GetComponents())
    if (!component.text.empty()) ++named;
  switch (device.GetProductType()) {
    case device::ProductType::KRN120:
      return "krn120";
    case device::ProductType::KRN150:
      return named == 3 ? "dual-krn" : "krn150";
    case device::ProductType::KRN160:
      return named == 3 ? "krn190" : "krn160";
    case device::ProductType::VYC70:
      return "vyc70";
    case device::ProductType::GenericUvc:
      return "generic-uvc";
    case device::ProductType::ZEPSystemHub:
      return "ZEP";
    case device::ProductType::ZEPAudioBar:
      return "ZEP_AudioBar";
    case device::ProductType::ZEPMicPod:
      return "ZEP_MicPod";
    default:
      return "Unrecognized device";
  }
}

std::string BuildTypeText(Device& device) {
  const auto firmware = device.GetFirmware();
  switch (firmware ? firmware->buildType : -1) {
    case 0:
      return "release";
    case 1:
      return "development";
    case 2:
      return "manufacturing";
    default:
      return "unknown";
  }
}

std::string FirmwareVersionText(Device& device) {
  const auto firmware = device.GetFirmware();
  if (!firmware) return "0.0.0";
  return std::to_string(static_cast<std::uint32_t>(firmware->major)) + "." +
         std::to_string(static_cast<std::uint32_t>(firmware->minor)) + "." +
         std::to_string(static_cast<std::uint32_t>(firmware->patch));
}

std::string GenericCameraInfo(Device&) { return "generic uvc cameras only"; }

std::vector<device::command::CommandDescriptor> SupportedCommands(Device&) { return {}; }

bool HasCommand(Device&, const std::string&) { return false; }

void GetProperty(Device& device, const std::string& name, device::command::ResponseCallback done) {
  const auto agent = AgentOf(device);
  if (!agent) {
    done(MakeFailure("ErrorNoActiveConnection", "The current device has no active connection.", ""));
    return;
  }
  agent->Invoke(name, std::move(done));
}

void SetProperty(Device& device, const std::string& name, const std::vector<std::int32_t>& values,
                 device::command::ResponseCallback done) {
  const auto agent = AgentOf(device);
  if (!agent) {
    done(MakeFailure("ErrorNoActiveConnection", "The current device has no active connection.", ""));
    return;
  }
  agent->Invoke(name, std::vector<int>(values.begin(), values.end()), std::move(done));
}

void SetIntProperty(Device& device, const std::string& name, std::int32_t value,
                    device::command::ResponseCallback done) {
  SetProperty(device, name, {value}, std::move(done));
}

void SetStringProperty(Device& device, const std::string& name, const std::string& value,
                       device::command::ResponseCallback done) {
  std::vector<std::int32_t> values;
  for (const char c : value) values.push_back(static_cast<std::int8_t>(c));
  SetProperty(device, name, values, std::move(done));
}

std::int32_t UsbSpeed(Device& device) {
  if (const auto usb = device.FindUsbConnection(); usb && usb->usbConnection_)
    return usb->usbConnection_->speed;
  const auto agent = AgentOf(device);
  if (!agent) return 0;
  std::shared_ptr<protocol::channel::Facade> channel;
  try {
    channel = agent->GetChannel("quorlink", "config");
  } catch (const std::exception&) {
    return 0;
  }
  if (auto* mock = dynamic_cast<protocol::channel::Mock*>(channel.get()))
    return protocol::channel::GetMockUsbSpeed(*mock);
  return 0;
}

}  // namespace bexlon::addon
