// The pauses of the command exchanges (the waits before each read, the
// settle time after some writes, the room-dimensions pause of the agent, the
// file and block-transfer commands' polls) go through one process-wide
// sleeper, so that tests can record them instead of waiting. The default
// sleeps the calling thread.
//
// A pause also ends at once when the stop it observes is requested: the
// stop of the calling thread's StopScope (an agent runs each command inside
// one holding its own stop token, so that the command's pauses end and its
// read loops give up when the agent's owner stops it), or the token given
// explicitly. A pause whose stop is requested already does not call the
// sleeper at all.
//
// Threading: Sleep and SetSleeper may be called from any thread; a sleeper
// that is replaced while in use finishes its call. A StopScope belongs to
// the thread that makes it.
#pragma once

#include <chrono>
#include <functional>

#include "Utilities/StopToken.h"

namespace bexlon::device::configuration {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Pauses the calling thread through the current sleeper, or less when the
// stop of the thread's StopScope is requested.
void Sleep(std::chrono::milliseconds duration);
// The same, observing `stop` instead.
void Sleep(std::chrono::milliseconds duration, const utilities::StopToken& stop);
// Installs `sleeper`; an empty function restores the default.
void SetSleeper(Sleeper sleeper);

// While it lives, the pauses of this thread observe `stop` (scopes nest; the
// innermost counts).
class StopScope {
 public:
  explicit StopScope(utilities::StopToken stop);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  utilities::StopToken previous_;
};

// True when the stop of the calling thread's StopScope was requested: the
// command running on this thread is to end its exchange.
bool StopRequested();

}  // namespace bexlon::device::configuration
