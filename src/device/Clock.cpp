/*
 * Waits in real time for pauses and futures and converts wall-clock times to a count of 100-ns
 * units. A stop request does not wake a wait on a future, so WaitFor sleeps in short slices and
 * looks at the stop between them, while Sleep leaves the waiting to the token.
 */
#include "device/Clock.h"

#include <algorithm>
#include <thread>

#include "platform/NoDestructor.h"

namespace bexlon::device {

void SystemClock::Sleep(std::chrono::milliseconds duration, const StopToken& stop) {
  stop.SleepFor(duration);
}

bool SystemClock::WaitFor(const std::shared_future<void>& future, std::chrono::milliseconds duration,
                          const StopToken& stop) {
  if (!future.valid()) return false;
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // A future that is ready counts, stop or not.
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    if (stop.StopRequested()) return false;
    const auto now = std::chrono::steady_clock::now();
    // The time left, clamped at zero once the deadline has passed, or one poll interval if that is
    // shorter: with 25 ms to go the slices are about 10, 10 and 5 ms.
    const auto slice = std::min<std::chrono::steady_clock::duration>(
        std::max<std::chrono::steady_clock::duration>(until - now,
                                                      std::chrono::steady_clock::duration::zero()),
        kStopPollInterval);
    if (future.wait_for(slice) == std::future_status::ready) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

std::shared_ptr<Clock> GetSystemClock() {
  static const platform::NoDestructor<std::shared_ptr<Clock>> clock(std::make_shared<SystemClock>());
  return *clock;
}

std::int64_t ToFileTimeUnits(std::chrono::system_clock::time_point time) {
  // 1601-01-01 lies 11644473600 s before the Unix epoch.
  constexpr std::int64_t kEpochOffset = 116444736000000000LL;
  // One second after the Unix epoch is 10000000 units, which gives 116444736010000000.
  const auto units = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
      time.time_since_epoch());
  return units.count() + kEpochOffset;
}

}  // namespace bexlon::device
