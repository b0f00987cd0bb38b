/*
 * Connects a device to the DeviceAudio object that does the audio work, in both directions. The
 * public calls are passed on to audio_, with CreateAudioAgent first choosing the kind of agent
 * from the device's connections. DeviceAudio in turn calls back through the private AudioHost
 * overrides, which publish events and send configuration requests through the device. A disconnect
 * event and a stop request also end in calls on audio_, so the destructor shuts both off before it
 * releases that object. The factories at the end bind the choice of backends into a function that
 * is run once per device.
 */
#include "device/audio/DeviceAudioSupport.h"

#include <optional>
#include <string>
#include <utility>

#include "Utilities/KitError.h"
#include "device/Device.h"
#include "device/command/Response.h"
#include "device/configuration/Agent.h"

namespace bexlon::device::audio {

namespace {

std::shared_ptr<command::Response> Refusal(const char* statusName, const char* message) {
  auto response = command::MakeResponse(statusName);
  response->message = message;
  return response;
}

}  // namespace

// The calibration's pauses on the device's clock, ended by the support's
// stop (its destruction) or the manager's.
class DeviceAudioSupport::DeviceClock final : public AudioClock {
 public:
  // Shares ownership of the clock and holds its own token, so pausing needs no reference back to
  // the support object.
  DeviceClock(std::shared_ptr<Clock> clock, StopToken stop)
      : clock_(std::move(clock)), stop_(std::move(stop)) {}
  void Sleep(std::chrono::milliseconds duration) override { clock_->Sleep(duration, stop_); }
  // The stop token plays no part here: a stop request alone does not shorten this wait, which
  // lasts until the signal or the bound.
  bool WaitFor(OneShot& signal, std::chrono::milliseconds bound) override { return signal.WaitFor(bound); }
  bool StopRequested() const override { return stop_.StopRequested(); }

