/*
 * Stateless pass-through from free functions to one Device member each: arguments go on unchecked,
 * answers come back through the completion or the return value, and an exception from the device
 * reaches the caller, since nothing is caught here.
 */
#include "DeviceOperations.h"

#include <utility>

#include "device/Device.h"
#include "device/command/Response.h"

namespace bexlon::addon {

void ReadDeviceFile(Device& device, const std::string& category, const std::string& name,
                    device::command::ResponseCallback done) {
  // The by-value completion is moved on, which spares a second copy of whatever it captures;
  // `done` must not be used after this.
  device.ReadFile(category, name, std::move(done));
}

void WriteDeviceFile(Device& device, const std::string& category, const std::string& name,
                     const std::string& payload, device::command::ResponseCallback done) {
  device.WriteFile(category, name, payload, std::move(done));
}

void DeleteDeviceFile(Device& device, const std::string& category, const std::string& name,
                      device::command::ResponseCallback done) {
  device.DeleteFile(category, name, std::move(done));
}

void LoadFirmware(Device& device, std::shared_ptr<std::vector<std::uint8_t>> image, bool restartAfterLoad,
                  bool fullErase, const utilities::StopToken& cancel) {
  // The image pointer is moved so that this frame need not hold a share while the load blocks;
  // `cancel` stays a reference, so the caller's token must outlive the call.
  device.LoadFirmware(std::move(image), restartAfterLoad, fullErase, cancel);
}

// Takes the device alone and so names no particular load, unlike the token, which belongs to one
// LoadFirmware call.
void CancelFirmwareLoad(Device& device) { device.CancelFirmwareLoad(); }

bool IsAudioJobRunning(Device& device) { return device.IsAudioJobRunning(); }

void PlayTestTone(Device& device) { device.PlayTestTone(); }

void CancelTestTone(Device& device) { device.CancelTestTone(); }

void FastCalibrate(Device& device, device::command::ResponseCallback done) {
  device.FastCalibrate(std::move(done));
}

// The device's result is returned unchanged; a caller that drops it cannot tell whether the poller
// runs.
bool StartMicLevelMonitor(Device& device) { return device.StartVoiceAmpMicRmsMonitor(); }

void StopMicLevelMonitor(Device& device) { device.StopVoiceAmpMicRmsMonitor(); }

}  // namespace bexlon::addon
