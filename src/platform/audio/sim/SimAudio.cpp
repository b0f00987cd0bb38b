/*
 * Derives endpoints from the devices present on the simulated bus at each call, so no endpoint
 * list is stored; only defaults, faults and watches are state, guarded by mutex_. Enumeration and
 * the library listing start from PresentAudioDevices and then apply the faults. Unplugs arrive
 * from the bus through OnPresence, which matches watches by the identifiers that RenderId and
 * CaptureId build. The bus is queried before mutex_ is taken, and callbacks run after it is
 * released, so neither happens under that lock.
 */
#include "platform/audio/sim/SimAudio.h"

#include <utility>

#include "platform/NoDestructor.h"
#include "platform/Text.h"
#include "platform/usb/sim/SimulatedBus.h"

namespace bexlon::platform::audio::sim {

namespace {

const Guid kNil{};

class SimEndpoint final : public Endpoint {
 public:
  SimEndpoint(std::wstring id, const Guid& container, bool containerUnreadable)
      : id_(std::move(id)), container_(container), containerUnreadable_(containerUnreadable) {}

  HResult GetId(std::wstring& id) override {
    id = id_;
    return hr::kOk;
  }
  HResult GetContainerId(Guid& container) override {
    // `container` is left as the caller passed it when the read fails.
    if (containerUnreadable_) return hr::kFail;
    container = container_;
    return hr::kOk;
  }

 private:
  const std::wstring id_;
  const Guid container_;
  const bool containerUnreadable_;
};

}  // namespace

// Shared by the watch table, the handle and an unplug in progress, so it outlives the handle if
// OnPresence has already picked it up.
struct AudioSystem::Watch {
  std::wstring id;
  std::function<void()> lost;
  // Held while `lost` runs, so that ending the watch waits for it.
  std::mutex mutex;
  bool active = true;
  bool fired = false;
};

class AudioSystem::WatchHandle final : public EndpointWatch {
 public:
  WatchHandle(AudioSystem& system, std::uint64_t key, std::shared_ptr<Watch> watch)
      : system_(system), key_(key), watch_(std::move(watch)) {}
  // Leaving the table hides the watch from later unplugs. Taking its own lock then waits for a
  // running callback, and clearing `active` stops an unplug that had already collected the watch.
  // mutex_ is released before the wait, because a running callback may itself need it to call this
  // class.
  ~WatchHandle() override {
    {
      std::lock_guard<std::mutex> lock(system_.mutex_);
      system_.watches_.erase(key_);
    }
    std::lock_guard<std::mutex> lock(watch_->mutex);
    watch_->active = false;
  }

