/*
 * Plays a tone image on a device's audio endpoint, or on the default output, through miniaudio,
 * and turns the playback into one published outcome. Play blocks its caller: it takes a cancel
 * signal, finds the endpoint, opens decoder and stream, then waits for the tone's length while the
 * library's threads fetch samples. Other threads end that wait through Cancel, Interrupt or Close,
 * and the stop callback ends it when the stream stops. Whoever decides the outcome first wins. The
 * agent's mutex_ guards the current signal, the tone and the last event; each signal and each
 * playback has its own lock.
 */
#include "device/audio/Agent.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <utility>

#include "Utilities/KitError.h"
#include "Utilities/StringConversion.h"
#include "Utilities/logging/TraceAgent.h"
#include "device/audio/MediaCleanup.h"
#include "device/audio/TestTone.h"
#include "device/command/Command.h"

namespace bexlon::device::audio {

namespace {

using platform::audio::LibraryBackend;
using utilities::logging::g_traceAgent;
using utilities::logging::kTraceComponentBase;
using utilities::logging::kTraceError;
using utilities::logging::kTraceInfo;

// Status 0 goes with a complete or canceled playback, 1 with a failure.
PlaybackEvent Outcome(std::uint8_t status, const char* phase, const char* message) {
  PlaybackEvent event;
  event.status = status;
  event.phase = phase;
  event.message = message;
  return event;
}

}  // namespace

// The cancel signal of one playback; the stop callback also ends the wait
// when the stream stops by itself.
struct Agent::Signal {
  // A stop outranks a cancel, and a cancel outranks the time bound; WaitFor tests them in that
  // order.
  enum class End { TimedOut, Canceled, Interrupted, Stopped };

  // The signal goes one way and is not reset, so each playback needs a new one. False means that a
  // cancel or an interruption came first.
  bool Cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    if (canceled) return false;
    canceled = true;
    changed.notify_all();
    return true;
  }
  // Shares the canceled flag with Cancel, so the first of the two wins and a later message does
  // not replace the reason. An empty message counts as a plain cancel in WaitFor.
  bool Interrupt(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    if (canceled) return false;
    canceled = true;
    interruption = message;
    changed.notify_all();
    return true;
  }
  std::string Interruption() {
    std::lock_guard<std::mutex> lock(mutex);
    return interruption;
  }
  void Stopped() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    changed.notify_all();
  }
  End WaitFor(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before the first wait, so a cancel that came while the stream was
    // being opened ends the wait at once, and a spurious wake-up does not.
    changed.wait_for(lock, bound, [this] { return canceled || stopped; });
    if (stopped) return End::Stopped;
    if (!canceled) return End::TimedOut;
    return interruption.empty() ? End::Canceled : End::Interrupted;
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool canceled = false;
  bool stopped = false;
  std::string interruption;  // set: the owner interrupted the playback
};

// Everything of one playback: the library's callbacks find it through the
// stream's user data.
struct Agent::Playback {
  // Keeps a plain reference to the agent, which must outlive the playback; Play holds a shared
  // agent for that reason.
  Playback(Agent& owner, std::shared_ptr<Signal> cancel) : agent(owner), signal(std::move(cancel)) {}
  ~Playback() { Close(); }
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  // The first outcome decided wins; false when one was decided already.
  bool Decide(PlaybackEvent event) {
    std::lock_guard<std::mutex> lock(mutex);
    if (decided) return false;
    decided = true;
    outcome = std::move(event);
    return true;
  }
  PlaybackEvent Result() {
    std::lock_guard<std::mutex> lock(mutex);
    return outcome;
  }
  // Ends the watch (waiting for a running report of a lost endpoint), then
  // closes the stream (a started stream stops first and calls the stop
  // callback) and the decoder.
  void Close() {
    // The order matters: the watch's callback stops the device and the device's data callback
    // reads the decoder, so each goes before what it uses. The ready flags make a second call
    // harmless, as when the destructor follows Play's own Close.
    watch.reset();
    if (deviceReady) {
      ma_device_uninit(&device);
      deviceReady = false;
    }
    if (decoderReady) {
      ma_decoder_uninit(&decoder);
      decoderReady = false;
    }
  }

