#include "DeviceOperations.h"

#include <utility>

#include "device/Device.h"
#include "device/command/Response.h"

namespace bexlon::addon {
namespace {

void Unsupported(const device::command::ResponseCallback& done, const std::string& what) {
  if (done)
    done(device::command::MakeFailure("ErrorUnsupportedCommand", what + " not available in this build.", ""));
}

}  // namespace

void ReadDeviceFile(Device&, const std::string&, const std::string&, device::command::ResponseCallback done) {
  Unsupported(done, "Device files are");
}

void WriteDeviceFile(Device&, const std::string&, const std::string&, const std::string&,
                     device::command::ResponseCallback done) {
  Unsupported(done, "Device files are");
}

void DeleteDeviceFile(Device&, const std::string&, const std::string&,
                      device::command::ResponseCallback done) {
  Unsupported(done, "Device files are");
}

void LoadFirmware(Device& device, std::shared_ptr<std::vector<std::uint8_t>> image, bool restartAfterLoad,
                  bool fullErase) {
  device.LoadFirmware(std::move(image), restartAfterLoad, fullErase);
}

void CancelFirmwareLoad(Device& device) { device.CancelFirmwareLoad(); }

bool IsAudioJobRunning(Device& device) { return device.IsAudioJobRunning(); }

void PlayTestTone(Device& device) { device.PlayTestTone(); }

void CancelTestTone(Device& device) { device.CancelTestTone(); }

void FastCalibrate(Device& device, device::command::ResponseCallback done) {
  device.FastCalibrate(std::move(done));
}

bool StartMicLevelMonitor(Device& device) { return device.StartVoiceAmpMicRmsMonitor(); }

void StopMicLevelMonitor(Device& device) { device.StopVoiceAmpMicRmsMonitor(); }

}  // namespace bexlon::addon
