// The audio side of one device: its audio agent, the subscription through
// which the device re-publishes the agent's events, the audio-job queue
// that runs test-tone and calibration jobs one at a time, and those jobs.
// The device (through AudioHost) owns one and forwards its audio methods to
// it: CreateAudioAgent from its second step on, PlayTestTone,
// QueueTestTone, CancelTestTone, FastCalibrate, IsAudioJobRunning and the
// agent's part of IsDefaultAudioDevice.
//
// Every request ends in exactly one completion call and one last event on
// the device's publisher:
// - refusals (camera; another audio job queued or running) on the caller's
//   thread;
// - a test tone: the agent's "complete", "canceled" or "failure"; a missing
//   endpoint: "failure" and "ErrorMediaDevice" with the message and the
//   media-node clean-up's suffix; a failed playback answers "ErrorMediaDevice"
//   with the event's message (a playback that did not play is not a
//   success);
// - a calibration: a step event about once a second, then "complete" and
//   "Success"; a device that answers the calibration's writes with an error
//   (or not at all) ends with "failure" and a failing response;
// - a device lost (OnDeviceLost) while a job is queued or running: the job
//   ends with one "failure" event ("ErrorNoActiveConnection"): a tone at
//   once, a calibration at its next step.
//
// Threading: every member may be called from any thread. The busy test and
// the reservation of the queue are one step under the audio mutex, so two
// overlapping requests never both run. The audio mutex is never held while
// the device is asked something. Jobs run on the queue's thread; events are
// published on the thread that makes them (the audio library's thread for a
// playback's end).
//
// Lifetime: destruction cancels a playing tone, ends a running calibration
// at its next pause ("failure", "ErrorTransport") and waits for the running
// job; a job still queued behind it never runs and ends at once the same
// way, with one last event and its completion: a tone "canceled" and
// "Success" (after a loss of the device its "failure"), a calibration
// "failure" and "ErrorTransport" (the time-followed one also with
// "LocationCalibrationFinished"). No member may be called once destruction
// has begun. The host must stay usable until the destructor returns (declare
// the DeviceAudio after the device's publishers).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utilities/TaskQueue.h"
#include "Utilities/event/Subscriber.h"
#include "Utilities/event/Subscription.h"
#include "device/audio/Agent.h"
#include "device/audio/AudioHost.h"

namespace bexlon::device::audio {

inline constexpr char kPlaybackUnsupportedText[] = "This device does not support audio playback.";
inline constexpr char kCalibrationUnsupportedText[] = "This device does not support audio calibration.";
inline constexpr char kAudioBusyText[] = "An audio playback event is already underway.";
inline constexpr char kCalibrationStepText[] = "Fast calibrate operation underway.";
inline constexpr char kCalibrationDoneText[] = "Fast calibrate operation finished.";
inline constexpr char kPhaseCalibrating[] = "fast-calibrate";
inline constexpr char kPlayDetails[] = "Command: play";
inline constexpr char kCalibrationLostText[] = "The device was disconnected before the calibration finished.";
// Steps of the time-followed run (progress i * 100 / 17 for i = 0..17) and
// the most steps of the status-followed run (i * 100 / 45 for i = 1..45).
inline constexpr int kTimedSteps = 17;
inline constexpr int kTrackedSteps = 45;
inline constexpr auto kStepPause = std::chrono::milliseconds(1000);
// How long a job waits for the device's answer after the configuration
// agent returned, and for the device to see a playback's last event.
inline constexpr auto kAnswerWait = std::chrono::milliseconds(1000);
// The most frames one "audio_stream_frames" read asks for.
inline constexpr std::uint32_t kFrameChunk = 65535;
// Status bits of a calibration in progress: fast training, location.
inline constexpr std::uint8_t kCalibrationBits = 0xC0;

// The longest a calibration of a device of `productType` legitimately runs
// after FastCalibrate has returned, until its completion is called: the
// time-followed job's "fast_calibration" write (one exchange, then the
// answer wait) and 18 steps; a KRN160's status-followed job its first pause,
// 45 steps and the dynamic-boost write. A VYC70 is answered at once.
std::chrono::milliseconds CalibrationRun(std::int32_t productType);

class DeviceAudio final : private utilities::event::Subscriber<PlaybackEvent> {
 public:
  // Agents find and play on the endpoints of `backend`; an agent without an
  // endpoint plays on the default output of `defaultOutput` (`backend`'s
  // when null).
  explicit DeviceAudio(AudioHost& host,
                       platform::audio::AudioEndpointBackend& backend = platform::audio::AudioEndpoints(),
                       platform::audio::AudioEndpointBackend* defaultOutput = nullptr);
  ~DeviceAudio() override;
  DeviceAudio(const DeviceAudio&) = delete;
  DeviceAudio& operator=(const DeviceAudio&) = delete;

  // Makes the device's agent: for a USB device with its endpoint, else one
  // that plays on the default device. Releases the old agent's
  // subscription, replaces the agent (a playback of the old one runs to its
  // end), runs the media-node clean-up check for an endpoint agent when
  // `runMediaCleanUp`, and subscribes to the new agent.
  void CreateAgent(std::optional<Endpoint> endpoint, bool runMediaCleanUp);
  // The current agent; null before CreateAgent (products without audio).
  std::shared_ptr<Agent> GetAgent() const;

