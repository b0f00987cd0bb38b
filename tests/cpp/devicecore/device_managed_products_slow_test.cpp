// Managing many UVC products stays linear: each pair added, then removed,
// one call at a time.
#include <sys/resource.h>

#include "DeviceCoreSupport.h"

namespace bexlon::testing {
namespace {

// The calling thread's processor time in user mode, in seconds: the filters
// are changed on it, while the refreshes that each change asks for run on
// the monitors' own threads; a busy machine's waits, and the system's work
// for the threads' hand-offs, do not count.
double ThreadSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
}

// Adds `count` managed products one call at a time, then removes them one
// at a time, the last added first (each the pair farthest from the filter's
// start); the calling thread's processor time for both.
double AddAndRemove(DeviceManager& manager, std::uint32_t count) {
  std::vector<device::ComponentInfo> products;
  for (std::uint32_t i = 0; i < count; ++i) products.push_back({0x1000 + i / 0x10000, i % 0x10000, L""});
  const double started = ThreadSeconds();
  for (const auto& product : products) manager.AddManagedUvcProduct(product);
  for (auto product = products.rbegin(); product != products.rend(); ++product) {
    manager.RemoveManagedUvcProduct(*product);
  }
  return ThreadSeconds() - started;
}

TEST_F(ManagerTest, ManagedProductsComeAndGoInLinearTime) {
  auto settings = Settings();
  settings.monitorFile = true;
  StartManager(std::move(settings));

  // Four times the pairs: about four times the work (up to six with the
  // caches of a busy machine) when each change costs the same, about
  // sixteen when each change scans a filter. (How often a filter compacts
  // itself is timed on the filter alone, where a milder excess shows.) The
  // shortest of three rounds of n pairs against up to three of 4n; a round
  // of 4n well over the bound ends it.
  const std::uint32_t n = 25000;
  double once = 1e9;
  for (int round = 0; round < 3; ++round) once = std::min(once, AddAndRemove(*manager_, n));
  const double bound = 8 * once;
  double fourTimes = AddAndRemove(*manager_, 4 * n);
  for (int round = 1; round < 3 && fourTimes >= bound && fourTimes < 1.5 * bound; ++round)
    fourTimes = std::min(fourTimes, AddAndRemove(*manager_, 4 * n));
  EXPECT_LT(fourTimes, bound) << once << " s for " << n << " pairs, " << fourTimes << " s for " << 4 * n;

  auto* usb = dynamic_cast<network::physical::BaseUsbConnectionMonitor*>(usbMonitor_);
  auto* file = dynamic_cast<network::physical::FileConnectionMonitor*>(fileMonitor_);
  ASSERT_NE(usb, nullptr);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(usb->Filters(), DeviceManager::DefaultProductFilter());
  EXPECT_EQ(file->Filters(), DeviceManager::DefaultProductFilter());
}

}  // namespace
}  // namespace bexlon::testing