 private:
  const std::shared_ptr<Clock> clock_;
  const StopToken stop_;
};

DeviceAudioSupport::DeviceAudioSupport(Device& device, platform::audio::AudioEndpointBackend& backend,
                                       platform::audio::AudioEndpointBackend* defaultOutput)
    : device_(device),
      stop_(device.GetStopToken()),
      audio_(std::make_unique<DeviceAudio>(static_cast<AudioHost&>(*this), backend, defaultOutput)) {
  // The clock is set before the subscription and the stop callback exist, so neither can reach an
  // audio_ that still lacks it. The token comes from stop_, which the destructor triggers and
  // which was itself built on the device's token.
  audio_->SetClock(std::make_shared<DeviceClock>(device_.GetClock(), stop_.Token()));
  connectionEvents_ = utilities::event::Subscription::Create<connection::Event>(device_, this);
  // The device's manager going away ends the tone or calibration that runs.
  closeOnStop_ = std::make_unique<utilities::StopCallback>(stop_.Token(), [this] { audio_->Close(); });
}

DeviceAudioSupport::~DeviceAudioSupport() {
  closeOnStop_.reset();  // waits for a close running on another thread
  // Comes after the callback is gone, so this request does not run Close through it. It cuts short
  // a calibration pause, which the release of audio_ below would otherwise have to sit out.
  stop_.RequestStop();
  // OnEvent uses audio_ without a check, so the subscription has to end before audio_ is released.
  connectionEvents_.reset();
  // Ends the running job and waits for it while the device still answers.
  audio_.reset();
}

void DeviceAudioSupport::CreateAudioAgent(bool cleanMediaDevnodes) {
  // USB is asked for first, so a device that has both a USB and another connection gets the agent
  // bound to an endpoint.
  if (const auto usb = device_.FindUsbConnection()) {
    Endpoint endpoint;
    // Without an inner USB connection the container identifier keeps its default, and the agent is
    // still created with the device identifier.
    if (usb->usbConnection_) endpoint.containerId = usb->usbConnection_->containerId;
    endpoint.deviceId = device_.GetDeviceId();
    audio_->CreateAgent(std::move(endpoint), cleanMediaDevnodes);
  } else if (device_.FindFileConnection() || device_.FindSpiConnection() || device_.FindSocketConnection() ||
             device_.FindUdpConnection()) {
    audio_->CreateAgent(std::nullopt, cleanMediaDevnodes);
  } else {
    return;  // no connection: the agent stays as it is
  }
  std::shared_ptr<const std::vector<std::uint8_t>> tone;
  {
    // Only the pointer is copied under the lock; the agent is called after the lock is released.
    std::lock_guard<std::mutex> lock(toneMutex_);
    tone = tone_;
  }
  // A replacement image is kept in this object, so each newly made agent has to be given it again.
  // With none set, the agent is left with its own tone.
  if (tone) {
    if (const auto agent = audio_->GetAgent()) agent->SetTone(std::move(tone));
  }
}

void DeviceAudioSupport::QueueTestTone(command::ResponseCallback completion) {
  audio_->QueueTestTone(std::move(completion));
}

void DeviceAudioSupport::CancelTestTone() { audio_->CancelTestTone(); }

void DeviceAudioSupport::FastCalibrate(command::ResponseCallback completion) {
  audio_->FastCalibrate(std::move(completion));
}

bool DeviceAudioSupport::IsAudioJobRunning() const { return audio_->IsAudioJobRunning(); }

bool DeviceAudioSupport::IsDefaultAudioDevice() const { return audio_->IsDefaultAudioDevice(); }

void DeviceAudioSupport::ReadAudioStreamFrames(std::uint64_t& notDelivered, std::vector<std::uint8_t>& buffer,
                                               std::uint32_t frameCount) {
  audio_->ReadAudioStreamFrames(notDelivered, buffer, frameCount);
}

void DeviceAudioSupport::ParkWorkers(bool parked) { audio_->ParkWorkers(parked); }

std::shared_ptr<Agent> DeviceAudioSupport::GetAgent() const { return audio_->GetAgent(); }

void DeviceAudioSupport::SetTone(std::shared_ptr<const std::vector<std::uint8_t>> image) {
  {
    // The image is stored before the agent is fetched, while CreateAudioAgent makes the agent
    // before it reads tone_. If the two overlap, at least one of them therefore hands the new
    // image to the new agent.
    std::lock_guard<std::mutex> lock(toneMutex_);
    tone_ = image;
  }
  if (const auto agent = audio_->GetAgent()) agent->SetTone(std::move(image));
}

// ---- AudioHost over the device ----

std::int32_t DeviceAudioSupport::GetProductType() const { return device_.GetProductType(); }

void DeviceAudioSupport::PublishPlaybackEvent(const PlaybackEvent& event) {
  device_.PublishPlaybackEvent(event);
}

void DeviceAudioSupport::PublishStatusEvent(const std::string& name, std::int32_t value) {
  device_.PublishStatusEvent(name, value);
}

void DeviceAudioSupport::InvokeConfiguration(const std::string& name, const std::vector<int>& values,
                                             command::ResponseCallback completion) {
  const auto agent = device_.GetConfigurationAgent();
  // Thrown to the caller directly; the completion is not called in this case.
  if (!agent) throw utilities::KitError("ErrorTransport", kNoConfigurationAgentText);
  if (values.empty()) {
    agent->Invoke(name, std::move(completion));
  } else {
    agent->Invoke(name, values, std::move(completion));
  }
}

void DeviceAudioSupport::InvokeGuarded(const std::string& name, const std::vector<int>& values,
                                       command::ResponseCallback completion) {
  // Both refusals reach the caller through the completion, called on this thread before the method
  // returns. The firmware check comes first, so its status is the one reported when the connection
  // is missing too.
  if (device_.IsUpdatingFirmware()) {
    completion(Refusal("ErrorFirmwareUpdateInProgress", kFirmwareUpdateText));
    return;
  }
  if (device_.GetConnectionCount() == 0) {
    completion(Refusal("ErrorNoActiveConnection", kNoConnectionText));
    return;
  }
  InvokeConfiguration(name, values, std::move(completion));
}

std::uint8_t DeviceAudioSupport::LastStatusByte() const { return device_.GetCalibrationStatusByte(); }

void DeviceAudioSupport::OnEvent(void*, const utilities::event::EventArgs<connection::Event>& args) {
  const connection::Event& event = args.Payload();
  if (event.status != connection::ConnectionStatus::Disconnected) return;
  // Components come and go under their own identifiers.
  if (event.deviceId != device_.GetDeviceId()) return;
  audio_->OnDeviceLost();
}

std::function<std::unique_ptr<AudioSupport>(Device&)> MakeAudioSupportFactory(
    platform::audio::LibraryBackend backend, platform::audio::LibraryBackend defaultOutput) {
  // Captures only the two backend values; the endpoints are looked up when a device is made, not
  // when the factory is.
  return [backend, defaultOutput](Device& device) -> std::unique_ptr<AudioSupport> {
    return std::make_unique<DeviceAudioSupport>(device, platform::audio::AudioEndpointsFor(backend),
                                                &platform::audio::AudioEndpointsFor(defaultOutput));
  };
}

std::function<std::unique_ptr<AudioSupport>(Device&)> MakeAudioSupportFactory(
    platform::audio::LibraryBackend backend) {
  return MakeAudioSupportFactory(backend, backend);
}

}  // namespace bexlon::device::audio
