// The register commands of the ZEP hub (manufacturing builds): one class for
// the five register banks, chosen by index:
//   0 "audio_codec_register", 1 "poe_direct_register",
//   2 "emac_direct_register", 3 "emac_physical_direct_register",
//   4 "emac_direct_mmd_register".
// A command that carries 1 or 2 values (1 to 3 for bank 4) is a read that
// sends those values (the register address) in its payload; with more values
// it is a write. The op is sent as set on both protocols, so a register read
// never goes out as a write.
//
// Threading and lifetime: as every command (device/command/Command.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/configuration/Command.h"

namespace bexlon::device::configuration {

class HwRegistersBase : public Command {
 public:
  // An index outside 0..4 throws BoundedValueException<int> (bounds 0 and 4)
  // before anything is built. Validates at construction.
  HwRegistersBase(std::int32_t index, std::vector<std::any> args, ResponseCallback callback);

  void Execute() override;
  // The bank's payload layout; a missing value, or one outside the limits
  // the bank states, throws UnsupportedCommandException; a value its byte or
  // bytes cannot hold otherwise throws BoundedValueException<int> naming it
  // (device/command/FieldBounds.h). Nothing is appended when op_ is none.
  void SetValues(const std::vector<std::int32_t>& values) override;
  // Refuses: a register command takes a vector.
  void SetValue(std::int32_t value) override;
  void ProcessResponse(std::shared_ptr<Response> response) override;

  const std::int32_t index_;
};

}  // namespace bexlon::device::configuration
