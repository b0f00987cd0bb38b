// Registry fillers of the command families that are not built yet: the
// file, camera, audio-stream and block-transfer commands. Each registers
// nothing for now, so that the names of these families are reported as not
// registered ("ErrorUnsupportedCommand") and descriptor gathering, which
// stops at the first factory that throws, is not broken by placeholder
// entries. A family that is built replaces its filler here with its own.
#include "device/command/CommandRegistry.h"

namespace bexlon::device::command {

void RegisterFileCommands(CommandRegistry& registry) { MergeCommandMap(registry, CommandRegistry{}); }

void RegisterCameraCommands(CommandRegistry& registry) { MergeCommandMap(registry, CommandRegistry{}); }

void RegisterAudioStreamCommands(CommandRegistry& registry) { MergeCommandMap(registry, CommandRegistry{}); }

void RegisterBlockTransferCommands(CommandRegistry& registry) {
  MergeCommandMap(registry, CommandRegistry{});
}

}  // namespace bexlon::device::command
