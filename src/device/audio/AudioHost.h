// What the audio side of a device (DeviceAudio) needs of its device, and the
// clock of its long waits.
//
// The device implements AudioHost (or an adapter over the device does):
// - GetProductType: the device's product type code;
// - PublishPlaybackEvent: publishes on the device's own publisher of
//   PlaybackEvents, on the calling thread;
// - PublishStatusEvent: publishes the status event {name, value} on the
//   device's status publisher ("FastTrainInProgress",
//   "LocationCalibrationFinished");
// - InvokeConfiguration: reads (no values) or writes one property through
//   the device's configuration agent (configuration::Agent::Invoke) and
//   calls the completion at most once; it may return without calling it;
// - InvokeGuarded: the same for a request made on a caller's behalf (the
//   audio-stream frame read), after the device's own guards: it refuses
//   while a firmware update runs or without a connection, calling the
//   completion at once with the refusal. By default InvokeConfiguration;
// - LastStatusByte: the last status byte of the device's status poll
//   ("device_status"; bit 7 a fast training, bit 6 a location calibration
//   in progress). Read once per calibration step from the audio-job
//   thread while the poller writes it: keep it in an atomic.
// Every member may be called from the audio-job thread, the caller's thread
// and the audio library's threads; the host must outlive its DeviceAudio.
//
// AudioClock: the pauses and bounded waits of the audio jobs. The default
// sleeps and waits for real; tests install one that does not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device/command/CommandRegistry.h"
#include "records/device/audio/PlaybackEvent.h"

namespace bexlon::device::audio {

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  virtual std::int32_t GetProductType() const = 0;
  virtual void PublishPlaybackEvent(const PlaybackEvent& event) = 0;
  virtual void PublishStatusEvent(const std::string& name, std::int32_t value) = 0;
  virtual void InvokeConfiguration(const std::string& name, const std::vector<int>& values,
                                   command::ResponseCallback completion) = 0;
  virtual void InvokeGuarded(const std::string& name, const std::vector<int>& values,
                             command::ResponseCallback completion) {
    InvokeConfiguration(name, values, std::move(completion));
  }
  virtual std::uint8_t LastStatusByte() const = 0;
};

// A one-shot signal: set once, waited for with a bound. Any thread.
class OneShot {
 public:
  // False when it was set already.
  bool Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (set_) return false;
    set_ = true;
    changed_.notify_all();
    return true;
  }
  bool IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }
  bool WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

class AudioClock {
 public:
  virtual ~AudioClock() = default;
  // Pauses the calling job; may return early when the device's audio side
  // closes.
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
  // Waits until `signal` is set, at most `bound`; true when it is set.
  virtual bool WaitFor(OneShot& signal, std::chrono::milliseconds bound) = 0;
  // True once the owner asks the jobs to stop (its pauses then end at
  // once): a running calibration ends as if its audio side closed.
  virtual bool StopRequested() const { return false; }
};

}  // namespace bexlon::device::audio
