/*
 * Plays a device's test tone and runs its fast calibration as background jobs, and reads audio
 * stream frames on the caller's thread. A request wraps its callback in a Completion, takes the
 * one reservation (jobActive_, under mutex_) and goes through PushReserved to the queue; its job
 * publishes through the host and ends in Finish, which frees the reservation before answering. The
 * agent's playback events return through OnEvent, which wakes the waiting tone job and hands them
 * to the host. Ask turns the host's callback-style property calls into bounded waits. A
 * calibration polls closing_ and lost_ between pauses, whereas a playing tone is ended through its
 * agent.
 */
#include "device/audio/DeviceAudio.h"

#include <exception>
#include <utility>
#include <vector>

#include "Utilities/KitError.h"
#include "Utilities/logging/Diagnostics.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/audio/MediaCleanup.h"
#include "device/command/Command.h"
#include "device/command/Response.h"
#include "device/configuration/Agent.h"
#include "records/device/ProductType.h"

namespace bexlon::device::audio {

namespace {

using command::MakeResponse;
using command::Response;

constexpr char kFailedLead[] = "Fast calibrate operation failed";
constexpr char kRestoreLead[] =
    "Fast calibrate operation finished, but the dynamic boost could not be restored";
constexpr char kClosedText[] = "The device closed before the calibration finished.";
constexpr char kDroppedText[] = "The device closed before its audio job ran.";
constexpr char kNoJobThreadText[] = "No thread could be started for the audio job.";
constexpr char kJobFailedText[] = "The audio job ended with an unknown error.";

// A missing answer counts as a failure, so the null that Ask returns after a timeout can be passed
// in untested.
bool Succeeded(const std::shared_ptr<Response>& answer) { return answer && answer->statusCode == 200; }

// The double keeps the fraction until the cast, which cuts it off: step 8 of 17 is 47.05 and gives
// 47, step 16 gives 94, and 100 is reached only at the last step. `steps` must not be zero.
std::int32_t Progress(int step, int steps) { return static_cast<std::int32_t>(step * 100.0 / steps); }

std::shared_ptr<Response> Refusal(const char* statusName, const char* message) {
  auto response = MakeResponse(statusName);
  response->message = message;
  return response;
}

}  // namespace

// Calls the request's completion exactly once: with the job's response, or,
// when the job is dropped without having answered (its queue went with the
// device's audio side before running it), with what its unrun report
// publishes and returns ("ErrorTransport" without one).
class DeviceAudio::Completion {
 public:
  using Report = std::function<std::shared_ptr<Response>()>;

