// The default audio settings a device is put back to: by resetAudioSettings
// (ResetDefaults) and, after a configuration reset, by
// postConfigResetSettingsCleanUp (CleanUpDefaults). Plain tables; any thread.
//
// Every product gets the five common settings ("echo_reduction_level",
// "microphone_gain", "microphonic_pickup", "noise_reduction_level",
// "speaker_treble_level"); the KRN120, KRN150 and KRN160 families (by
// product type code: a "dual-krn" counts as a KRN150, a "krn190" as a
// KRN160) get their own further settings. Every other product (cameras, the
// ZEP hub, bar and pod, unrecognised devices) gets the five alone. Each
// listed setting is written and reports its own outcome, a refusal included.
//
// The two published lists agree on all of this but one setting:
// "presentation_mode_enabled_state", which one gives the KRN150's reset and
// the other the KRN160's. That setting alone is settled by the device's
// supported-command list (the table for its product, build and firmware): it
// is written where the list holds it. The KRN160's table refuses it on every
// firmware; the KRN150's has it from 2.0.0.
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

// The defaults for `productType`, ordered by name (bytewise ascending), which
// is the order in which they are written. `supported` settles the one setting
// the published lists disagree on; an empty `supported` (a device whose list
// was never loaded) keeps it, and its write then answers for itself.
std::vector<AudioSettingDefault> ResetDefaults(std::int32_t productType,
                                               const std::vector<command::CommandDescriptor>& supported);
std::vector<AudioSettingDefault> CleanUpDefaults(std::int32_t productType,
                                                 const std::vector<command::CommandDescriptor>& supported);

}  // namespace bexlon::device
