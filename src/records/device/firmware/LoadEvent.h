// The records of a firmware load: the progress event that the load agent
// publishes (and the device re-publishes) and the outcome of each load step.
// Plain values, copied into every publication and every return; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace bexlon::device::firmware {

struct LoadEvent {
  // Set in the event that announces a device reset; later events of the
  // agent keep it until a step clears it or builds a whole new event.
  bool resetting = false;
  // Percent, 0 to 100.
  std::int32_t progress = 0;
  // "starting", "loading blocks", "copying blocks to primary memory",
  // "resetting", "Resetting", "Enabling", "Enabling.<state>",
  // "Enabling.Waiting: <n>", "failure", "Failure", and the device's own.
  std::string phase;
  // A failure or status text, often empty.
  std::string message;
  std::wstring deviceId;
  // The load failed because the channel refused a write or stopped
  // answering.
  bool channelFailure = false;
};

struct FirmwareLoadResult {
  bool ok = false;
  // The failure text; after a successful delivery the image's version text.
  std::string message;
  // A write was refused or the reply showed a channel failure: the caller
  // must then send no cancel or reset to the device.
  bool channelFailure = false;
};

}  // namespace bexlon::device::firmware