  explicit Completion(command::ResponseCallback callback) : callback_(std::move(callback)) {}
  ~Completion() {
    // Runs when the last shared reference goes, which for a dropped job is when the queue discards
    // its closure. The unrun report may lock the audio mutex, so the last reference must not be
    // let go while that mutex is held.
    if (called_) return;
    std::shared_ptr<Response> response;
    // An exception leaving a destructor would end the process, so a throwing report is only
    // logged; `response` then stays null and the fallback refusal below still answers the request.
    try {
      if (unrun_) response = unrun_();
    } catch (const std::exception& e) {
      utilities::logging::WriteDiagnostic(std::string("audio job end failed: ") + e.what() + "\n");
    } catch (...) {
      utilities::logging::WriteDiagnostic("audio job end failed\n");
    }
    (*this)(response ? std::move(response) : Refusal("ErrorTransport", kDroppedText));
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Set before the job is queued.
  void SetUnrunReport(Report report) { unrun_ = std::move(report); }

  void operator()(std::shared_ptr<Response> response) {
    // The exchange comes first, so that a request with an empty callback is marked as answered too
    // and Called() and the destructor agree. It also lets just one of two racing callers through.
    if (called_.exchange(true) || !callback_) return;
    // The callback belongs to the requester; what it throws stops here, so a job that has already
    // answered does not fall into the failure handlers of PushReserved and publish a second last
    // event.
    try {
      callback_(std::move(response));
    } catch (const std::exception& e) {
      utilities::logging::WriteDiagnostic(std::string("audio job completion failed: ") + e.what() + "\n");
    } catch (...) {
      utilities::logging::WriteDiagnostic("audio job completion failed\n");
    }
  }
  bool Called() const { return called_.load(); }

 private:
  const command::ResponseCallback callback_;
  Report unrun_;
  std::atomic<bool> called_{false};
};

// Real pauses, cut short when the device's audio side closes.
class DeviceAudio::RealClock final : public AudioClock {
 public:
  void Sleep(std::chrono::milliseconds duration) override {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_.wait_for(lock, duration, [this] { return closing_; });
  }
  // Bounded by the signal alone; Close does not shorten this wait.
  bool WaitFor(OneShot& signal, std::chrono::milliseconds bound) override { return signal.WaitFor(bound); }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
    closed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable closed_;
  bool closing_ = false;
};

DeviceAudio::DeviceAudio(AudioHost& host, platform::audio::AudioEndpointBackend& backend,
                         platform::audio::AudioEndpointBackend* defaultOutput)
    : host_(host),
      backend_(backend),
      defaultOutput_(defaultOutput != nullptr ? *defaultOutput : backend),
      realClock_(std::make_shared<RealClock>()),
      queue_(std::make_unique<utilities::TaskQueue>()) {}

// The order matters. Close wakes or cancels the running job, the queue is then joined while the
// mutex, the agents and the subscription still exist for that job and for the unrun reports, and
// the subscription goes last, so that the final playback event can still reach OnEvent.
DeviceAudio::~DeviceAudio() {
  Close();
  // Waits for the running job; a job that never ran ends here as it would
  // have ended running into the close (its unrun report).
  queue_.reset();
  std::unique_ptr<utilities::event::Subscription> subscription;
  {
    // Moved out under the lock but destroyed after it: OnEvent takes the same mutex, and a release
    // that waited for a running handler would otherwise deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    subscription = std::move(subscription_);
  }
}

void DeviceAudio::Close() {
  // Set before the clock is closed, so that a calibration woken from its pause already finds the
  // flag in CalibrationEnded and does not carry on for another step.
  closing_.store(true);
  realClock_->Close();
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Agent> playing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both are taken because CreateAgent may have replaced agent_ while an older agent still
    // plays. They are closed outside the lock, since the events this causes come back through
    // OnEvent, which needs it.
    agent = agent_;
    playing = playingAgent_;
  }
  if (playing) playing->Close();
  if (agent) agent->Close();
}

void DeviceAudio::CreateAgent(std::optional<Endpoint> endpoint, bool runMediaCleanUp) {
  const std::int32_t productType = host_.GetProductType();
  auto agent = endpoint ? std::make_shared<Agent>(productType, *endpoint, backend_)
                        : std::make_shared<Agent>(productType, defaultOutput_);
  std::unique_ptr<utilities::event::Subscription> oldSubscription;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old subscription is dropped before the new agent becomes visible, and outside the lock.
    // A tone still playing on the old agent therefore no longer reaches OnEvent; RunTestToneJob
    // makes up for that by publishing the outcome itself.
    oldSubscription = std::move(subscription_);
  }
  oldSubscription.reset();
  std::shared_ptr<Agent> oldAgent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    oldAgent = std::exchange(agent_, agent);
  }
  oldAgent.reset();  // a playback of the old agent keeps it until its end
  // Only an agent bound to an endpoint is checked. This happens before subscribing and without the
  // lock, so other members stay usable meanwhile.
  if (endpoint && runMediaCleanUp) agent->CleanMediaDescriptorsIfNecessary(productType);
  auto subscription = utilities::event::Subscription::Create<PlaybackEvent>(*agent, this);
  std::lock_guard<std::mutex> lock(mutex_);
  subscription_ = std::move(subscription);
}

std::shared_ptr<Agent> DeviceAudio::GetAgent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return agent_;
}

void DeviceAudio::ParkWorkers(bool parked) {
  if (const auto agent = GetAgent()) agent->ParkWorker(parked);
  queue_->SetParked(parked);
}

