/*
 * Passes a device's playback and connection events on to a JavaScript object as "data" events
 * while a test tone or fast calibration runs. Begin subscribes; OnEvent then queues each relevant
 * event on the channel, and EmitProgress delivers it on the JavaScript side. A phase that ends the
 * run leads to End, which drops the subscriptions, the channel and the reference to the object.
 * ended_ makes callbacks still queued at that point do nothing.
 */
#include "PlaybackRun.h"

#include <thread>

#include "DeviceOperations.h"

namespace bexlon::addon {

namespace event = utilities::event;

namespace {

bool IsEndPhase(const std::string& phase) {
  return phase == "complete" || phase == "failure" || phase == "canceled";
}

}  // namespace

// The boolean is withProgress: a tone's payload carries no progress, and a tone is cancelled when
// the device disconnects. A calibration is the opposite in both.
const PlaybackRun::Kind PlaybackRun::kTestTone{"TestTonePlaybackThreadSafeFunction:", false,
                                               "Device was disconnected during test tone playback."};
const PlaybackRun::Kind PlaybackRun::kFastCalibrate{"FastCalibrateThreadSafeFunction:", true,
                                                    "Device was disconnected during fast calibration."};

// The device is held weakly, so a run does not keep it alive. The object is held by a strong
// reference and cannot be collected until End resets it.
PlaybackRun::PlaybackRun(const Kind& kind, const Napi::Object& self, Device& device)
    : kind_(kind), device_(device.weak_from_this()) {
  core_.Open(self, kind_.resourcePrefix, device);
  self_ = Napi::Persistent(self);
}

PlaybackRun::~PlaybackRun() { End(); }

bool PlaybackRun::Begin() {
  const auto device = device_.lock();
  if (device != nullptr && !IsAudioJobRunning(*device)) {
    // The casts pick one base among several: both the device and this class have a separate base
    // for each event type.
    playbackSubscription_ =
        event::Subscription::Create(static_cast<event::Publisher<device::audio::PlaybackEvent>&>(*device),
                                    static_cast<event::Subscriber<device::audio::PlaybackEvent>*>(this));
    connectionSubscription_ =
        event::Subscription::Create(static_cast<event::Publisher<device::connection::Event>&>(*device),
                                    static_cast<event::Subscriber<device::connection::Event>*>(this));
    return true;
  }
  // Busy (or the device is gone): reported a moment later, then the end.
  const auto channel = core_.Channel();
  // The failure is queued after one kReportDelay and End after a second. The order matters,
  // because End releases self_, which EmitData needs to emit.
  std::thread([channel, this] {
    std::this_thread::sleep_for(kReportDelay);
    channel->PostLambda([this](Napi::Env env, Napi::Function applyEmit) {
      try {
        EmitData(env, applyEmit, kBusyMessage, "failure", nullptr);
      } catch (const std::exception&) {
        // A listener that throws does not keep the object from ending.
      }
    });
    std::this_thread::sleep_for(kReportDelay);
    channel->PostLambda([this](Napi::Env, Napi::Function) { End(); });
  }).detach();
  return false;
}

void PlaybackRun::End() {
  // End can run more than once, for example after a final phase and again from the destructor, so
  // each step here has to bear repetition.
  ended_ = true;
  // Unsubscribed first, so that no publisher thread queues onto a closing
  // channel.
  playbackSubscription_.reset();
  connectionSubscription_.reset();
  core_.Shutdown();
  if (!self_.IsEmpty()) self_.Reset();
}

void PlaybackRun::OnEvent(void*, const event::EventArgs<device::audio::PlaybackEvent>& args) {
  // The payload is copied because the callback runs later, when the publisher's arguments may be
  // gone.
  core_.Post([this, copy = args.Payload()](Napi::Env env, Napi::Function applyEmit) {
    EmitProgress(env, applyEmit, copy);
  });
}

void PlaybackRun::OnEvent(void*, const event::EventArgs<device::connection::Event>& args) {
  if (args.Payload().status != device::connection::ConnectionStatus::Disconnected) return;
  core_.Post([this](Napi::Env env, Napi::Function applyEmit) {
    // Without this test, a disconnect queued before the end would still cancel a tone on the
    // device after this run is over.
    if (ended_) return;
    device::audio::PlaybackEvent event;
    event.status = 1;
    event.phase = "failure";
    event.message = kind_.disconnectedMessage;
    // A tone would go on playing for nobody.
    if (!kind_.withProgress) {
      if (const auto device = device_.lock()) CancelTestTone(*device);
    }
    EmitProgress(env, applyEmit, event);
  });
}

// A null progress leaves the property out of the payload altogether.
void PlaybackRun::EmitData(Napi::Env env, const Napi::Function& applyEmit, const std::string& message,
                           const std::string& phase, const int* progress) {
  Napi::Object payload = Napi::Object::New(env);
  payload.Set("message", message);
  payload.Set("phase", phase);
  if (progress != nullptr) payload.Set("progress", Napi::Number::New(env, *progress));
  CallApplyEmit(env, applyEmit, self_.Value(), "data", payload);
}

void PlaybackRun::EmitProgress(Napi::Env env, const Napi::Function& applyEmit,
                               const device::audio::PlaybackEvent& event) {
  if (ended_) return;
  try {
    const int progress = event.progress;
    EmitData(env, applyEmit, event.message, event.phase, kind_.withProgress ? &progress : nullptr);
  } catch (const std::exception&) {
    // A listener that throws costs only this event; the end still comes.
  }
  // Reached also when the listener threw, so a faulty listener cannot keep the run open.
  if (!IsEndPhase(event.phase)) return;
  // Set before the pause because the subscriptions last until End: whatever the publishers queue
  // meanwhile is dropped. A disconnect right after "complete" therefore adds no second final
  // event.
  ended_ = true;
  std::this_thread::sleep_for(kEndPause);
  End();
}

}  // namespace bexlon::addon
