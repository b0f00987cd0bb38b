// The short-lived threads of an owner: the owner's end waits for them once,
// bounded, however many steps of it close them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "device/BackgroundThreads.h"

namespace bexlon::device {
namespace {

using namespace std::chrono_literals;

// A task that does not heed the stop outlives the first Close's bound; a
// later Close and the destructor wait no longer than that bound.
TEST(BackgroundThreads, ALaterCloseWaitsOnlyUntilTheFirstOnesBoundRanOut) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  auto threads = std::make_unique<BackgroundThreads>();
  ASSERT_TRUE(threads->Start([released](const StopToken&) { released.wait(); }));
  EXPECT_FALSE(threads->Close(20ms));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(threads->Close(BackgroundThreads::kCloseWait));
  threads.reset();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  release.set_value();
  EXPECT_LT(took.count(), (BackgroundThreads::kCloseWait / 2).count());
}

}  // namespace
}  // namespace bexlon::device
