// The data of the configuration commands N-Z: one row per registered name
// (the 95 plain names and the 32 names of the indexed families), in the row
// form of CommandTable.h, and the name tables of the indexed families.
//
// The rows of the indexed names carry what the name shares with its family;
// the indexed classes (IndexedCommandsNZ.h) add the index-dependent setters
// and decoders.
//
// Built once, on first use, read-only afterwards: any thread may read it.
#pragma once

#include <string>
#include <vector>

#include "device/configuration/CommandTable.h"

namespace bexlon::device::configuration::nz {

// Every row, in registry-filler order.
const std::vector<table::CommandRow>& CommandRowsNZ();
// The row of `name`, or null.
const table::CommandRow* FindCommandRowNZ(const std::string& name);

// "ZEP_AudioBar_0" .. "ZEP_AudioBar_3", "ZEP_MicPod_0", "ZEP_MicPod_1".
const std::vector<std::string>& PodNames();
// "poe_status_0" .. "_5", "poe_voltage_0" .. "_5", "poe_current_0" .. "_5".
const std::vector<std::string>& PoEStatusNames();
// "zone_definition_index0" .. "zone_definition_index7".
const std::vector<std::string>& ZoneDefinitionNames();

}  // namespace bexlon::device::configuration::nz
