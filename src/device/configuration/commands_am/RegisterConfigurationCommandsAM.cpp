// The registry filler of the configuration commands A-M: 109 names, each
// with a factory that builds its command from the argument vector and the
// response callback, validates it for the device (in the constructor) and
// hands it the requested values (argument 5) through the name's setter.
#include <memory>
#include <string>
#include <vector>

#include "device/command/CommandRegistry.h"
#include "device/configuration/commands_am/CommandTableAM.h"
#include "device/configuration/commands_am/FwBuildType.h"
#include "device/configuration/commands_am/HwRegistersBase.h"
#include "device/configuration/commands_am/MicrophoneEq.h"
#include "device/configuration/commands_am/TableCommand.h"

namespace bexlon::device::command {

namespace {

namespace cfg = configuration;
namespace am = configuration::am;

using Args = std::vector<std::any>;

// Hands the command's requested values to `setter` and returns the command.
std::shared_ptr<Command> WithValues(std::unique_ptr<cfg::Command> command, am::FactorySetter setter) {
  cfg::ApplyRequestedValues(*command, command->values_, setter);
  std::shared_ptr<Command> shared(std::move(command));
  return shared;
}

CommandFactory TableFactory(const am::CommandRow& row) {
  const am::CommandRow* r = &row;
  switch (row.base) {
    case am::Base::Ex:
      return [r](Args args, const ResponseCallback& cb) -> std::shared_ptr<Command> {
        return WithValues(std::make_unique<cfg::TableCommand<cfg::CommandEx>>(std::move(args), cb, *r),
                          r->factory);
      };
    case am::Base::GetOnly:
      return [r](Args args, const ResponseCallback& cb) -> std::shared_ptr<Command> {
        return WithValues(std::make_unique<cfg::TableCommand<cfg::CommandGetOnly>>(std::move(args), cb, *r),
                          r->factory);
      };
    case am::Base::FirmwareVersion:
      return [r](Args args, const ResponseCallback& cb) -> std::shared_ptr<Command> {
        return WithValues(
            std::make_unique<cfg::TableCommand<cfg::FirmwareVersionGeneric>>(std::move(args), cb, *r),
            r->factory);
      };
    case am::Base::Plain:
      break;
  }
  return [r](Args args, const ResponseCallback& cb) -> std::shared_ptr<Command> {
    return WithValues(std::make_unique<cfg::TableCommand<cfg::Command>>(std::move(args), cb, *r), r->factory);
  };
}

template <class Indexed>
void AddIndexed(CommandRegistry& family, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    const am::CommandRow* row = am::FindCommandRowAM(names[i]);
    const am::FactorySetter setter = row ? row->factory : am::FactorySetter::SetValues;
    family.emplace(names[i],
                   [index, setter](Args args, const ResponseCallback& cb) -> std::shared_ptr<Command> {
                     return WithValues(std::make_unique<Indexed>(index, std::move(args), cb), setter);
                   });
  }
}

// The eight equalizer segments share one builder.
std::shared_ptr<Command> BuildMicrophoneEqSegment(Args args, const ResponseCallback& cb,
                                                  std::int32_t segment) {
  auto command = std::make_unique<cfg::MicrophoneEQSegment>(std::move(args), cb, segment);
  return WithValues(std::move(command), am::FactorySetter::SetValues);
}

}  // namespace

void RegisterConfigurationCommandsAM(CommandRegistry& registry) {
  CommandRegistry family;

  const std::vector<const std::vector<std::string>*> indexedTables{
      &am::BarAddressNames(), &am::ComponentInfoNames(), &am::CalibratedComponentInfoNames(),
      &am::IdentifyZepSoundModuleNames()};
  auto isIndexed = [&indexedTables](const std::string& name) {
    for (const auto* table : indexedTables) {
      for (const std::string& n : *table) {
        if (n == name) return true;
      }
    }
    return false;
  };
  for (const am::CommandRow& row : am::CommandRowsAM()) {
    if (!isIndexed(row.name)) family.emplace(row.name, TableFactory(row));
  }

  AddIndexed<cfg::BarAddressBase>(family, am::BarAddressNames());
  AddIndexed<cfg::ComponentInfoBase>(family, am::ComponentInfoNames());
  AddIndexed<cfg::CalibratedComponentInfoBase>(family, am::CalibratedComponentInfoNames());
  AddIndexed<cfg::IdentifyZEPSoundModuleBase>(family, am::IdentifyZepSoundModuleNames());

  const std::vector<std::string>& registers = am::HwRegisterNames();
  for (std::size_t i = 0; i < registers.size(); ++i) {
    const auto index = static_cast<std::int32_t>(i);
    family.emplace(registers[i], [index](Args args, const ResponseCallback& cb) -> std::shared_ptr<Command> {
      return WithValues(std::make_unique<cfg::HwRegistersBase>(index, std::move(args), cb),
                        am::FactorySetter::SetValues);
    });
  }

  for (std::int32_t segment = 0; segment < 8; ++segment) {
    family.emplace("microphone_eq_segment" + std::to_string(segment),
                   [segment](Args args, const ResponseCallback& cb) {
                     return BuildMicrophoneEqSegment(std::move(args), cb, segment);
                   });
  }

  family.emplace("microphone_eq", [](Args args, const ResponseCallback& cb) -> std::shared_ptr<Command> {
    return WithValues(std::make_unique<cfg::MicrophoneEq>(std::move(args), cb), am::FactorySetter::SetValues);
  });

  family.emplace("fw_build_type", [](Args args, const ResponseCallback& cb) -> std::shared_ptr<Command> {
    return WithValues(std::make_unique<cfg::FwBuildType>(std::move(args), cb), am::FactorySetter::SetValue);
  });

  MergeCommandMap(registry, std::move(family));
}

}  // namespace bexlon::device::command
