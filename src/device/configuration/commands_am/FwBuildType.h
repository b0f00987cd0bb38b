// "fw_build_type": reports the firmware description's build type as text
// ("release", "development", "manufacturing") without any exchange with the
// device. It exists on every product, build and version, so its constructor
// sets no restriction and does not validate.
//
// Threading and lifetime: as every command (device/command/Command.h).
#pragma once

#include <memory>
#include <vector>

#include "device/configuration/Command.h"

namespace bexlon::device::configuration {

class FwBuildType : public CommandEx {
 public:
  FwBuildType(std::vector<std::any> args, ResponseCallback callback);

  // Calls the callback once with a "Success" response carrying the build
  // type text; sends nothing.
  void Execute() override;
  void ProcessResponse(std::shared_ptr<Response> response) override;
};

}  // namespace bexlon::device::configuration