void DeviceAudio::OnEvent(void*, const utilities::event::EventArgs<PlaybackEvent>& args) {
  const PlaybackEvent event = args.Payload();
  // A nonzero status or one of the two final phases ends a playback; other events are passed on
  // without waking the job. The signal is copied under the lock and set outside it, and is null
  // until the first tone job has run.
  if (event.status != 0 || event.phase == kPhaseComplete || event.phase == kPhaseCanceled) {
    std::shared_ptr<OneShot> signal;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      signal = completionSignal_;
    }
    if (signal) signal->Set();
  }
  host_.PublishPlaybackEvent(event);
}

// Test and set happen under one lock, so of two overlapping requests exactly one gets true.
// Clearing lost_ in the same step means that a loss recorded for an earlier job cannot fail this
// one.
bool DeviceAudio::Reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (jobActive_) return false;
  jobActive_ = true;
  lost_.store(false);
  return true;
}

void DeviceAudio::OnDeviceLost() {
  std::shared_ptr<Agent> target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!jobActive_) return;
    // Set under the same lock as the jobActive_ test, so the loss cannot slip past the job's end
    // and be charged to a job reserved later.
    lost_.store(true);
    target = playingAgent_ ? playingAgent_ : agent_;
  }
  // A tone that is queued or plays ends now; a calibration sees the flag at
  // its next step.
  if (target) target->Interrupt(kDeviceLostText);
}

// Leaves lost_ as it is; the next Reserve clears it.
void DeviceAudio::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  jobActive_ = false;
}

bool DeviceAudio::IsAudioJobRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobActive_;
}

// The reservation goes first, so that a callback may ask for the next tone or calibration straight
// away without being refused as busy. Afterwards lost_ may already belong to another job, so the
// response must be settled before this call.
void DeviceAudio::Finish(Completion& completion, std::shared_ptr<Response> response) {
  Release();
  completion(std::move(response));
}

void DeviceAudio::RefuseBusy(Completion& completion) {
  // The running job's reservation is not touched here: this request never held it.
  Publish(1, 0, kPhaseFailure, kAudioBusyText);
  completion(Refusal("ErrorAudioPlaybackInProgress", kAudioBusyText));
}

// Expects a successful Reserve. From here the reservation is given back on one of three ways:
// Finish after the job ran or threw, the unrun report when the queue drops it, or Finish below
// when it could not be queued.
void DeviceAudio::PushReserved(std::shared_ptr<Completion> completion, std::function<void(Completion&)> job,
                               std::function<std::shared_ptr<Response>()> unrun) {
  // A dropped job never gets to Finish, so the report releases the reservation itself. It captures
  // `this`, which holds because the destructor empties the queue before the members go.
  completion->SetUnrunReport([this, unrun = std::move(unrun)] {
    Release();
    return unrun();
  });
  // `completion` is copied, not moved. If Push fails and discards the closure under the mutex, the
  // parameter still holds a reference, so the unrun report does not run there and try to lock the
  // same mutex again.
  auto run = [this, completion, job = std::move(job)] {
    try {
      job(*completion);
    } catch (const utilities::KitError& e) {
      Publish(1, 0, kPhaseFailure, e.what());
      Finish(*completion, Refusal(e.statusName().c_str(), e.what()));
    } catch (const std::exception& e) {
      Publish(1, 0, kPhaseFailure, e.what());
      Finish(*completion, Refusal("ErrorUnknown", e.what()));
    } catch (...) {
      // Answered here: the unrun report is for a job that never started.
      Publish(1, 0, kPhaseFailure, kJobFailedText);
      Finish(*completion, Refusal("ErrorUnknown", kJobFailedText));
    }
    // Catches a job that returned without answering, which would otherwise leave the device busy
    // for good.
    if (!completion->Called()) Finish(*completion, Refusal("ErrorUnknown", kDroppedText));
  };
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued = queue_->Push(std::move(run));
  }
  if (queued) return;
  // No audio-job thread could be started: the reservation goes with the
  // refusal, so that the next request is not refused as busy.
  Publish(1, 0, kPhaseFailure, kNoJobThreadText);
  Finish(*completion, Refusal("ErrorTransport", kNoJobThreadText));
}

