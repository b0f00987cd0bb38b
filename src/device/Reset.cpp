// The device's own reset: the firmware support's load agent restarts the
// device, and the reset ends when the device is back (OnReconnected fulfils
// the "ready" promise and clears the update flag), or at once when the
// restart cannot go ahead.
#include <memory>
#include <string>
#include <utility>

#include "device/Device.h"

namespace bexlon {

using device::command::MakeResponse;
using device::command::Response;

namespace {

constexpr const char* kResetRefused =
    "A firmware update is in progress. Device cannot be reset until it completes.";
constexpr const char* kResetNoReturn = "The device did not come back after its reset.";

}  // namespace

void Device::ResetDevice(const ResponseCallback& answer) {
  // Once: the restart's beginning answers before the end of the reset does.
  bool answered = false;
  const auto tell = [&answered, &answer](std::shared_ptr<Response> response) {
    if (answered) return;
    answered = true;
    Deliver(answer, std::move(response));
  };
  if (updatingFirmware_.exchange(true)) {
    PublishLoadFailure(kResetRefused);
    return tell(Refusal("ErrorFirmwareUpdateInProgress", kResetRefused));
  }

  const std::shared_future<void> ready = ArmReady();
  SetResetting();
  const auto giveUp = [this, &tell](const std::string& statusName, const std::string& message) {
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      resetting_ = false;
    }
    updatingFirmware_.store(false);
    PublishLoadFailure(message);
    tell(Refusal(statusName, message));
  };
  if (!firmwareSupport_) return giveUp("ErrorTransport", device::kNoLoadAgentText);
  const device::ResetRequest request =
      firmwareSupport_->RequestReset(0, [&tell] { tell(MakeResponse("Success")); });
  if (!request.sent) {
    // Nothing restarts: no USB speed change ends with this reset either.
    usbSpeedResetPending_.store(false);
    return giveUp(request.statusName, request.message);
  }
  tell(MakeResponse("Success"));
  // Gone, and its name taken meanwhile: no return to wait for.
  if (request.notBack) return RestartNotBack(request.message);
  if (clock_->WaitFor(ready, kResetReturnWait, stop_)) return;
  // The manager is going away: nobody waits for the outcome.
  if (stop_.StopRequested()) return;
  giveUp("ErrorTransport", kResetNoReturn);
}

}  // namespace bexlon
