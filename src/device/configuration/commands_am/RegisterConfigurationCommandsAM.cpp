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

// Registers each name with its position in the list as the index. The command's constructor uses
// that index to look the name up in the same list, so both must come from one list. The setter is
// taken from the name's table row, or is SetValues when there is no row.
template <class Indexed>
void AddIndexed(CommandRegistry& family, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const am::CommandRow* row = am::FindCommandRowAM(names[i]);
    const am::FactorySetter setter = row ? row->factory : am::FactorySetter::SetValues;
    family.emplace(names[i], cfg::MakeIndexedFactory<Indexed>(setter, static_cast<std::int32_t>(i)));
  }
}

// The eight equalizer segments share one builder.
std::shared_ptr<Command> BuildMicrophoneEqSegment(Args args, const ResponseCallback& cb,
                                                  std::int32_t segment) {
  auto command = std::make_unique<cfg::MicrophoneEQSegment>(std::move(args), cb, segment);
  // Runs after construction, so a device the command does not support is refused before its values
  // are looked at.
  cfg::ApplyRequestedValues(*command, command->values_, am::FactorySetter::SetValues);
  return std::shared_ptr<Command>(std::move(command));
}

}  // namespace

void RegisterConfigurationCommandsAM(CommandRegistry& registry) {
  // Filled locally and handed over in one call at the end, so an exception on the way leaves the
  // caller's registry unchanged.
  CommandRegistry family;

  const std::vector<const std::vector<std::string>*> indexedTables{
      &am::BarAddressNames(), &am::ComponentInfoNames(), &am::CalibratedComponentInfoNames(),
      &am::IdentifyZepSoundModuleNames()};
  // Finds the table rows whose commands need an index. The plain table factory passes none, so the
  // loop below leaves them to AddIndexed.
  auto isIndexed = [&indexedTables](const std::string& name) {
    for (const auto* table : indexedTables) {
      for (const std::string& n : *table) {
        if (n == name) return true;
      }
    }
    return false;
  };
  for (const am::CommandRow& row : am::CommandRowsAM()) {
    if (!isIndexed(row.name)) family.emplace(row.name, cfg::MakeTableFactory(row));
  }

  AddIndexed<cfg::BarAddressBase>(family, am::BarAddressNames());
  AddIndexed<cfg::ComponentInfoBase>(family, am::ComponentInfoNames());
  AddIndexed<cfg::CalibratedComponentInfoBase>(family, am::CalibratedComponentInfoNames());
  AddIndexed<cfg::IdentifyZEPSoundModuleBase>(family, am::IdentifyZepSoundModuleNames());

  const std::vector<std::string>& registers = am::HwRegisterNames();
  // The position becomes the register bank's index, so the order of this list decides which bank a
  // name addresses. HwRegistersBase refuses an index above 4.
  for (std::size_t i = 0; i < registers.size(); ++i) {
    family.emplace(registers[i], cfg::MakeIndexedFactory<cfg::HwRegistersBase>(am::FactorySetter::SetValues,
                                                                               static_cast<std::int32_t>(i)));
  }

  // The lambda below captures the segment number by value, because the factory runs long after
  // this loop variable is gone.
  for (std::int32_t segment = 0; segment < 8; ++segment) {
    family.emplace("microphone_eq_segment" + std::to_string(segment),
                   [segment](Args args, const ResponseCallback& cb) {
                     return BuildMicrophoneEqSegment(std::move(args), cb, segment);
                   });
  }

  family.emplace("microphone_eq", cfg::MakeIndexedFactory<cfg::MicrophoneEq>(am::FactorySetter::SetValues));
  // This command is handed one value through SetValue, unlike the equalizer above, which takes a
  // list.
  family.emplace("fw_build_type", cfg::MakeIndexedFactory<cfg::FwBuildType>(am::FactorySetter::SetValue));

  MergeCommandMap(registry, std::move(family));
}

}  // namespace bexlon::device::command
