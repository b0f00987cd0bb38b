// The pauses the mock bench makes on the calling (JavaScript) thread.
//
// Pause waits the given time. ScaledPause is for the long pauses around the
// server's life (30 s after a spawn, 1 s between connection attempts and
// before the initialisation exchange, 2 s after the clean-up kill): it waits
// the given time multiplied by the factor in the environment variable
// BEXLON_MOCKBENCH_PAUSE_SCALE (a number from 0 to 1, read at each pause; any
// other value, or none, means 1), so that tests need not wait the full time.
//
// Both go through one sleeper, which a C++ test may replace to record the
// pauses instead of waiting. Any thread.
#pragma once

#include <chrono>
#include <functional>

namespace bexlon::mockbench {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

void Pause(std::chrono::milliseconds duration);
void ScaledPause(std::chrono::milliseconds duration);

// The factor ScaledPause applies now.
double PauseScale();

// Replaces the sleeper; an empty function restores real sleeping. Returns
// the previous one.
Sleeper SetSleeperForTest(Sleeper sleeper);

}  // namespace bexlon::mockbench
