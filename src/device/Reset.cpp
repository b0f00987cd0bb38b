// The device's own reset: the firmware support's load agent restarts the
// device, and the reset ends when the device is back (OnReconnected fulfils
// the "ready" promise and clears the update flag).
#include "device/Device.h"

namespace bexlon {

namespace {

constexpr const char* kResetRefused =
    "A firmware update is in progress. Device cannot be reset until it completes.";
constexpr const char* kResetUnavailable = "The device cannot be reset: it has no firmware load agent.";
constexpr const char* kResetNoReturn = "The device did not come back after its reset.";

}  // namespace

void Device::ResetDevice() {
  const auto failure = [this](const char* message) {
    device::firmware::LoadEvent event;
    event.resetting = false;
    event.progress = 100;
    event.phase = "failure";
    event.message = message;
    event.deviceId = GetDeviceId();
    PublishLoadEvent(event);
  };
  if (updatingFirmware_.exchange(true)) return failure(kResetRefused);

  const std::shared_future<void> ready = ArmReady();
  SetResetting();
  const auto giveUp = [this, &failure](const char* message) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      resetting_ = false;
    }
    updatingFirmware_.store(false);
    failure(message);
  };
  if (!firmwareSupport_ || !firmwareSupport_->Reset(0)) return giveUp(kResetUnavailable);
  if (clock_->WaitFor(ready, kResetReturnWait, stop_)) return;
  // The manager is going away: nobody waits for the outcome.
  if (stop_.StopRequested()) return;
  giveUp(kResetNoReturn);
}

}  // namespace bexlon
