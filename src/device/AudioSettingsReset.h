// The default audio settings a device is put back to: by resetAudioSettings
// (ResetDefaults) and, after a configuration reset, by
// postConfigResetSettingsCleanUp (CleanUpDefaults). Plain tables; any thread.
//
// The candidates of a product are the settings either of two published
// lists gives it (they disagree on "presentation_mode_enabled_state", which
// one gives the KRN150 and the other the KRN160). What is written is decided
// by the product's command table: a candidate the device's supported-command
// list (the table for its product, build and firmware) does not hold is left
// out, so no entry reports a refusal the device was bound to give. The
// KRN160's table refuses "presentation_mode_enabled_state" on every firmware;
// the KRN150's has it from 2.0.0. Products whose table has none of the
// candidates (a camera) write nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/command/CommandDescriptor.h"

namespace bexlon::device {

struct AudioSettingDefault {
  std::string name;
  // The values written: one, or three for "microphone_eq".
  std::vector<int> values;
};

// The defaults for `productType` that `supported` holds, ordered by name
// (bytewise ascending), which is the order in which they are written. An
// empty `supported` (a device whose list was never loaded) keeps every
// candidate: each write then answers for itself.
std::vector<AudioSettingDefault> ResetDefaults(std::int32_t productType,
                                               const std::vector<command::CommandDescriptor>& supported);
std::vector<AudioSettingDefault> CleanUpDefaults(std::int32_t productType,
                                                 const std::vector<command::CommandDescriptor>& supported);

}  // namespace bexlon::device
