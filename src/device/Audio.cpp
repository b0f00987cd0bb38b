// The device's audio methods: they forward to the audio layer's
// AudioSupport; the answers that need only the device's own state (its
// connections, its last status record) are given here.
#include <exception>
#include <string>
#include <utility>

#include "Utilities/logging/Diagnostics.h"
#include "device/Device.h"
#include "device/command/Response.h"

namespace bexlon {

namespace {

constexpr char kNoPlaybackText[] = "This device does not support audio playback.";
constexpr char kNoCalibrationText[] = "This device does not support audio calibration.";

// Without an audio side: one failure event and the refusal.
void RefuseWithoutAudio(Device& owner, const char* text, const device::command::ResponseCallback& done) {
  // The event goes out before the completion runs, and also when there is no completion.
  device::audio::PlaybackEvent event;
  event.status = 1;
  event.phase = "failure";
  event.message = text;
  owner.PublishPlaybackEvent(event);
  if (!done) return;
  auto response = device::command::MakeResponse("ErrorUnsupportedCommand");
  response->message = text;
  try {
    done(std::move(response));
  } catch (const std::exception& e) {
    // A completion's exception ends here as a diagnostic, so the refusal does not throw it at
    // whoever asked for the tone or calibration.
    utilities::logging::WriteDiagnostic(std::string("audio completion failed: ") + e.what() + "\n");
  }
}

}  // namespace

void Device::CreateAudioAgent(bool runMediaCleanUp) {
  if (audioSupport_) audioSupport_->CreateAudioAgent(runMediaCleanUp);
}

void Device::ReadAudioStreamFrames(std::uint64_t& notDelivered, std::vector<std::uint8_t>& buffer,
                                   std::uint32_t frameCount) {
  if (!audioSupport_) {
    // Nothing is read, so the whole request is added to the caller's running count and the buffer
    // stays as it was: 100 on entry with a frameCount of 480 leaves 580.
    notDelivered += frameCount;
    return;
  }
  audioSupport_->ReadAudioStreamFrames(notDelivered, buffer, frameCount);
}

void Device::PlayTestTone() {
  // The response is dropped; without an audio side the refusal still shows as a playback event.
  QueueTestTone([](std::shared_ptr<device::command::Response>) {});
}

void Device::QueueTestTone(device::command::ResponseCallback completion) {
  if (!audioSupport_) {
    RefuseWithoutAudio(*this, kNoPlaybackText, completion);
    return;
  }
  audioSupport_->QueueTestTone(std::move(completion));
}

void Device::CancelTestTone() {
  if (audioSupport_) audioSupport_->CancelTestTone();
}

void Device::FastCalibrate(device::command::ResponseCallback completion) {
  if (!audioSupport_) {
    RefuseWithoutAudio(*this, kNoCalibrationText, completion);
    return;
  }
  audioSupport_->FastCalibrate(std::move(completion));
}

bool Device::IsAudioJobRunning() const { return audioSupport_ && audioSupport_->IsAudioJobRunning(); }

bool Device::IsDefaultAudioDevice() const {
  // The order decides: a file connection's own answer is final, even when false; next an SPI
  // connection counts as default; only then is the audio side asked, and having none means false.
  if (const auto file = FindFileConnection()) return file->IsDefaultAudioDevice();
  if (FindSpiConnection()) return true;
  return audioSupport_ && audioSupport_->IsDefaultAudioDevice();
}

std::uint8_t Device::GetCalibrationStatusByte() const {
  // The lock keeps this read apart from a status update on another thread.
  std::lock_guard<std::mutex> lock(statusMutex_);
  return lastStatus_[12];
}

}  // namespace bexlon
