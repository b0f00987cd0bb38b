#include "platform/audio/AudioEndpoints.h"
#include "platform/audio/sim/SimAudio.h"

namespace bexlon::platform::audio {

AudioEndpointBackend& AudioEndpoints() { return sim::AudioSystem::Instance(); }

}  // namespace bexlon::platform::audio