  Agent& agent;
  const std::shared_ptr<Signal> signal;
  ma_decoder decoder{};
  bool decoderReady = false;
  // The library keeps pointers to this object and to the device inside it, so a playback lives on
  // the heap and is neither copied nor moved.
  ma_device device{};
  bool deviceReady = false;
  std::unique_ptr<platform::audio::EndpointWatch> watch;

  std::mutex mutex;
  // Two flags, because deciding and publishing happen apart: Play decides before it closes the
  // stream, and the stop callback or Play publishes afterwards.
  bool decided = false;    // guarded by mutex
  bool published = false;  // guarded by mutex
  PlaybackEvent outcome;   // guarded by mutex
};

Agent::Agent(std::int32_t productType, platform::audio::AudioEndpointBackend& backend)
    : protocol::Invoker(productType),
      backend_(backend),
      useDefaultDevice_(true),
      cancel_(std::make_shared<Signal>()) {
  SetProtocols({"mock", "udp-audio-out", "udp-audio-in"});
}

Agent::Agent(std::int32_t productType, Endpoint endpoint, platform::audio::AudioEndpointBackend& backend)
    : protocol::Invoker(productType),
      backend_(backend),
      containerId_(endpoint.containerId),
      deviceId_(std::move(endpoint.deviceId)),
      useDefaultDevice_(false),
      cancel_(std::make_shared<Signal>()) {
  SetProtocols({"mock", "udp-audio-out", "udp-audio-in"});
}

Agent::~Agent() = default;

// Makes the same search as Play and drops the id it finds; only success or failure counts.
bool Agent::LookupDevicePlaybackAudioEndpoint() {
  const Endpoint endpoint = GetEndpoint();
  try {
    (void)FindPlaybackDeviceByContainerId(AudioContextMutex(), endpoint, kPlaybackDeviceType, backend_);
    return true;
  } catch (const utilities::KitError&) {
    throw;  // no audio library: not an answer about the endpoint
  } catch (const std::exception&) {
    return false;
  }
}

// Cleans up only on a definite "not found". A KitError says nothing about the endpoint, so it is
// logged and the descriptors stay as they are.
void Agent::CleanMediaDescriptorsIfNecessary(std::int32_t productType) {
  g_traceAgent.Trace(kTraceInfo, kTraceComponentBase, nullptr, "CleanMediaDescriptorsIfNecessary ==>");
  try {
    if (LookupDevicePlaybackAudioEndpoint()) {
      g_traceAgent.Trace(kTraceInfo, kTraceComponentBase, nullptr,
                         "   LookupDevicePlaybackAudioEndpoint succeeded.");
    } else {
      CleanMediaDescriptors(productType);
    }
  } catch (const utilities::KitError& e) {
    g_traceAgent.Trace(kTraceError, kTraceComponentBase, nullptr,
                       "   LookupDevicePlaybackAudioEndpoint failed: %s", std::string(e.what()));
  }
  g_traceAgent.Trace(kTraceInfo, kTraceComponentBase, nullptr, "<== CleanMediaDescriptorsIfNecessary");
}

// Takes the whole image size, divides by the rate first and drops the fraction at each step. For
// 192,044 bytes at 48,000 Hz, format code 2 and 2 channels: 4, then 4000, 2000 and 1000 ms. An
// image with fewer bytes than the rate gives 0. The zero check keeps the divisions defined.
std::uint32_t Agent::PlaybackMilliseconds(std::size_t imageSize, std::uint32_t sampleRate,
                                          std::uint32_t formatCode, std::uint32_t channels) {
  if (sampleRate == 0 || formatCode == 0 || channels == 0) return 0;
  const std::uint64_t size = imageSize;
  return static_cast<std::uint32_t>(size / sampleRate * 1000 / formatCode / channels);
}

// Takes effect at the next Play, since a running one holds its own pointer. Null brings back the
// built-in test tone.
void Agent::SetTone(std::shared_ptr<const std::vector<std::uint8_t>> image) {
  std::lock_guard<std::mutex> lock(mutex_);
  tone_ = std::move(image);
}

PlaybackEvent Agent::LastEvent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastEvent_;
}

