// Registry filler of the command family that is not built yet: the
// configuration commands N-Z. It registers nothing for now, so that the names
// of this family are reported as not registered ("ErrorUnsupportedCommand")
// and descriptor gathering is not broken by placeholder entries. The family,
// once built, replaces this filler with its own.
#include "device/command/CommandRegistry.h"

namespace bexlon::device::command {

void RegisterConfigurationCommandsNZ(CommandRegistry& registry) {
  MergeCommandMap(registry, CommandRegistry{});
}

}  // namespace bexlon::device::command
