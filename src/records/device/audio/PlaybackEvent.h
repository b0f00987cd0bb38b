// The record of every audio event: the audio agent publishes it for a
// playback, the device re-publishes it and adds its own (refusals, the fast
// calibration's steps). A plain value, copied into every publication; any
// thread.
#pragma once

#include <cstdint>
#include <string>

namespace bexlon::device::audio {

struct PlaybackEvent {
  // 1 when the operation failed or was refused, 0 otherwise.
  std::uint8_t status = 0;
  // Percent, 0 to 100; refusals and the agent's own events carry 0.
  std::int32_t progress = 0;
  // "fast-calibrate" while a calibration runs; "complete", "canceled" or
  // "failure" in an operation's last event.
  std::string phase;
  // A sentence for people.
  std::string message;
};

}  // namespace bexlon::device::audio