// The signal is copied under mutex_ and raised after its release. It belongs to the latest
// playback or to a prepared one; a Play without preparation makes a new signal, so a cancel sent
// before it has no effect on it.
bool Agent::Cancel() {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signal = cancel_;
  }
  return signal->Cancel();
}

// Works like Cancel, but Play then reports a failure that carries this message instead of a
// cancellation.
bool Agent::Interrupt(const std::string& message) {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signal = cancel_;
  }
  return signal->Interrupt(message);
}

// To be called when a playback is asked for, before Play starts, perhaps on another thread: a
// Cancel in between then reaches the signal that Play will use. One preparation serves one Play.
void Agent::PrepareNextPlayback() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancel_ = std::make_shared<Signal>();
  if (closed_) cancel_->Cancel();
  prepared_ = true;
}

void Agent::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the cancel: a Play that takes mutex_ later sees it and starts with a canceled
    // signal, while an earlier one has already installed the signal that Cancel raises. In the
    // reverse order a Play could slip in between with a fresh signal. The flag is not cleared
    // again.
    closed_ = true;
  }
  Cancel();
}

// Called by both the stop callback and Play; the published flag lets one of them through. The
// event goes out with no lock held and after lastEvent_ is set, so a subscriber may call LastEvent
// or Cancel.
void Agent::Announce(Playback& playback) {
  PlaybackEvent event;
  {
    std::lock_guard<std::mutex> lock(playback.mutex);
    if (playback.published || !playback.decided) return;
    playback.published = true;
    event = playback.outcome;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastEvent_ = event;
  }
  Publisher<PlaybackEvent>::Publish(event);
}

PlaybackEvent Agent::Fail(Playback& playback, const char* message) {
  // Decided before closing, because closing a stream may run the stop callback, whose own failure
  // text would otherwise win.
  playback.Decide(Outcome(1, kPhaseFailure, message));
  playback.Close();
  Announce(playback);
  return playback.Result();
}

