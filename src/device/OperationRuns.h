// The longest legitimate run of the device operations that a caller waits
// for, from the time-outs and pauses of the steps each runs one after
// another. A caller's own bound on such a wait must be no shorter, or it
// gives up on work the device core is still legitimately doing.
//
// Plain functions of constants; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace bexlon::device {

// What a caller adds to an operation's longest run before it gives up on the
// answer: scheduling, a busy pool, a slow host.
inline constexpr std::chrono::milliseconds kAnswerMargin{60000};

// A property read: one exchange (configuration::kLongestExchange).
std::chrono::milliseconds PropertyReadRun();
// A property write of `name` on a device of `productType`: one exchange;
// two for "room_dimensions" and "second_bar_info" (the record's other half
// is read back first); for "reset_configuration" one and then the
// post-configuration clean-up, which runs before the write is answered.
std::chrono::milliseconds PropertyWriteRun(const std::string& name, std::int32_t productType);
// resetAudioSettings (`cleanUp` false) and postConfigResetSettingsCleanUp:
// one exchange and the pause after it for every default written; a KRN160's
// clean-up then the pause before its room-dimensions write and that write.
std::chrono::milliseconds AudioDefaultsRun(std::int32_t productType, bool cleanUp);

}  // namespace bexlon::device
