/*
 * Puts load on the facades of one simulated camera: first by building and using many at once, then
 * by unplugging the camera while a thread is reading. Worker threads only count in atomics, and
 * the main thread checks the results.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "UvcTestSupport.h"

namespace bexlon::testing {
namespace {

// Facades of one camera are built and used on several threads at once; the
// channel's node table is shared between them.
TEST_F(UvcFacadeTest, FacadesOfOneCameraOnSeveralThreads) {
  camera_->SetBuffer(43, std::vector<std::uint8_t>(111, 0x33));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto facade = MakeFacade();
        if (facade->chunkSize_ != 3085u) ++failures;
        // Even threads query ranges and odd ones read a unit, so both paths run against the shared
        // node table at the same time.
        if (t % 2 == 0) {
          std::int64_t range[3] = {};
          if (!facade->QueryRange(3, range, true, 0)) ++failures;
        } else {
          std::uint8_t block[16] = {};
          if (facade->GetCurUnit(13, 25, block, sizeof block) != 0) ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Checked after the join, when no thread can still be changing the table.
  for (const auto& node : channel_->device_.nodes) EXPECT_NE(node.unit, 0);
}

TEST_F(UvcFacadeTest, UnplugDuringTransfersFailsThemCleanly) {
  camera_->SetBuffer(45, std::vector<std::uint8_t>(200, 0x21));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> target(213);
    while (!stop) {
      // The result is ignored because the unplug may hit any of these reads; the loop only has to
      // keep running.
      facade_->ReadBuffer(45, target.data(), target.size());
      ++reads;
    }
  });
  // Unplug once the reader is under way.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reads.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_GT(reads.load(), 0);
  bus().UnplugAll();
  std::vector<std::uint8_t> target(213);
  // A read begun after the unplug must report -1.
  EXPECT_EQ(facade_->ReadBuffer(45, target.data(), target.size()), -1);
  // The reader leaves its loop only on this flag, so it has to be set before the join.
  stop = true;
  reader.join();
}

}  // namespace
}  // namespace bexlon::testing
