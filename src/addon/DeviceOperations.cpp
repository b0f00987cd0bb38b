#include "DeviceOperations.h"

#include <utility>

#include "Utilities/KitError.h"
#include "device/Device.h"
#include "device/command/Response.h"

namespace bexlon::addon {
namespace {

void Unsupported(const device::command::ResponseCallback& done, const std::string& what) {
  if (done)
    done(device::command::MakeFailure("ErrorUnsupportedCommand", what + " not available in this build.", ""));
}

void PublishAudioRefusal(Device& device, const std::string& message) {
  device::audio::PlaybackEvent event;
  event.status = 1;
  event.phase = "failure";
  event.message = message;
  device.PublishPlaybackEvent(event);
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

void LoadFirmware(Device&, std::shared_ptr<std::vector<std::uint8_t>>, bool, bool) {
  throw utilities::KitError("ErrorUnsupportedCommand", "Firmware loads are not available in this build.");
}

void CancelFirmwareLoad(Device&) {}

bool IsAudioJobRunning(Device&) { return false; }

void PlayTestTone(Device& device) {
  PublishAudioRefusal(device, "Audio playback is not available in this build.");
}

void CancelTestTone(Device&) {}

void FastCalibrate(Device& device, device::command::ResponseCallback done) {
  PublishAudioRefusal(device, "Audio calibration is not available in this build.");
  Unsupported(done, "Audio calibration is");
}

bool StartMicLevelMonitor(Device& device) { return device.StartVoiceAmpMicRmsMonitor(); }

void StopMicLevelMonitor(Device& device) { device.StopVoiceAmpMicRmsMonitor(); }

}  // namespace bexlon::addon
