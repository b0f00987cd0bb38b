// The default audio settings a device is put back to: by resetAudioSettings
// (ResetDefaults) and, after a configuration reset, by
// postConfigResetSettingsCleanUp (CleanUpDefaults). Plain tables; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bexlon::device {

struct AudioSettingDefault {
  std::string name;
  // The values written: one, or three for "microphone_eq".
  std::vector<int> values;
};

// The defaults for `productType`, ordered by name (bytewise ascending), which
// is the order in which they are written.
std::vector<AudioSettingDefault> ResetDefaults(std::int32_t productType);
std::vector<AudioSettingDefault> CleanUpDefaults(std::int32_t productType);

}  // namespace bexlon::device