// Goes straight to the host and not through OnEvent, so it does not set completionSignal_. In this
// code status 1 goes with a failure and 0 with progress, completion or cancellation.
void DeviceAudio::Publish(std::uint8_t status, std::int32_t progress, const char* phase,
                          const std::string& message) {
  PlaybackEvent event;
  event.status = status;
  event.progress = progress;
  event.phase = phase;
  event.message = message;
  host_.PublishPlaybackEvent(event);
}

// Takes effect at the next call of Clock; null brings back the real clock. Close wakes only
// realClock_, not a clock set here.
void DeviceAudio::SetClock(std::shared_ptr<AudioClock> clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

// Returns a shared reference, so a sleeping job keeps its clock alive even if SetClock replaces it
// meanwhile.
std::shared_ptr<AudioClock> DeviceAudio::Clock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (clock_) return clock_;
  return realClock_;
}

// ---- test tone ----

void DeviceAudio::PlayTestTone() {
  // The caller gets no response; the outcome shows only in the published events.
  QueueTestTone([](std::shared_ptr<Response>) {});
}

void DeviceAudio::QueueTestTone(command::ResponseCallback completion) {
  auto done = std::make_shared<Completion>(std::move(completion));
  if (host_.GetProductType() == ProductType::VYC70) {
    Publish(1, 0, kPhaseFailure, kPlaybackUnsupportedText);
    (*done)(Refusal("ErrorUnsupportedCommand", kPlaybackUnsupportedText));
    return;
  }
  if (!Reserve()) {
    RefuseBusy(*done);
    return;
  }
  // A cancel made once the tone is asked for ends this tone, even before
  // the audio-job thread has started it.
  if (const std::shared_ptr<Agent> agent = GetAgent()) agent->PrepareNextPlayback();
  // Should the queue be destroyed before the tone starts, ToneNotPlayed reports it as canceled, or
  // as lost if the device went first.
  PushReserved(
      std::move(done), [this](Completion& completion) { RunTestToneJob(completion); },
      [this] { return ToneNotPlayed(); });
}

void DeviceAudio::CancelTestTone() {
  if (host_.GetProductType() == ProductType::VYC70) return;
  std::shared_ptr<Agent> target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The playing agent has priority, since agent_ may already be a newer one that plays nothing.
    target = playingAgent_ ? playingAgent_ : agent_;
  }
  if (target) target->Cancel();
}

void DeviceAudio::RunTestToneJob(Completion& completion) {
  auto signal = std::make_shared<OneShot>();
  std::shared_ptr<Agent> agent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The signal must be in place before Play starts, or an early last event would find nothing to
    // set. playingAgent_ is taken in the same locked step, so that cancel, loss and close reach
    // the agent that really plays.
    completionSignal_ = signal;
    agent = agent_;
    playingAgent_ = agent;
  }
  std::shared_ptr<Response> response = MakeResponse("Success");
  // Tested after playingAgent_ is set: an earlier loss is seen here, and a later one finds the
  // agent and interrupts it.
  if (Lost()) {
    response = ToneLost();
  } else if (!agent) {
    // A product without an audio agent (a generic camera, an unrecognised
    // device) has nothing to play on.
    Publish(1, 0, kPhaseFailure, kPlaybackUnsupportedText);
    response = Refusal("ErrorUnsupportedCommand", kPlaybackUnsupportedText);
  } else {
    try {
      // Blocks until the playback has an outcome. A canceled tone with status 0 skips the refusal
      // below and answers "Success".
      const PlaybackEvent outcome = agent->Play();
      // Play has published its outcome; the device missed it only when its
      // agent was replaced during the playback.
      if (!Clock()->WaitFor(*signal, kAnswerWait)) host_.PublishPlaybackEvent(outcome);
      if (outcome.status != 0) {
        // The event's text is the only thing that tells a lost device from a failing endpoint
        // here, so kDeviceLostText must stay the very text that OnDeviceLost passes to Interrupt.
        response =
            Refusal(outcome.message == kDeviceLostText ? "ErrorNoActiveConnection" : "ErrorMediaDevice",
                    outcome.message.c_str());
        response->details = kPlayDetails;
      }
    } catch (const command::UnsupportedCommandException& e) {
      response = Refusal("ErrorMediaDevice", e.what());
      response->details = kPlayDetails;
      // The suffix is added before publishing, so the event and the response carry the same
      // message.
      response->message += CleanUpSuffix(KRNMediaDevnodeCleanup(host_.GetProductType()));
      Publish(1, 0, kPhaseFailure, response->message);
    } catch (const utilities::KitError& e) {
      response = Refusal(e.statusName().c_str(), e.what());
      response->details = kPlayDetails;
      Publish(1, 0, kPhaseFailure, response->message);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before Finish, so that a tone requested from the callback is canceled through the
    // current agent and not through this finished one.
    playingAgent_.reset();
  }
  Finish(completion, std::move(response));
}

