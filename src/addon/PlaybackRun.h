// What the objects that follow one audio operation of a device share: the
// test tone ("WrappedBexlonTestTonePlayback") and the fast calibration
// ("WrappedBexlonFastCalibrate"). Each object is made by native code for one
// operation, emits the device's playback events as "data" events until the
// first whose phase is "complete", "failure" or "canceled", then pauses the
// JavaScript thread 1 s and ends: it unsubscribes, closes its channel (so it
// no longer keeps Node.js alive) and drops the reference it holds to itself,
// so that it can be collected.
//
// When the device's audio queue is busy as the object starts (Begin) the
// device is not asked: about 20 ms later the object emits {message "An audio
// playback event is already underway.", phase "failure"} and about 20 ms
// after that it ends.
// When the device loses its connection while the object runs, the object
// emits one "failure" event saying so and ends (a test tone is also
// cancelled on the device).
//
// Threading: OnEvent runs on the publishing thread and only queues a copy;
// construction, the event jobs and the end run on the JavaScript thread. The
// refusal report comes from a short-lived thread that holds only the
// channel; its jobs run only while the channel is open, and the object closes
// the channel before it goes. Lifetime: the device is held weakly;
// destruction (also at the environment's teardown) unsubscribes and closes
// the channel first.
#pragma once

#include <napi.h>

#include <chrono>
#include <memory>
#include <string>

#include "EmitterSupport.h"
#include "Utilities/event/Subscriber.h"
#include "Utilities/event/Subscription.h"
#include "device/DeviceEvents.h"
#include "records/device/audio/PlaybackEvent.h"

namespace bexlon::addon {

class PlaybackRun : public utilities::event::Subscriber<device::audio::PlaybackEvent>,
                    public utilities::event::Subscriber<device::connection::Event> {
 public:
  static constexpr const char* kBusyMessage = "An audio playback event is already underway.";
  static constexpr std::chrono::milliseconds kReportDelay{20};
  static constexpr std::chrono::milliseconds kEndPause{1000};

  // What differs between the two objects.
  struct Kind {
    const char* resourcePrefix;
    // Whether "data" payloads carry the event's progress.
    bool withProgress;
    // The message of the event emitted when the device goes away.
    const char* disconnectedMessage;
  };
  static const Kind kTestTone;
  static const Kind kFastCalibrate;

  PlaybackRun(const Kind& kind, const Napi::Object& self, Device& device);
  ~PlaybackRun() override;
  PlaybackRun(const PlaybackRun&) = delete;
  PlaybackRun& operator=(const PlaybackRun&) = delete;

  // The construction's second half: true when the audio queue was free and
  // the object subscribed (the caller then asks the device); false when it
  // was busy (the refusal report is on its way).
  bool Begin();
  // Unsubscribes, closes the channel and lets go of the object (idempotent).
  void End();

  std::shared_ptr<Device> LockDevice() const { return device_.lock(); }

  void OnEvent(void* sender, const utilities::event::EventArgs<device::audio::PlaybackEvent>& args) override;
  void OnEvent(void* sender, const utilities::event::EventArgs<device::connection::Event>& args) override;

 private:
  void EmitProgress(Napi::Env env, const Napi::Function& applyEmit,
                    const device::audio::PlaybackEvent& event);
  void EmitData(Napi::Env env, const Napi::Function& applyEmit, const std::string& message,
                const std::string& phase, const int* progress);

  const Kind kind_;
  std::weak_ptr<Device> device_;
  std::unique_ptr<utilities::event::Subscription> playbackSubscription_;
  std::unique_ptr<utilities::event::Subscription> connectionSubscription_;
  EmitterCore core_;
  Napi::ObjectReference self_;
  bool ended_ = false;  // JavaScript thread only
};

}  // namespace bexlon::addon
