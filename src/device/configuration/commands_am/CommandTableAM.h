// The data of the configuration commands A-M: one row per registered name,
// in the row form of CommandTable.h.
//
// A row is turned into a command by TableCommand (TableCommand.h); the
// commands with behaviour of their own (register banks, equalizer, build
// type) have classes of their own and no row here.
//
// The table is built once, on first use, and is read-only afterwards: any
// thread may read it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/configuration/CommandTable.h"

namespace bexlon::device::configuration::am {

using table::Base;
using table::ByteCase;
using table::CommandRow;
using table::Decoder;
using table::FactorySetter;
using table::IndexedName;
using table::kSameAsCategory;
using table::kUnset;
using table::TextSetter;
using table::ValueNames;
using table::ValueSetter;
using table::ValuesSetter;
using table::VersionRange;

// Every row, in table order.
const std::vector<CommandRow>& CommandRowsAM();
// The row of `name`, or null.
const CommandRow* FindCommandRowAM(const std::string& name);

// Name tables of the indexed families.
const std::vector<std::string>& BarAddressNames();
const std::vector<std::string>& ComponentInfoNames();
const std::vector<std::string>& CalibratedComponentInfoNames();
const std::vector<std::string>& IdentifyZepSoundModuleNames();
const std::vector<std::string>& HwRegisterNames();

}  // namespace bexlon::device::configuration::am