PlaybackEvent Agent::Play() {
  // A shared agent stays alive until this playback has ended.
  const std::shared_ptr<Agent> self = weak_from_this().lock();
  // The playback's cancel signal comes first (or was prepared when the
  // playback was asked for), so that a cancel while the stream is being
  // opened is not lost.
  std::shared_ptr<Signal> signal;
  // The decoder reads straight from this memory without copying it, so the pointer is held here
  // until the playback has been destroyed.
  std::shared_ptr<const std::vector<std::uint8_t>> tone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The exchange uses up the preparation, so the next Play gets a signal of its own unless it is
    // prepared again.
    if (!std::exchange(prepared_, false)) {
      cancel_ = std::make_shared<Signal>();
      if (closed_) cancel_->Cancel();
    }
    signal = cancel_;
    tone = tone_;
  }
  if (!tone) tone = TestTone();
  framesDelivered_.store(0);

  auto& backend = backend_;
  ma_device_id found;
  std::memset(&found, 0, sizeof(found));
  if (!useDefaultDevice_) {
    // An endpoint that is not found throws out of Play, before a playback exists, so no event is
    // published.
    found = FindPlaybackDeviceByContainerId(AudioContextMutex(), GetEndpoint(), kPlaybackDeviceType, backend);
  }

  auto playback = std::make_unique<Playback>(*this, signal);
  if (ma_decoder_init_memory(tone->data(), tone->size(), nullptr, &playback->decoder) != MA_SUCCESS) {
    return Fail(*playback, kDecoderFailedText);
  }
  playback->decoderReady = true;
  // The stream is opened in the decoder's own output format, which lets the data callback write
  // decoded frames directly into the library's buffer.
  const ma_format format = playback->decoder.outputFormat;
  const ma_uint32 channels = playback->decoder.outputChannels;
  const ma_uint32 rate = playback->decoder.outputSampleRate;
  if (format == ma_format_unknown || channels == 0 || rate == 0) return Fail(*playback, kDecoderFailedText);

  ma_device_config config = ma_device_config_init(ma_device_type_playback);
  config.playback.pDeviceID = useDefaultDevice_ ? nullptr : &found;
  config.playback.format = format;
  config.playback.channels = channels;
  config.sampleRate = rate;
  config.dataCallback = &Agent::OnData;
  config.notificationCallback = &Agent::OnNotification;
  config.pUserData = playback.get();
  // The end of this time, not the end of the decoder's data, completes the tone.
  const auto wait = std::chrono::milliseconds(
      PlaybackMilliseconds(tone->size(), rate, static_cast<std::uint32_t>(format), channels));

  // The simulated endpoints play on the library's null output; the
  // machine's own audio never does, so that a machine without an output
  // ends the tone as a failure instead of a silent "complete".
  const bool simulated = backend.Library() == LibraryBackend::Simulated;
  const std::vector<ma_backend> backends =
      simulated ? std::vector<ma_backend>{ma_backend_null} : SystemOutputBackends();
  // Without a list the library could fall back on its own default backends, which include the null
  // output.
  if (backends.empty()) return Fail(*playback, kDeviceInitFailedText);
  const ma_result opened = ma_device_init_ex(backends.data(), static_cast<ma_uint32>(backends.size()),
                                             nullptr, &config, &playback->device);
  if (opened != MA_SUCCESS) return Fail(*playback, kDeviceInitFailedText);
  playback->deviceReady = true;
  if (!useDefaultDevice_ && simulated) {
    // The simulated endpoints report an unplug; the library's own backends
    // stop such a stream by themselves.
    ma_device* device = &playback->device;
    // The name field is a fixed array that may be full without a terminator, hence the bounded
    // length. An unplug stops the stream, the stop callback decides a failure and the wait ends
    // early.
    playback->watch = backend.WatchEndpoint(
        utilities::ToWide(std::string(found.custom.s, strnlen(found.custom.s, sizeof(found.custom.s)))),
        [device] { ma_device_stop(device); });
  }
  if (ma_device_start(&playback->device) != MA_SUCCESS) return Fail(*playback, kDeviceStartFailedText);

  playing_.store(true);
  const Signal::End end = signal->WaitFor(wait);
  if (end == Signal::End::Interrupted) {
    const std::string message = signal->Interruption();
    playback->Decide(Outcome(1, kPhaseFailure, message.c_str()));
  } else {
    // After End::Stopped this offers "complete" too, but in vain: the stop callback decided its
    // failure before it raised the signal, and a second decision is refused.
    playback->Decide(end == Signal::End::Canceled ? Outcome(0, kPhaseCanceled, kCanceledText)
                                                  : Outcome(0, kPhaseComplete, kEndOfPlaybackText));
  }
  // Closing the started stream stops it; its stop callback publishes.
  playback->Close();
  playing_.store(false);
  // A backend that stopped without calling back still gets its one event.
  Announce(*playback);
  return playback->Result();
}

void Agent::DecoderDataCallback(ma_device* device, void* output, const void*, std::uint32_t frameCount) {
  auto* playback = static_cast<Playback*>(device->pUserData);
  if (playback == nullptr) return;
  ma_uint64 read = 0;
  // At the end of the tone fewer frames, or none, are read; the rest of the buffer keeps the
  // silence the library put there beforehand. The counter adds what was really decoded.
  ma_decoder_read_pcm_frames(&playback->decoder, output, frameCount, &read);
  framesDelivered_.fetch_add(read);
}

void Agent::StopCallback(ma_device* device) {
  auto* playback = static_cast<Playback*>(device->pUserData);
  if (playback == nullptr) return;
  // Stopping before Play decided the outcome: the stream stopped by itself.
  playback->Decide(Outcome(1, kPhaseFailure, kDeviceStoppedText));
  Announce(*playback);
  playback->signal->Stopped();
}

// The library takes plain function pointers, so the static functions find the agent through the
// playback in the user data.
void Agent::OnData(ma_device* device, void* output, const void* input, ma_uint32 frameCount) {
  auto* playback = static_cast<Playback*>(device->pUserData);
  if (playback != nullptr) playback->agent.DecoderDataCallback(device, output, input, frameCount);
}

void Agent::OnNotification(const ma_device_notification* notification) {
  // The library reports other changes of the stream here too, such as its start; only a stop ends
  // a playback.
  if (notification->type != ma_device_notification_type_stopped) return;
  auto* playback = static_cast<Playback*>(notification->pDevice->pUserData);
  if (playback != nullptr) playback->agent.StopCallback(notification->pDevice);
}

}  // namespace bexlon::device::audio
