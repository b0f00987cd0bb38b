/*
 * Answers with fixed results and keeps no state: enumeration succeeds with an empty list, so a
 * caller sees that there is no endpoint rather than an error.
 */
#include "platform/audio/SystemAudioEndpoints.h"

namespace bexlon::platform::audio {

HResult SystemAudioEndpoints::EnumerateActiveEndpoints(Flow, std::vector<std::shared_ptr<Endpoint>>& out) {
  out.clear();
  return hr::kOk;
}

int SystemAudioEndpoints::ListLibraryDevices(std::vector<LibraryDevice>& playback,
                                             std::vector<LibraryDevice>& capture) {
  // Entries left from an earlier call go away even though the result is -1.
  playback.clear();
  capture.clear();
  return -1;
}

std::unique_ptr<EndpointWatch> SystemAudioEndpoints::WatchEndpoint(const std::wstring&,
                                                                   std::function<void()>) {
  return nullptr;
}

}  // namespace bexlon::platform::audio
