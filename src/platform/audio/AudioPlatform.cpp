#include "platform/audio/AudioEndpoints.h"
#include "platform/audio/SystemAudioEndpoints.h"
#include "platform/audio/sim/SimAudio.h"

namespace bexlon::platform::audio {

AudioEndpointBackend& AudioEndpoints() { return sim::AudioSystem::Instance(); }

AudioEndpointBackend& AudioEndpointsFor(LibraryBackend backend) {
  if (backend == LibraryBackend::Simulated) return sim::AudioSystem::Instance();
  static SystemAudioEndpoints system;
  return system;
}

}  // namespace bexlon::platform::audio
