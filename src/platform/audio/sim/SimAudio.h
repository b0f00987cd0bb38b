// Simulated audio endpoints, carried by the devices of the simulated USB bus.
//
// Every present bus device with a container identifier other than nil and
// without a camera function brings two endpoints of that container: a
// render endpoint ("{0.0.0.00000000}." + the container's braced text) and a
// capture endpoint ("{0.0.1.00000000}." + the same), named after the
// device's serial number. They appear with the device's plug and leave with
// its unplug, in plug order. No endpoint is a default one until a test makes
// it so.
//
// The audio library lists the same endpoints (LibraryBackend::Simulated)
// and plays every stream on its null output, which takes the frames at the
// stream's rate like a sound card would.
//
// Faults, per container: a render endpoint that is missing until the media
// node of its device is removed and the device tree re-enumerated (the
// repair the media-node clean-up asks Windows for: the simulated media
// nodes call Repair), and a container identifier that cannot be read from
// an endpoint's property store. Process-wide: the library's device lists
// fail a number of times with a given result, and the enumerator of a flow
// fails.
//
// Threading: every member may be called from any thread; one mutex guards
// the settings and the watches. `lost` callbacks run on the unplugging
// thread without that mutex, each under its own watch's lock (so destroying
// the watch waits for them); a `lost` callback must not destroy its own
// watch.
//
// Lifetime: the instance lives for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/NoDestructor.h"
#include "platform/audio/AudioEndpoints.h"

namespace bexlon::platform::usb::sim {
struct DeviceSpec;
}

namespace bexlon::platform::audio::sim {

struct EndpointFaults {
  // The render endpoint stays away until Repair.
  bool renderMissing = false;
  // GetContainerId fails with hr::kFail.
  bool containerIdUnreadable = false;
};

class AudioSystem final : public AudioEndpointBackend {
 public:
  static AudioSystem& Instance();

  static std::wstring RenderId(const Guid& container);
  static std::wstring CaptureId(const Guid& container);

  LibraryBackend Library() const override { return LibraryBackend::Simulated; }
  HResult EnumerateActiveEndpoints(Flow flow, std::vector<std::shared_ptr<Endpoint>>& out) override;
  int ListLibraryDevices(std::vector<LibraryDevice>& playback, std::vector<LibraryDevice>& capture) override;
  std::unique_ptr<EndpointWatch> WatchEndpoint(const std::wstring& id, std::function<void()> lost) override;

  // Makes the container's endpoint of `flow` the system default (the nil
  // GUID: no default for that flow).
  void SetDefault(Flow flow, const Guid& container);
  void SetFaults(const Guid& container, EndpointFaults faults);
  // Brings back a missing render endpoint.
  void Repair(const Guid& container);
  // The next `times` library listings fail with `result`.
  void FailLibraryLists(int result, int times);
  // The enumerator of `flow` fails with `result`; hr::kOk makes it work.
  void FailEnumeration(Flow flow, HResult result);
  // Forgets defaults, faults and failures (watches stay).
  void ResetForTest();
  // Watches alive now.
  std::size_t LiveWatches() const;

 private:
  struct Watch;
  class WatchHandle;
  struct Present {
    Guid container;
    std::string serial;
  };

  friend class NoDestructor<AudioSystem>;
  AudioSystem();
  std::vector<Present> PresentAudioDevices() const;
  void OnPresence(const usb::sim::DeviceSpec& spec, bool present);

  mutable std::mutex mutex_;
  Guid defaultRender_;
  Guid defaultCapture_;
  std::map<Guid, EndpointFaults> faults_;
  int listFailure_ = 0;
  int listFailuresLeft_ = 0;
  HResult renderEnumeration_ = hr::kOk;
  HResult captureEnumeration_ = hr::kOk;
  std::uint64_t nextWatch_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace bexlon::platform::audio::sim
