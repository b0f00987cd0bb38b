// The device's firmware-load entries: they hand the load to the firmware
// layer (FirmwareSupport) and keep the flags that only need device state.
#include <utility>

#include "device/Device.h"

namespace bexlon {

// The default token never requests a cancel; a load started here is cancelled through
// CancelFirmwareLoad instead.
void Device::LoadFirmware(std::shared_ptr<Bytes> image, bool restartAfterLoad, bool fullErase) {
  LoadFirmware(std::move(image), restartAfterLoad, fullErase, device::StopToken());
}

void Device::LoadFirmware(std::shared_ptr<Bytes> image, bool restartAfterLoad, bool fullErase,
                          const device::StopToken& cancel) {
  if (firmwareSupport_) {
    firmwareSupport_->LoadFirmware(std::move(image), restartAfterLoad, fullErase, cancel);
    return;
  }
  // Without a firmware layer nothing is loaded, and the caller learns it from this published
  // failure.
  PublishLoadFailure("Firmware load is not available for this device.");
}

void Device::CancelFirmwareLoad() {
  if (firmwareSupport_) firmwareSupport_->CancelLoad();
}

// Reads and sets under one lock: of two callers passing true together, only the first gets false
// back.
bool Device::ExchangeResetting(bool resetting) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  const bool previous = resetting_;
  resetting_ = resetting;
  return previous;
}

// Arming again replaces the promise; futures of an earlier arming not yet notified then end with
// broken_promise.
std::shared_future<void> Device::ArmDeviceStatusHandled() {
  std::lock_guard<std::mutex> lock(statusHandledMutex_);
  statusHandled_ = std::promise<void>();
  statusHandledArmed_ = true;
  return statusHandled_.get_future().share();
}

void Device::NotifyDeviceStatusHandled() {
  std::lock_guard<std::mutex> lock(statusHandledMutex_);
  // A second set_value would throw, so a notification without a new arming is dropped.
  if (!statusHandledArmed_) return;
  statusHandledArmed_ = false;
  statusHandled_.set_value();
}

}  // namespace bexlon
