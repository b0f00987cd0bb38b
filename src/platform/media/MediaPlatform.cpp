#include "platform/media/MediaNodes.h"
#include "platform/media/sim/SimMediaNodes.h"

namespace bexlon::platform::media {

MediaNodeBackend& MediaNodes() { return sim::MediaSystem::Instance(); }

}  // namespace bexlon::platform::media
