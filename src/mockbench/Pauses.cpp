/*
 * Makes the calling thread wait, with one replaceable sleeper behind both pause functions.
 * ScaledPause first applies the environment's factor and Pause does not; both then go to Sleep,
 * which calls the installed sleeper or, without one, really sleeps.
 */
#include "mockbench/Pauses.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/NoDestructor.h"

namespace bexlon::mockbench {
namespace {

constexpr char kScaleVariable[] = "BEXLON_MOCKBENCH_PAUSE_SCALE";

std::mutex& SleeperMutex() {
  static std::mutex mutex;
  return mutex;
}

Sleeper& Installed() {
  static platform::NoDestructor<Sleeper> sleeper;
  return *sleeper;
}

void Sleep(std::chrono::milliseconds duration) {
  Sleeper sleeper;
  {
    // Copied under the lock but called after its release, so a long wait does not hold up
    // SetSleeperForTest.
    std::lock_guard<std::mutex> lock(SleeperMutex());
    sleeper = Installed();
  }
  if (sleeper) {
    sleeper(duration);
  } else if (duration.count() > 0) {
    std::this_thread::sleep_for(duration);
  }
}

}  // namespace

double PauseScale() {
  const char* text = std::getenv(kScaleVariable);
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Trailing text such as "0.5x" is refused. NaN needs isfinite, because it passes both range
  // comparisons.
  if (end == text || *end != '\0' || !std::isfinite(value) || value < 0.0 || value > 1.0) return 1.0;
  return value;
}

void Pause(std::chrono::milliseconds duration) { Sleep(duration); }

void ScaledPause(std::chrono::milliseconds duration) {
  const double scaled = static_cast<double>(duration.count()) * PauseScale();
  // With a factor of 0.25, 1000 ms becomes 250 ms.
  Sleep(std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::llround(scaled))));
}

Sleeper SetSleeperForTest(Sleeper sleeper) {
  std::lock_guard<std::mutex> lock(SleeperMutex());
  return std::exchange(Installed(), std::move(sleeper));
}

}  // namespace bexlon::mockbench
