// The audio agent of one device: knows the device's audio endpoint (the
// container identifier of its USB device), plays the embedded test tone on
// it, or on the system's default playback device for an agent without an
// endpoint, and reports each playback's outcome as one PlaybackEvent on its
// publisher: "complete" ("Reached end of playback.") after the tone's
// length, "canceled" ("Playback was canceled by an external actor."), or
// "failure" (the tone cannot be decoded, the stream cannot be opened or
// started, the stream stopped by itself before the end, for example
// because its device was unplugged, or its owner interrupted it).
//
// The agent finds and plays on the endpoints of the backend it was made
// with (the machine's own, or the simulated bus's).
//
// Every playback has its own context: the library's callbacks reach the
// playback through the stream's user data, never through process-wide
// state, so tones of several agents play at once without touching each
// other.
//
// Threading: Play runs on the caller's thread (the device's audio-job
// thread) and returns when the playback has ended and its event has been
// published; one playback at a time per agent. The event is published on
// the audio library's thread that stops the stream (or on the caller's
// thread for failures before the stream runs). Cancel, Interrupt, Close,
// LastEvent, IsPlaying and FramesDelivered may be called from any thread at
// any time;
// a second Cancel of one playback does nothing. The look-ups and the
// media-node clean-up run on the caller's thread.
//
// Lifetime: make agents with std::make_shared. A playback holds its agent
// for its whole length, so releasing the last other owner during a
// playback is safe: the playback ends normally and the agent is destroyed
// after it. Subscribers must unsubscribe before the agent is destroyed or
// let their Subscription handles become inert with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/event/Publisher.h"
#include "device/audio/AudioDevices.h"
#include "device/command/Invoker.h"
#include "records/device/audio/PlaybackEvent.h"

namespace bexlon::device::audio {

inline constexpr char kPhaseComplete[] = "complete";
inline constexpr char kPhaseCanceled[] = "canceled";
inline constexpr char kPhaseFailure[] = "failure";
inline constexpr char kEndOfPlaybackText[] = "Reached end of playback.";
inline constexpr char kCanceledText[] = "Playback was canceled by an external actor.";
inline constexpr char kDecoderFailedText[] = "Failed to initialize playback decoder memory.";
inline constexpr char kDeviceInitFailedText[] = "Failed to initialize playback device.";
inline constexpr char kDeviceStartFailedText[] = "Failed to start playback device.";
inline constexpr char kDeviceStoppedText[] = "The playback device stopped before the end of playback.";
inline constexpr char kDeviceLostText[] = "The device was disconnected during playback.";

class Agent : public utilities::event::Publisher<PlaybackEvent>,
              public protocol::Invoker,
              public std::enable_shared_from_this<Agent> {
 public:
  // An agent without an endpoint: plays on the system's default device.
  explicit Agent(std::int32_t productType,
                 platform::audio::AudioEndpointBackend& backend = platform::audio::AudioEndpoints());
  // An agent for the endpoint of a USB device.
  Agent(std::int32_t productType, Endpoint endpoint,
        platform::audio::AudioEndpointBackend& backend = platform::audio::AudioEndpoints());
  ~Agent() override;

  Endpoint GetEndpoint() const { return {containerId_, deviceId_}; }
  bool UsesDefaultDevice() const { return useDefaultDevice_; }
  platform::audio::AudioEndpointBackend& Backend() const { return backend_; }

  // True when the endpoint's playback device is present now. Throws
  // utilities::KitError when no audio-library context can be started.
  bool LookupDevicePlaybackAudioEndpoint();
  // Removes the product's stale media nodes when the endpoint's playback
  // device is missing. When the look-up itself cannot run (no audio-library
  // context) nothing is removed; a trace line says so.
  void CleanMediaDescriptorsIfNecessary(std::int32_t productType);

  // Plays the tone once and returns the playback's outcome, which has been
  // published by then. Throws command::UnsupportedCommandException ("Media
  // device not found.") when the endpoint's playback device is missing, and
  // utilities::KitError when no audio-library context can be started; in
  // both cases nothing is published.
  PlaybackEvent Play();
  // Fulfils the cancel signal of the current (else the most recent)
  // playback: a playing stream ends as "canceled", one that is still being
  // opened ends so as soon as it starts. False when that signal was
  // fulfilled already.
  bool Cancel();
  // Ends the current (else the prepared) playback as Cancel does, but as a
  // "failure" with `message`; a playback whose outcome was decided already
  // keeps it. False when that playback had ended or been cancelled.
  bool Interrupt(const std::string& message);
  // Makes the cancel signal of the next playback now: a playback that has
  // been asked for but not started yet (a queued tone) is the one a Cancel
  // from now on ends. The next Play uses this signal instead of a fresh one.
  void PrepareNextPlayback();
  // Ends the current playback as Cancel does, and every later one at once:
  // the owner is closing.
  void Close();

  // The outcome of the most recent playback (empty before the first).
  PlaybackEvent LastEvent() const;
  // True while a stream of this agent plays.
  bool IsPlaying() const { return playing_.load(); }
  // Frames the decoder handed to the stream in the current or most recent
  // playback.
  std::uint64_t FramesDelivered() const { return framesDelivered_.load(); }
  // The time Play waits for the tone: the image's size divided by the
  // rate, times 1000, divided by the format code and by the channel count.
  static std::uint32_t PlaybackMilliseconds(std::size_t imageSize, std::uint32_t sampleRate,
                                            std::uint32_t formatCode, std::uint32_t channels);

  // Test seam: plays `image` (a RIFF/WAVE image) instead of the embedded
  // tone; null restores the embedded tone.
  void SetTone(std::shared_ptr<const std::vector<std::uint8_t>> image);

  // The library's callbacks, reached through the stream's user data.
  void DecoderDataCallback(ma_device* device, void* output, const void* input, std::uint32_t frameCount);
  void StopCallback(ma_device* device);

 private:
  struct Signal;
  struct Playback;

  // Publishes the playback's outcome unless it has been published already.
  void Announce(Playback& playback);
  PlaybackEvent Fail(Playback& playback, const char* message);
  static void OnData(ma_device* device, void* output, const void* input, ma_uint32 frameCount);
  static void OnNotification(const ma_device_notification* notification);

  platform::audio::AudioEndpointBackend& backend_;
  const platform::Guid containerId_;
  const std::wstring deviceId_;
  const bool useDefaultDevice_;

  mutable std::mutex mutex_;
  PlaybackEvent lastEvent_;                                // guarded by mutex_
  std::shared_ptr<Signal> cancel_;                         // guarded by mutex_
  std::shared_ptr<const std::vector<std::uint8_t>> tone_;  // guarded by mutex_; null: the embedded tone
  bool closed_ = false;                                    // guarded by mutex_
  bool prepared_ = false;  // guarded by mutex_: cancel_ is the next playback's
  std::atomic<bool> playing_{false};
  std::atomic<std::uint64_t> framesDelivered_{0};
};

}  // namespace bexlon::device::audio