  void PlayTestTone();
  void QueueTestTone(command::ResponseCallback completion);
  // Cancels the tone that is queued or plays (else the agent's most recent
  // one); nothing for a camera or a device without an agent. Repeating it
  // does nothing.
  void CancelTestTone();
  void FastCalibrate(command::ResponseCallback completion);
  // True while a test-tone or calibration job is queued or running.
  bool IsAudioJobRunning() const;
  // The agent's answer to whether its container holds the default playback
  // and capture devices; false without an agent or without an audio library.
  bool IsDefaultAudioDevice() const;
  // The device lost its connection: the job queued or running now ends
  // with a failure (a playing tone at once, a calibration at its next
  // step). A job asked for later runs as usual.
  void OnDeviceLost();
  // The device's owner is going away: the tone that plays ends as
  // "canceled" ("Playback was canceled by an external actor."), one asked
  // for later ends so at once, a calibration ends at its next pause
  // ("failure", "The device closed before the calibration finished.").
  // Idempotent; the destructor closes too.
  void Close();

  // Reads `frameCount` audio frames from the device in chunks of at most
  // kFrameChunk, each a read of "audio_stream_frames" with the chunk's size
  // through the host's guarded road, and appends each delivered chunk's
  // payload bytes to `buffer`. The first chunk that fails, or that gets no
  // answer within kAnswerWait after the agent returned, ends the read; the
  // frames not delivered are added to `notDelivered`. On the caller's
  // thread.
  void ReadAudioStreamFrames(std::uint64_t& notDelivered, std::vector<std::uint8_t>& buffer,
                             std::uint32_t frameCount);

  // Parks (true) or unparks (false) the agent's job queue and the audio-job
  // queue: while parked, their threads end whenever they have nothing to do
  // and the next job starts one again (the device has no connection). Jobs
  // run as they would otherwise.
  void ParkWorkers(bool parked);

  // Test seam: the clock of the calibration's pauses and of the bounded
  // waits for the device's answers.
  void SetClock(std::shared_ptr<AudioClock> clock);

 private:
  class Completion;
  class RealClock;

  void OnEvent(void* sender, const utilities::event::EventArgs<PlaybackEvent>& args) override;
  // Takes the audio-job queue for one job; false when it is taken.
  bool Reserve();
  void Release();
  // Pushes the job of a reservation. A job that never runs (destruction
  // drops it) runs `unrun` instead, which publishes the job's last event and
  // returns its response; one that throws answers with a failure event. A
  // job that cannot be queued (no audio-job thread could be started)
  // releases the reservation and answers "ErrorTransport" at once, with a
  // failure event.
  void PushReserved(std::shared_ptr<Completion> completion, std::function<void(Completion&)> job,
                    std::function<std::shared_ptr<command::Response>()> unrun);
  // Releases the reservation, then calls the completion.
  void Finish(Completion& completion, std::shared_ptr<command::Response> response);
  void RefuseBusy(Completion& completion);

  void RunTestToneJob(Completion& completion);
  // The failure of a tone whose device was lost.
  std::shared_ptr<command::Response> ToneLost();
  // The end of a tone that never played because the device's audio side
  // went first: "canceled", as a playing one then ends (the loss's failure
  // after a loss).
  std::shared_ptr<command::Response> ToneNotPlayed();
  void RunTimedCalibrationJob(Completion& completion);
  void RunStatusTrackedCalibrationJob(Completion& completion, bool boostWasOn);
  // Reads or writes a property through the host and waits (bounded) for
  // the answer; null without one.
  std::shared_ptr<command::Response> Ask(const std::string& name, const std::vector<int>& values,
                                         bool guarded = false);
  bool ReadBoost();
  // Publishes the failure of a calibration whose device answered `answer`
  // (null: not at all) to the write of `name`, and returns its response.
  std::shared_ptr<command::Response> CalibrationFailure(const std::shared_ptr<command::Response>& answer,
                                                        const std::string& name, const char* lead,
                                                        std::int32_t progress);
  // The failure of a calibration ended early because the device closes or
  // was lost; null while neither happened.
  std::shared_ptr<command::Response> CalibrationEnded(std::int32_t progress);
  // The failure of a calibration ended early because the device closes.
  std::shared_ptr<command::Response> CalibrationClosed(std::int32_t progress);
  bool Closing() const { return closing_.load() || Clock()->StopRequested(); }
  bool Lost() const { return lost_.load(); }
  std::shared_ptr<AudioClock> Clock() const;
  void Publish(std::uint8_t status, std::int32_t progress, const char* phase, const std::string& message);

  AudioHost& host_;
  platform::audio::AudioEndpointBackend& backend_;
  platform::audio::AudioEndpointBackend& defaultOutput_;
  std::shared_ptr<RealClock> realClock_;
  std::atomic<bool> closing_{false};
  // Set when the device is lost; cleared when the next job is reserved.
  std::atomic<bool> lost_{false};

  mutable std::mutex mutex_;  // the audio mutex
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<Agent> playingAgent_;
  std::unique_ptr<utilities::event::Subscription> subscription_;
  bool jobActive_ = false;
  std::shared_ptr<OneShot> completionSignal_;
  std::shared_ptr<AudioClock> clock_;

  // Last: destroyed (joined) first.
  std::unique_ptr<utilities::TaskQueue> queue_;
};

}  // namespace bexlon::device::audio
