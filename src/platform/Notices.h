// Notices of the platform layer: the few lines a user must see about the
// machine's devices (a device node that cannot be opened, with the fix).
//
// The platform layer sits below the kit's diagnostics sink, which installs
// itself here (Utilities/logging/Diagnostics) so that every notice reaches
// the same sink as the kit's other diagnostic lines. Until a sink is
// installed a notice goes to standard output, as the diagnostics sink's
// default does.
//
// Threading: any thread. The sink is called without any lock of this layer
// held.
#pragma once

#include <string_view>

namespace bexlon::platform {

using NoticeSink = void (*)(std::string_view text);

// Hands `text` (with its own line end) to the installed sink.
void Notice(std::string_view text);

// Installs the sink that receives every notice; null restores the default.
void SetNoticeSink(NoticeSink sink);

}  // namespace bexlon::platform
