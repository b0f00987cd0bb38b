// Property requests from several threads, while the command list is rebuilt,
// the pollers start and stop and the device loses its connection: every
// request ends in exactly one answer and nothing deadlocks.
#include "DevicePropsSupport.h"

namespace bexlon::testing {
namespace {

class PropsConcurrencyTest : public MockFileDeviceTest {};

TEST_F(PropsConcurrencyTest, RequestsRacingReloadsPollersAndAnUnplugEachAnswerOnce) {
  const auto device = Open(DefaultDocument("krn160"));
  constexpr int kThreads = 4;
  constexpr int kRequests = 30;
  std::atomic<int> answers{0};
  std::atomic<int> extra{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread index is captured by value because the loop changes it while workers start.
    workers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kRequests; ++i) {
        // Each request has its own counter, shared with its callback so that an answer arriving
        // after this iteration still finds it alive; a second answer goes to extra.
        auto count = std::make_shared<std::atomic<int>>(0);
        const auto callback = [&, count](std::shared_ptr<Response>) {
          if (count->fetch_add(1) == 0) {
            ++answers;
          } else {
            ++extra;
          }
        };
        // The thread index shifts the mix: at i = 0, threads 0 to 3 begin with get, integer set,
        // string set and get.
        switch ((t + i) % 3) {
          case 0:
            device->GetProperty("speaker_treble_level", callback);
            break;
          case 1:
            device->SetIntProperty("speaker_treble_level", i % 10, callback);
            break;
          default:
            device->SetStringProperty("noise_reduction_level", "Low", callback);
            break;
        }
        // Checked right after the call, so the answer must come before the request returns, even
        // once the connection is removed.
        EXPECT_EQ(count->load(), 1);
      }
    });
  }
  std::thread churn([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) {
      device->LoadSupportedCommands();
      device->StartFastStatusPoller();
      clock_->Advance(1000ms);
      EXPECT_TRUE(device->HasCommand("speaker_treble_level"));
      device->StopFastStatusPoller();
    }
    // Removal follows the fifth reload without waiting for the workers, so requests may fall on
    // either side of it.
    device->OnConnectionRemoved(connection_);
  });
  go.store(true);
  for (auto& worker : workers) worker.join();
  churn.join();
  // 4 threads times 30 requests gives 120 first answers, whatever their status.
  EXPECT_EQ(answers.load(), kThreads * kRequests);
  EXPECT_EQ(extra.load(), 0);
  EXPECT_FALSE(device->IsFastStatusPollerRunning());
}

}  // namespace
}  // namespace bexlon::testing
