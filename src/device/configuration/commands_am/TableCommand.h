// The configuration commands that are described entirely by a row of a
// command table (CommandTable.h; the A-M rows in CommandTableAM.h, the N-Z
// rows in commands_nz/CommandTableNZ.h): the constructor applies the row for
// the device's firmware description and validates; the setters and the
// decoder are the row's.
//
// `Base` is the intermediate base the row names (Command, CommandEx,
// CommandGetOnly or FirmwareVersionGeneric). The indexed families
// (BarAddressBase, ComponentInfoBase, CalibratedComponentInfoBase,
// IdentifyZEPSoundModuleBase) are table commands that keep their index and
// take their name from their name table.
//
// Threading and lifetime: as every command (device/command/Command.h). The
// row is static data and outlives every command.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/command/CommandRegistry.h"
#include "device/configuration/Command.h"
#include "device/configuration/CommandTable.h"
#include "device/configuration/commands_am/CommandTableAM.h"

namespace bexlon::device::configuration {

template <class Base>
class TableCommand : public Base {
 public:
  // Builds the base from `args` (throws utilities::KitError for missing or
  // mistyped arguments), applies `row` and validates (throws
  // UnsupportedCommandException for a device the row does not admit, or for
  // a write of a read-only / read of a write-only command).
  TableCommand(std::vector<std::any> args, ResponseCallback callback, const table::CommandRow& row);

  // The row's vector setter. A value that its field (a byte of a record,
  // an LED's level, a MAC address's byte, ...) cannot hold is refused before
  // anything is appended (device/command/FieldBounds.h), never cut.
  void SetValues(const std::vector<std::int32_t>& values) override;
  void SetStringValue(const std::string& value) override;
  void SetValue(std::int32_t value) override;
  void ProcessResponse(std::shared_ptr<Response> response) override;

  const table::CommandRow& Row() const { return row_; }

 private:
  void ApplyRow();

  const table::CommandRow& row_;
};

extern template class TableCommand<Command>;
extern template class TableCommand<CommandEx>;
extern template class TableCommand<CommandGetOnly>;
extern template class TableCommand<FirmwareVersionGeneric>;

// Applies the requested values (values_) the way the row's factory does
// (table::FactorySetter): SetValue with the one value, SetValues with all,
// SetLongValue with the one value, the command's own maximum, a fixed value
// on a ZEP hub, or nothing. A rule that takes one value refuses two or more
// (UnsupportedCommandException with command::kMultipleValuesText). Throws
// what the setter throws.
void ApplyRequestedValues(command::Command& command, std::vector<std::int32_t> values,
                          table::FactorySetter setter);

// The registry factory of `row` (which must outlive the registry): builds
// the row's command on the row's base, then applies the requested values
// with the row's factory rule. A refusal leaves nothing behind.
command::CommandFactory MakeTableFactory(const table::CommandRow& row);

// The registry factory of an indexed command class: `Indexed(fixed...,
// args, callback)`, then the requested values through `setter`.
template <class Indexed, class... Fixed>
command::CommandFactory MakeIndexedFactory(table::FactorySetter setter, Fixed... fixed) {
  return [setter, fixed...](std::vector<std::any> args,
                            const ResponseCallback& callback) -> std::shared_ptr<command::Command> {
    auto command = std::make_unique<Indexed>(fixed..., std::move(args), callback);
    ApplyRequestedValues(*command, command->values_, setter);
    return std::shared_ptr<command::Command>(std::move(command));
  };
}

// "bar_address_primary" (0), "bar_address_secondary" (1).
class BarAddressBase : public TableCommand<Command> {
 public:
  // An index outside the name table throws BoundedValueException<int>
  // (bounds 0 and 1) before anything is built.
  BarAddressBase(std::int32_t index, std::vector<std::any> args, ResponseCallback callback);
  const std::int32_t index_;
};

// "bar_0_info" .. "pod_1_info" (0 to 5).
class ComponentInfoBase : public TableCommand<Command> {
 public:
  ComponentInfoBase(std::int32_t index, std::vector<std::any> args, ResponseCallback callback);
  const std::int32_t index_;
};

// "bar_0_info_calibrated" .. "pod_1_info_calibrated" (0 to 5).
class CalibratedComponentInfoBase : public TableCommand<Command> {
 public:
  CalibratedComponentInfoBase(std::int32_t index, std::vector<std::any> args, ResponseCallback callback);
  const std::int32_t index_;
};

// "identify_bar_0" .. "identify_pod_1" (0 to 5); the index selects the name
// only, so the six send the same request.
class IdentifyZEPSoundModuleBase : public TableCommand<Command> {
 public:
  IdentifyZEPSoundModuleBase(std::int32_t index, std::vector<std::any> args, ResponseCallback callback);
  const std::int32_t index_;
};

}  // namespace bexlon::device::configuration
