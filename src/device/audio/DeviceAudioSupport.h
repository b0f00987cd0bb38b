// The audio side of a bexlon::Device: the device's AudioSupport, built on
// DeviceAudio with the device itself as its AudioHost.
//
// - The agent: for a device reached over USB, one over the audio endpoints
//   of the USB connection's container; for a device reached over a mock
//   file, SPI, a mock-server session or UDP, one that plays on the system's
//   default playback device; a device without a connection keeps its agent.
// - The host: events go to the device's playback and status publishers;
//   configuration requests to the device's configuration agent (the frame
//   read after the device's guards: a firmware update in progress, no
//   connection); the status byte of a calibration is the device's last
//   status record's byte 12.
// - Pauses (the calibration's steps) go through the device's Clock and end
//   early when the device's manager stops; the bounded waits for the
//   device's answers are real.
// - The device losing its connection ("disconnected", under its own
//   identifier) ends the audio job queued or running with one "failure".
// - The device's manager going away (its stop) closes the audio side: a
//   playing tone ends as "canceled", a calibration with one "failure"
//   (DeviceAudio::Close).
// - The endpoints come from the backends the factory was given, one for the
//   agents of USB devices and one for the default output of the others:
//   the machine's own (LibraryBackend::System, SystemAudioEndpoints: no
//   container identifiers, so only devices without USB play, on the
//   machine's default output) or the simulated bus's
//   (LibraryBackend::Simulated: tests and the demo's simulated devices,
//   playing on the library's null output). The choice is explicit, never
//   guessed.
//
// Threading: as AudioSupport and DeviceAudio. Lifetime: made by the device's
// constructor, destroyed by its destructor before the device's publishers,
// agent and connections: destruction stops the pauses, unsubscribes, and
// then ends and waits for the running job (DeviceAudio).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Utilities/StopToken.h"
#include "Utilities/event/Subscriber.h"
#include "Utilities/event/Subscription.h"
#include "device/DeviceEvents.h"
#include "device/DeviceSupport.h"
#include "device/audio/DeviceAudio.h"
#include "platform/audio/AudioEndpoints.h"

namespace bexlon::device::audio {

inline constexpr char kFirmwareUpdateText[] =
    "A firmware update is in progress. Configuration properties cannot be set until it completes.";
inline constexpr char kNoConnectionText[] = "The current device has no active connection.";
inline constexpr char kNoConfigurationAgentText[] = "The device has no configuration agent.";

class DeviceAudioSupport final : public AudioSupport,
                                 private AudioHost,
                                 private utilities::event::Subscriber<connection::Event> {
 public:
  // `defaultOutput`: the backend of an agent without an endpoint
  // (`backend` when null).
  DeviceAudioSupport(Device& device, platform::audio::AudioEndpointBackend& backend,
                     platform::audio::AudioEndpointBackend* defaultOutput = nullptr);
  ~DeviceAudioSupport() override;
  DeviceAudioSupport(const DeviceAudioSupport&) = delete;
  DeviceAudioSupport& operator=(const DeviceAudioSupport&) = delete;

  void CreateAudioAgent(bool cleanMediaDevnodes) override;
  void QueueTestTone(command::ResponseCallback completion) override;
  void CancelTestTone() override;
  void FastCalibrate(command::ResponseCallback completion) override;
  bool IsAudioJobRunning() const override;
  bool IsDefaultAudioDevice() const override;
  void ReadAudioStreamFrames(std::uint64_t& notDelivered, std::vector<std::uint8_t>& buffer,
                             std::uint32_t frameCount) override;
  void ParkWorkers(bool parked) override;

  // The current agent (null before the first CreateAudioAgent).
  std::shared_ptr<Agent> GetAgent() const;
  // Test seam: every agent made from now on (and the current one) plays
  // `image` instead of the embedded tone; null restores it.
  void SetTone(std::shared_ptr<const std::vector<std::uint8_t>> image);

 private:
  class DeviceClock;

  // AudioHost over the device.
  std::int32_t GetProductType() const override;
  void PublishPlaybackEvent(const PlaybackEvent& event) override;
  void PublishStatusEvent(const std::string& name, std::int32_t value) override;
  void InvokeConfiguration(const std::string& name, const std::vector<int>& values,
                           command::ResponseCallback completion) override;
  void InvokeGuarded(const std::string& name, const std::vector<int>& values,
                     command::ResponseCallback completion) override;
  std::uint8_t LastStatusByte() const override;

  // The device's connection events.
  void OnEvent(void* sender, const utilities::event::EventArgs<connection::Event>& args) override;

  Device& device_;
  StopSource stop_;
  mutable std::mutex toneMutex_;
  std::shared_ptr<const std::vector<std::uint8_t>> tone_;  // guarded by toneMutex_
  std::unique_ptr<DeviceAudio> audio_;
  std::unique_ptr<utilities::event::Subscription> connectionEvents_;
  std::unique_ptr<utilities::StopCallback> closeOnStop_;
};

// The factory to put in DeviceSupportFactories::audio: every device gets a
// DeviceAudioSupport over the endpoints of `backend`
// (platform::audio::AudioEndpointsFor), and devices without USB play on the
// default output of `defaultOutput`.
std::function<std::unique_ptr<AudioSupport>(Device&)> MakeAudioSupportFactory(
    platform::audio::LibraryBackend backend, platform::audio::LibraryBackend defaultOutput);
// The same with one backend for both.
std::function<std::unique_ptr<AudioSupport>(Device&)> MakeAudioSupportFactory(
    platform::audio::LibraryBackend backend);

}  // namespace bexlon::device::audio
