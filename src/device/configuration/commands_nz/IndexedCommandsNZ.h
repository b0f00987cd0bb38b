// The indexed configuration commands N-Z: one class per family, the index
// chosen by the registry's factory and the name taken from the family's
// name table by that index (so a command's name is always its registry
// name). Each is a table command (TableCommand.h) over its name's row
// (CommandTableNZ.h) and adds what depends on the index.
//
// Threading and lifetime: as every command (device/command/Command.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/configuration/commands_am/TableCommand.h"
#include "device/configuration/commands_nz/ReplyDecodersNZ.h"

namespace bexlon::device::configuration {

// "ZEP_AudioBar_0" .. "ZEP_AudioBar_3" (slots 0 to 3) and "ZEP_MicPod_0",
// "ZEP_MicPod_1" (4 and 5): the serial number of the component in the ZEP
// hub's slot, function byte slot + 1.
class PodGetterBase : public TableCommand<Command> {
 public:
  // A slot outside 0..5 throws BoundedValueException<int> (bounds 0 and 5)
  // before anything is built.
  PodGetterBase(std::int32_t index, std::vector<std::any> args, ResponseCallback callback);
  const std::int32_t index_;
};

using nz::PoEStatusKind;

// "poe_status_<port>", "poe_voltage_<port>", "poe_current_<port>": one
// reading of one of the ZEP hub's six PoE ports, as text.
class PoEStatusBase : public TableCommand<Command> {
 public:
  // A port outside 0..5 or a kind outside 0..2 throws
  // BoundedValueException<int> before anything is built.
  PoEStatusBase(std::int32_t port, std::int32_t kind, std::vector<std::any> args, ResponseCallback callback);

  // Appends the port's selector byte: the port number for a 0 flag, the
  // port's bit (1 << port) otherwise. Never throws.
  void SetValue(std::int32_t flag) override;
  // DecodePoEPortStatus of the command's kind.
  void ProcessResponse(std::shared_ptr<Response> response) override;

  const std::int32_t port_;
  const PoEStatusKind kind_;
};

// "zone_definition_index0" .. "zone_definition_index7": one zone of the
// KRN160, eight points and three parameters (51 bytes both ways).
class ZoneDefinitionBase : public TableCommand<Command> {
 public:
  // A zone outside 0..7 throws BoundedValueException<int> (bounds 0 and 7)
  // before anything is built.
  ZoneDefinitionBase(std::int32_t index, std::vector<std::any> args, ResponseCallback callback);

  // Exactly 27 values: 24 coordinates as BE16, then three bytes; any other
  // count throws UnsupportedCommandException.
  void SetValues(const std::vector<std::int32_t>& values) override;
  // A zone is not one integer: always throws UnsupportedCommandException.
  void SetValue(std::int32_t value) override;
  // DecodeZoneDefinition with the command's own index.
  void ProcessResponse(std::shared_ptr<Response> response) override;

  const std::int32_t index_;
};

}  // namespace bexlon::device::configuration
