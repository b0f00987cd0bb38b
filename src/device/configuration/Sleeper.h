// The pauses of the configuration exchange (the waits before each read, the
// settle time after some writes, the room-dimensions pause of the agent) go
// through one process-wide sleeper, so that tests can record them instead
// of waiting. The default sleeps the calling thread.
//
// Threading: Sleep and SetSleeper may be called from any thread; a sleeper
// that is replaced while in use finishes its call.
#pragma once

#include <chrono>
#include <functional>

namespace bexlon::device::configuration {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Pauses the calling thread through the current sleeper.
void Sleep(std::chrono::milliseconds duration);
// Installs `sleeper`; an empty function restores the default.
void SetSleeper(Sleeper sleeper);

}  // namespace bexlon::device::configuration