std::shared_ptr<Response> DeviceAudio::ToneLost() {
  Publish(1, 0, kPhaseFailure, kDeviceLostText);
  auto response = Refusal("ErrorNoActiveConnection", kDeviceLostText);
  response->details = kPlayDetails;
  return response;
}

std::shared_ptr<Response> DeviceAudio::ToneNotPlayed() {
  if (Lost()) return ToneLost();
  Publish(0, 0, kPhaseCanceled, kCanceledText);
  return MakeResponse("Success");
}

bool DeviceAudio::IsDefaultAudioDevice() const {
  const std::shared_ptr<Agent> agent = GetAgent();
  if (!agent) return false;
  try {
    // A query that throws is traced and reads as "not the default device", so callers need no
    // handler for it.
    return IsDefaultEndpointOfContainer(AudioContextMutex(), agent->GetEndpoint(), agent->Backend());
  } catch (const std::exception& e) {
    utilities::logging::g_traceAgent.Trace(utilities::logging::kTraceError,
                                           utilities::logging::kTraceComponentBase, nullptr,
                                           "IsDefaultAudioDevice: %s", std::string(e.what()));
    return false;
  }
}

// Adds to `notDelivered` without resetting it, so the caller sets its start value and can total
// several reads. For 150000 frames the chunks are 65535, 65535 and 18930; if the second fails, the
// buffer keeps the first chunk's bytes and 84465 is added. Zero frames ask nothing.
void DeviceAudio::ReadAudioStreamFrames(std::uint64_t& notDelivered, std::vector<std::uint8_t>& buffer,
                                        std::uint32_t frameCount) {
  std::uint32_t remaining = frameCount;
  while (remaining > 0) {
    const std::uint32_t chunk = remaining < kFrameChunk ? remaining : kFrameChunk;
    const auto answer = Ask("audio_stream_frames", {static_cast<int>(chunk)}, true);
    if (!Succeeded(answer)) break;
    buffer.insert(buffer.end(), answer->payload.begin(), answer->payload.end());
    remaining -= chunk;
  }
  notDelivered += remaining;
}

// ---- fast calibration ----

std::chrono::milliseconds CalibrationRun(std::int32_t productType) {
  // One write through Ask at its slowest: the exchange inside the host's call, then the wait for
  // the callback.
  const std::chrono::milliseconds write = configuration::kLongestExchange + kAnswerWait;
  if (productType == ProductType::VYC70) return std::chrono::milliseconds(0);
  // Comes to 1 + 45 seconds of pauses plus the write that restores the boost. The
  // "fast_calibration" write is left out because FastCalibrate makes it before returning.
  if (productType == ProductType::KRN160) return kStepPause + kTrackedSteps * kStepPause + write;
  // Here the job itself makes the write, so it counts, followed by 18 pauses for steps 0 to 17.
  // The sum must follow any change to the loop in RunTimedCalibrationJob.
  return write + (kTimedSteps + 1) * kStepPause;
}

