// What the binding asks of a bexlon::Device, in one place: identity texts,
// supported commands, property reads and writes, and the USB speed.
//
// Threading: the texts and lists may be read on any thread; the property
// calls return at once and call their completion once, on the calling
// thread (an immediate refusal) or on a job thread of the device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/command/Command.h"
#include "device/command/CommandDescriptor.h"

namespace bexlon {
class Device;
}

namespace bexlon::addon {

// "krn120", "dual-krn", "krn150", "krn190", "krn160", "vyc70",
// "generic-uvc", "ZEP", "ZEP_AudioBar", "ZEP_MicPod" or "Unrecognized device".
std::string DeviceTypeText(Device& device);
// "release", "development", "manufacturing" or "unknown".
std::string BuildTypeText(Device& device);
// major.minor.patch, each as an unsigned decimal number.
std::string FirmwareVersionText(Device& device);
// The camera information text (JSON for a generic UVC camera, a plain text
// otherwise).
std::string GenericCameraInfo(Device& device);

std::vector<device::command::CommandDescriptor> SupportedCommands(Device& device);
bool HasCommand(Device& device, const std::string& name);

void GetProperty(Device& device, const std::string& name, device::command::ResponseCallback done);
void SetProperty(Device& device, const std::string& name, const std::vector<std::int32_t>& values,
                 device::command::ResponseCallback done);
void SetIntProperty(Device& device, const std::string& name, std::int32_t value,
                    device::command::ResponseCallback done);
void SetStringProperty(Device& device, const std::string& name, const std::string& value,
                       device::command::ResponseCallback done);

// The USB port speed of the device's first USB connection, else the mock
// device's "usbSpeed", else 0.
std::int32_t UsbSpeed(Device& device);

}  // namespace bexlon::addon
