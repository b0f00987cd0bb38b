#include "device/configuration/Sleeper.h"

#include <memory>
#include <thread>

namespace bexlon::device::configuration {

namespace {
std::shared_ptr<const Sleeper> g_sleeper;  // accessed with atomic_load/store only
}  // namespace

void Sleep(std::chrono::milliseconds duration) {
  const auto sleeper = std::atomic_load(&g_sleeper);
  if (sleeper) {
    (*sleeper)(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void SetSleeper(Sleeper sleeper) {
  std::shared_ptr<const Sleeper> next;
  if (sleeper) next = std::make_shared<const Sleeper>(std::move(sleeper));
  std::atomic_store(&g_sleeper, std::move(next));
}

}  // namespace bexlon::device::configuration