void DeviceAudio::FastCalibrate(command::ResponseCallback completion) {
  auto done = std::make_shared<Completion>(std::move(completion));
  const std::int32_t productType = host_.GetProductType();
  if (productType == ProductType::VYC70) {
    Publish(1, 0, kPhaseFailure, kCalibrationUnsupportedText);
    (*done)(Refusal("ErrorUnsupportedCommand", kCalibrationUnsupportedText));
    return;
  }
  if (!Reserve()) {
    RefuseBusy(*done);
    return;
  }
  try {
    if (productType == ProductType::KRN160) {
      // Read before the calibration is started, and handed to the job so that it can switch the
      // boost on again afterwards. The read and the write below both block the caller, with the
      // reservation already held.
      const bool boostWasOn = ReadBoost();
      const auto answer = Ask("fast_calibration", {1});
      // A refused write ends the request on the caller's thread, and no job is queued.
      if (!Succeeded(answer)) {
        Finish(*done, CalibrationFailure(answer, "fast_calibration", kFailedLead, 0));
        return;
      }
      PushReserved(
          std::move(done),
          [this, boostWasOn](Completion& completion) {
            RunStatusTrackedCalibrationJob(completion, boostWasOn);
          },
          [this] { return CalibrationClosed(0); });
    } else {
      // Announced before queuing; the job, or its unrun report, sends the matching
      // "LocationCalibrationFinished".
      host_.PublishStatusEvent("FastTrainInProgress", 0);
      PushReserved(
          std::move(done), [this](Completion& completion) { RunTimedCalibrationJob(completion); },
          [this] {
            auto response = CalibrationClosed(0);
            host_.PublishStatusEvent("LocationCalibrationFinished", 0);
            return response;
          });
    }
  } catch (const std::exception& e) {
    Publish(1, 0, kPhaseFailure, e.what());
    Finish(*done, Refusal("ErrorUnknown", e.what()));
  }
}

// The wait starts only once the host's call has returned, so the total can exceed kAnswerWait.
// Must not be called with the audio mutex held, because Clock locks it. Null means no answer in
// time or a null response delivered.
std::shared_ptr<Response> DeviceAudio::Ask(const std::string& name, const std::vector<int>& values,
                                           bool guarded) {
  struct Answer {
    std::mutex mutex;
    std::shared_ptr<Response> response;
  };
  // Shared with the callback, not kept on the stack: an answer that comes after the timeout still
  // writes to living memory, where nobody reads it.
  auto answer = std::make_shared<Answer>();
  auto signal = std::make_shared<OneShot>();
  try {
    auto completion = [answer, signal](std::shared_ptr<Response> response) {
      {
        std::lock_guard<std::mutex> lock(answer->mutex);
        // Stored before the signal is set, so that the woken waiter finds the response.
        answer->response = std::move(response);
      }
      signal->Set();
    };
    if (guarded) {
      host_.InvokeGuarded(name, values, std::move(completion));
    } else {
      host_.InvokeConfiguration(name, values, std::move(completion));
    }
  } catch (const utilities::KitError& e) {
    return Refusal(e.statusName().c_str(), e.what());
  } catch (const std::exception& e) {
    return Refusal("ErrorTransport", e.what());
  }
  if (!Clock()->WaitFor(*signal, kAnswerWait)) return nullptr;
  std::lock_guard<std::mutex> lock(answer->mutex);
  return answer->response;
}

bool DeviceAudio::ReadBoost() {
  const auto answer = Ask("dynamic_boost_enabled", {});
  // A failed or unanswered read counts as off, and the boost is then not written after the
  // calibration.
  return Succeeded(answer) && answer->numberValue == 1;
}

