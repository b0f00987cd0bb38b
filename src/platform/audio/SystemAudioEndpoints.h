// The machine's own audio as a process on the simulated USB bus sees it:
// the audio library lists and plays on the system's devices, and no
// endpoint carries a container identifier, so no device finds an endpoint
// of its own (every look-up by container answers "not found") and only the
// system's default output is used, by the devices without USB.
//
// Threading: stateless; any thread. Lifetime: any.
#pragma once

#include "platform/audio/AudioEndpoints.h"

namespace bexlon::platform::audio {

class SystemAudioEndpoints final : public AudioEndpointBackend {
 public:
  LibraryBackend Library() const override { return LibraryBackend::System; }
  // No endpoint has a container identifier here: the lists are empty.
  HResult EnumerateActiveEndpoints(Flow flow, std::vector<std::shared_ptr<Endpoint>>& out) override;
  int ListLibraryDevices(std::vector<LibraryDevice>& playback, std::vector<LibraryDevice>& capture) override;
  std::unique_ptr<EndpointWatch> WatchEndpoint(const std::wstring& id, std::function<void()> lost) override;
};

}  // namespace bexlon::platform::audio
