#include "platform/Hardware.h"
#include "platform/NoDestructor.h"
#include "platform/audio/AudioEndpoints.h"
#include "platform/audio/SystemAudioEndpoints.h"
#include "platform/audio/linux/LinuxAudioEndpoints.h"
#include "platform/audio/sim/SimAudio.h"

namespace bexlon::platform::audio {

namespace {

AudioEndpointBackend& MachineEndpoints() {
  static platform::NoDestructor<LinuxAudioEndpoints> machine;
  return *machine;
}

}  // namespace

AudioEndpointBackend& AudioEndpoints() {
  if (ChosenHardware() == Hardware::Simulated) return sim::AudioSystem::Instance();
  return MachineEndpoints();
}

AudioEndpointBackend& AudioEndpointsFor(LibraryBackend backend) {
  if (backend == LibraryBackend::Simulated) return sim::AudioSystem::Instance();
  if (ChosenHardware() == Hardware::Real) return MachineEndpoints();
  // A process on the simulated bus plays its devices without USB on the
  // machine's default output, and finds no USB device's endpoint there.
  static platform::NoDestructor<SystemAudioEndpoints> system;
  return *system;
}

}  // namespace bexlon::platform::audio
