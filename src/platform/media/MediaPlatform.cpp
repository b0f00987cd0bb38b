/*
 * Picks the media node backend: the simulated system when simulated hardware is chosen, otherwise
 * a single Linux backend built on first use.
 */
#include "platform/Hardware.h"
#include "platform/NoDestructor.h"
#include "platform/media/MediaNodes.h"
#include "platform/media/linux/LinuxMediaNodes.h"
#include "platform/media/sim/SimMediaNodes.h"

namespace bexlon::platform::media {

MediaNodeBackend& MediaNodes() {
  if (ChosenHardware() == Hardware::Simulated) return sim::MediaSystem::Instance();
  static platform::NoDestructor<LinuxMediaNodes> machine;
  return *machine;
}

}  // namespace bexlon::platform::media
