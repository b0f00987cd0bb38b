// The device operations behind the add-on's files, firmware, audio and
// microphone-level objects, in one place: each forwards to the bexlon::Device
// operation of the same purpose. Where this build's device does not offer an
// operation yet, the call answers as a device that refuses it would: a
// failed Response, or a failure event on the device's publisher.
//
// Threading: as the device operations (any thread unless noted).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Utilities/StopToken.h"
#include "device/command/Command.h"

namespace bexlon {
class Device;
}

namespace bexlon::addon {

void ReadDeviceFile(Device& device, const std::string& category, const std::string& name,
                    device::command::ResponseCallback done);
void WriteDeviceFile(Device& device, const std::string& category, const std::string& name,
                     const std::string& payload, device::command::ResponseCallback done);
void DeleteDeviceFile(Device& device, const std::string& category, const std::string& name,
                      device::command::ResponseCallback done);

// Blocks until the load has ended; its outcome is the device's load events.
// `cancel` is the load's own: requested at any time, it cancels this load.
void LoadFirmware(Device& device, std::shared_ptr<std::vector<std::uint8_t>> image, bool restartAfterLoad,
                  bool fullErase, const utilities::StopToken& cancel);
void CancelFirmwareLoad(Device& device);

// True while a test tone or a calibration is queued or running.
bool IsAudioJobRunning(Device& device);
void PlayTestTone(Device& device);
void CancelTestTone(Device& device);
void FastCalibrate(Device& device, device::command::ResponseCallback done);

// Starts the device's microphone-level poller; whether it runs.
bool StartMicLevelMonitor(Device& device);
void StopMicLevelMonitor(Device& device);

}  // namespace bexlon::addon