 private:
  AudioSystem& system_;
  const std::uint64_t key_;
  const std::shared_ptr<Watch> watch_;
};

AudioSystem& AudioSystem::Instance() {
  static platform::NoDestructor<AudioSystem> system;  // never destroyed, like the bus it follows
  return *system;
}

AudioSystem::AudioSystem() {
  // The observer captures `this`, which stays valid because the instance is never destroyed.
  usb::sim::Bus::Instance().SetPresenceObserver(
      [this](const usb::sim::DeviceSpec& spec, bool present) { OnPresence(spec, present); });
}

std::wstring AudioSystem::RenderId(const Guid& container) {
  return L"{0.0.0.00000000}." + GuidToWideString(container);
}

std::wstring AudioSystem::CaptureId(const Guid& container) {
  return L"{0.0.1.00000000}." + GuidToWideString(container);
}

std::vector<AudioSystem::Present> AudioSystem::PresentAudioDevices() const {
  std::vector<Present> present;
  for (const auto& [id, spec] : usb::sim::Bus::Instance().PresentSpecs()) {
    // OnPresence applies the same filter; the two must agree, or watches would fire for devices
    // that have no endpoints.
    if (spec.containerId == kNil || spec.camera) continue;
    present.push_back({spec.containerId, WideToUtf8(spec.serialNumber)});
  }
  return present;
}

HResult AudioSystem::EnumerateActiveEndpoints(Flow flow, std::vector<std::shared_ptr<Endpoint>>& out) {
  out.clear();
  const std::vector<Present> present = PresentAudioDevices();
  std::lock_guard<std::mutex> lock(mutex_);
  const HResult failure = flow == Flow::Render ? renderEnumeration_ : captureEnumeration_;
  // Only negative results count as failures: hr::kFalse would let the enumeration go on. The two
  // flows fail independently.
  if (Failed(failure)) return failure;
  for (const Present& device : present) {
    // A container without an entry gets the default, which has no faults. The endpoint copies the
    // unreadable flag, so later fault changes affect only endpoints enumerated afterwards.
    EndpointFaults faults;
    if (auto it = faults_.find(device.container); it != faults_.end()) faults = it->second;
    if (flow == Flow::Render && faults.renderMissing) continue;
    out.push_back(std::make_shared<SimEndpoint>(
        flow == Flow::Render ? RenderId(device.container) : CaptureId(device.container), device.container,
        faults.containerIdUnreadable));
  }
  return hr::kOk;
}

int AudioSystem::ListLibraryDevices(std::vector<LibraryDevice>& playback,
                                    std::vector<LibraryDevice>& capture) {
  playback.clear();
  capture.clear();
  const std::vector<Present> present = PresentAudioDevices();
  std::lock_guard<std::mutex> lock(mutex_);
  // Each failing call uses up one failure, whatever devices are present: after
  // FailLibraryLists(-1, 2), two calls return -1 and the third lists the devices.
  if (listFailuresLeft_ > 0) {
    --listFailuresLeft_;
    return listFailure_;
  }
  for (const Present& device : present) {
    auto it = faults_.find(device.container);
    if (it == faults_.end() || !it->second.renderMissing) {
      playback.push_back({RenderId(device.container), "Speaker (" + device.serial + ")",
                          defaultRender_ == device.container});
    }
    capture.push_back({CaptureId(device.container), "Microphone (" + device.serial + ")",
                       defaultCapture_ == device.container});
  }
  return 0;
}

// The identifier is not checked against the present devices; a watch on an unknown one stays
// silent unless a device with that identifier is later unplugged.
std::unique_ptr<EndpointWatch> AudioSystem::WatchEndpoint(const std::wstring& id,
                                                          std::function<void()> lost) {
  auto watch = std::make_shared<Watch>();
  watch->id = id;
  watch->lost = std::move(lost);
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t key = nextWatch_++;
  watches_.emplace(key, watch);
  return std::make_unique<WatchHandle>(*this, key, std::move(watch));
}

void AudioSystem::OnPresence(const usb::sim::DeviceSpec& spec, bool present) {
  if (present || spec.containerId == kNil || spec.camera) return;
  const std::wstring render = RenderId(spec.containerId);
  const std::wstring capture = CaptureId(spec.containerId);
  // Shared pointers are collected under mutex_ and called after its release, so `lost` may call
  // back into this class and a watch ended meanwhile stays valid memory.
  std::vector<std::shared_ptr<Watch>> lost;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, watch] : watches_) {
      if (watch->id == render || watch->id == capture) lost.push_back(watch);
    }
  }
  for (const auto& watch : lost) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    if (!watch->active || watch->fired) continue;
    // Set before the call and never cleared, so a device plugged in and unplugged again does not
    // fire the same watch twice. The watch stays in the table, and in LiveWatches, until its
    // handle goes.
    watch->fired = true;
    if (watch->lost) watch->lost();
  }
}

void AudioSystem::SetDefault(Flow flow, const Guid& container) {
  std::lock_guard<std::mutex> lock(mutex_);
  (flow == Flow::Render ? defaultRender_ : defaultCapture_) = container;
}

void AudioSystem::SetFaults(const Guid& container, EndpointFaults faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the container's whole set of faults, so a default-constructed value clears them.
  faults_[container] = faults;
}

void AudioSystem::Repair(const Guid& container) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unreadable container identifier survives the repair.
  if (auto it = faults_.find(container); it != faults_.end()) it->second.renderMissing = false;
}

void AudioSystem::FailLibraryLists(int result, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  listFailure_ = result;
  listFailuresLeft_ = times;
}

void AudioSystem::FailEnumeration(Flow flow, HResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  (flow == Flow::Render ? renderEnumeration_ : captureEnumeration_) = result;
}

// nextWatch_ is not reset, because surviving handles erase their watches by key and a reused key
// could hit another watch.
void AudioSystem::ResetForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultRender_ = kNil;
  defaultCapture_ = kNil;
  faults_.clear();
  listFailure_ = 0;
  listFailuresLeft_ = 0;
  renderEnumeration_ = hr::kOk;
  captureEnumeration_ = hr::kOk;
}

std::size_t AudioSystem::LiveWatches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watches_.size();
}

}  // namespace bexlon::platform::audio::sim
