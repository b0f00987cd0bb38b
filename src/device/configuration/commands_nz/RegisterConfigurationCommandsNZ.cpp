// The registry filler of the configuration commands N-Z: 127 names, each
// with a factory that builds its command from the argument vector and the
// response callback, validates it for the device (in the constructor) and
// hands it the requested values (argument 5) by the name's rule.
#include <string>
#include <vector>

#include "device/command/CommandRegistry.h"
#include "device/configuration/commands_am/TableCommand.h"
#include "device/configuration/commands_nz/CommandTableNZ.h"
#include "device/configuration/commands_nz/IndexedCommandsNZ.h"

namespace bexlon::device::command {

namespace {

namespace cfg = configuration;
namespace nz = configuration::nz;
namespace table = configuration::table;

// The factory rule of a family member's row.
table::FactorySetter RuleOf(const std::string& name) {
  const table::CommandRow* row = nz::FindCommandRowNZ(name);
  return row ? row->factory : table::FactorySetter::SetValues;
}

bool IsIndexed(const std::string& name) {
  for (const auto* names : {&nz::PodNames(), &nz::PoEStatusNames(), &nz::ZoneDefinitionNames()}) {
    for (const std::string& n : *names) {
      if (n == name) return true;
    }
  }
  return false;
}

}  // namespace

void RegisterConfigurationCommandsNZ(CommandRegistry& registry) {
  CommandRegistry family;
  for (const table::CommandRow& row : nz::CommandRowsNZ()) {
    if (!IsIndexed(row.name)) family.emplace(row.name, cfg::MakeTableFactory(row));
  }
  const auto& pods = nz::PodNames();
  for (std::size_t i = 0; i < pods.size(); ++i) {
    family.emplace(
        pods[i], cfg::MakeIndexedFactory<cfg::PodGetterBase>(RuleOf(pods[i]), static_cast<std::int32_t>(i)));
  }
  const auto& poe = nz::PoEStatusNames();
  for (std::size_t i = 0; i < poe.size(); ++i) {
    const auto kind = static_cast<std::int32_t>(i / 6);
    const auto port = static_cast<std::int32_t>(i % 6);
    family.emplace(poe[i], cfg::MakeIndexedFactory<cfg::PoEStatusBase>(RuleOf(poe[i]), port, kind));
  }
  const auto& zones = nz::ZoneDefinitionNames();
  for (std::size_t i = 0; i < zones.size(); ++i) {
    family.emplace(zones[i], cfg::MakeIndexedFactory<cfg::ZoneDefinitionBase>(RuleOf(zones[i]),
                                                                              static_cast<std::int32_t>(i)));
  }
  MergeCommandMap(registry, std::move(family));
}

}  // namespace bexlon::device::command
