/*
 * Pauses the calling thread through a shared, replaceable function or, when none is installed,
 * through the stop token's own timed sleep.
 */
#include "device/configuration/Sleeper.h"

#include <memory>
#include <thread>
#include <utility>

#include "platform/NoDestructor.h"

namespace bexlon::device::configuration {

namespace {
platform::NoDestructor<std::shared_ptr<const Sleeper>> g_sleeper;  // accessed with atomic_load/store only
thread_local utilities::StopToken t_stop;                          // the calling thread's scope
}  // namespace

void Sleep(std::chrono::milliseconds duration) { Sleep(duration, t_stop); }

void Sleep(std::chrono::milliseconds duration, const utilities::StopToken& stop) {
  if (stop.StopRequested()) return;
  // The local shared_ptr keeps the function alive through the call even if SetSleeper replaces it
  // meanwhile.
  const auto sleeper = std::atomic_load(g_sleeper.get());
  if (sleeper) {
    (*sleeper)(duration);
  } else {
    stop.SleepFor(duration);
  }
}

void SetSleeper(Sleeper sleeper) {
  std::shared_ptr<const Sleeper> next;
  // An empty function is stored as null, which makes Sleep fall back to the token.
  if (sleeper) next = std::make_shared<const Sleeper>(std::move(sleeper));
  std::atomic_store(g_sleeper.get(), std::move(next));
}

StopScope::StopScope(utilities::StopToken stop) : previous_(std::move(t_stop)) { t_stop = std::move(stop); }

// Nested scopes must end in reverse order to restore the right token.
StopScope::~StopScope() { t_stop = std::move(previous_); }

bool StopRequested() { return t_stop.StopRequested(); }

}  // namespace bexlon::device::configuration