// With kFailedLead and no answer the text reads "Fast calibrate operation failed: the device did
// not answer fast_calibration." With an answer it names the status and, if there is one, adds the
// device's message in parentheses.
std::shared_ptr<Response> DeviceAudio::CalibrationFailure(const std::shared_ptr<Response>& answer,
                                                          const std::string& name, const char* lead,
                                                          std::int32_t progress) {
  std::shared_ptr<Response> response;
  std::string message = std::string(lead) + ": ";
  if (!answer) {
    response = MakeResponse("ErrorTransport");
    message += "the device did not answer " + name + ".";
  } else {
    response = MakeResponse(answer->statusName);
    // Copied separately, so that the device's own code is kept even where it differs from the one
    // MakeResponse gives that name.
    response->statusCode = answer->statusCode;
    message += name + " answered " + answer->statusName;
    if (!answer->message.empty()) message += " (" + answer->message + ")";
    message += ".";
  }
  response->message = message;
  Publish(1, progress, kPhaseFailure, message);
  return response;
}

std::shared_ptr<Response> DeviceAudio::CalibrationClosed(std::int32_t progress) {
  Publish(1, progress, kPhaseFailure, kClosedText);
  return Refusal("ErrorTransport", kClosedText);
}

// Has a side effect: a non-null result means the last event is already published, so the job must
// stop and finish with it. Closing is tested first and wins when the device is also lost.
std::shared_ptr<Response> DeviceAudio::CalibrationEnded(std::int32_t progress) {
  if (Closing()) return CalibrationClosed(progress);
  if (Lost()) {
    Publish(1, progress, kPhaseFailure, kCalibrationLostText);
    return Refusal("ErrorNoActiveConnection", kCalibrationLostText);
  }
  return nullptr;
}

void DeviceAudio::RunTimedCalibrationJob(Completion& completion) {
  const auto answer = Ask("fast_calibration", {1});
  std::shared_ptr<Response> response;
  if (!Succeeded(answer)) {
    response = CalibrationFailure(answer, "fast_calibration", kFailedLead, 0);
  } else {
    // Steps 0 to 17 make 18 pauses, and each is followed by the end check before anything is
    // published. Setting `response` ends the loop.
    for (int step = 0; step <= kTimedSteps && !response; ++step) {
      Clock()->Sleep(kStepPause);
      // Reports the last progress that was published, not the coming one: a close during step 9
      // ends at step 8's 47.
      response = CalibrationEnded(step == 0 ? 0 : Progress(step - 1, kTimedSteps));
      if (!response) Publish(0, Progress(step, kTimedSteps), kPhaseCalibrating, kCalibrationStepText);
    }
    if (!response) {
      Publish(0, 100, kPhaseComplete, kCalibrationDoneText);
      response = MakeResponse("Success");
    }
  }
  // Sent after success, refusal and early end alike, and before the completion is called.
  host_.PublishStatusEvent("LocationCalibrationFinished", 0);
  Finish(completion, std::move(response));
}

void DeviceAudio::RunStatusTrackedCalibrationJob(Completion& completion, bool boostWasOn) {
  // With the pause inside the loop, the status byte is first read about two seconds into the job;
  // a byte read earlier might not show the calibration bits yet. A close during this pause is
  // noticed by the check in step 1.
  Clock()->Sleep(kStepPause);
  for (int step = 1;; ++step) {
    Clock()->Sleep(kStepPause);
    if (auto ended = CalibrationEnded(Progress(step - 1, kTrackedSteps))) {
      Finish(completion, std::move(ended));
      return;
    }
    Publish(0, Progress(step, kTrackedSteps), kPhaseCalibrating, kCalibrationStepText);
    // Leaves when both bits are clear, or at step 45 whatever they show; both ways go on to the
    // boost and "complete". If they clear at step 10, the progress jumps from 22 to 100.
    if ((host_.LastStatusByte() & kCalibrationBits) == 0 || step == kTrackedSteps) break;
  }
  if (boostWasOn) {
    const auto answer = Ask("dynamic_boost_enabled", {1});
    if (!Succeeded(answer)) {
      // The calibration itself is over by now, hence progress 100 and the lead text about the
      // boost, though the request still answers as failed.
      Finish(completion, CalibrationFailure(answer, "dynamic_boost_enabled", kRestoreLead, 100));
      return;
    }
  }
  Publish(0, 100, kPhaseComplete, kCalibrationDoneText);
  Finish(completion, MakeResponse("Success"));
}

}  // namespace bexlon::device::audio
