// The registry filler of the camera commands: 43 names, each with the
// factory that builds its command for the device (refusing what the camera
// or its firmware does not support) and applies the requested value.
#include <memory>
#include <string>
#include <vector>

#include "device/camera/CameraCommands.h"
#include "device/command/CommandRegistry.h"

namespace bexlon::device::command {

void RegisterCameraCommands(CommandRegistry& registry) {
  CommandRegistry family;
  for (const camera::CommandRow& row : camera::CameraCommandRows()) {
    const camera::CommandRow* r = &row;
    family.emplace(
        row.name,
        [r](std::vector<std::any> args, const ResponseCallback& callback) -> std::shared_ptr<Command> {
          return camera::CreateCameraCommand(*r, std::move(args), callback);
        });
  }
  MergeCommandMap(registry, std::move(family));
}

}  // namespace bexlon::device::command
