// The stop request under threads: a deregistration that meets its callback
// running, a callback that ends its own registration, many waits that one
// request ends, and waits for a stoppable mutex that a stop ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Utilities/StopToken.h"
#include "Utilities/StoppableMutex.h"

namespace bexlon::utilities {
namespace {

using namespace std::chrono_literals;

TEST(StopCallbackConcurrency, DeregistrationWaitsForTheCallbackRunningOnAnotherThread) {
  StopSource source;
  std::atomic<bool> entered{false};
  auto touched = std::make_unique<int>(0);
  auto callback = std::make_unique<StopCallback>(source.Token(), [&entered, p = touched.get()] {
    entered.store(true);
    std::this_thread::sleep_for(100ms);
    *p = 1;  // must not have been released yet
  });
  std::thread requester([&source] { source.RequestStop(); });
  while (!entered.load()) std::this_thread::yield();
  callback.reset();  // returns only once the callback has returned
  EXPECT_EQ(*touched, 1);
  touched.reset();
  requester.join();
}

TEST(StopCallbackConcurrency, CallbackMayEndItsOwnRegistration) {
  StopSource source;
  std::unique_ptr<StopCallback> self;
  std::atomic<int> runs{0};
  self = std::make_unique<StopCallback>(source.Token(), [&self, &runs] {
    runs.fetch_add(1);
    self.reset();
  });
  source.RequestStop();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(self, nullptr);
}

// A callback may request a stop itself (its own source's again, its
// parent's, which runs the link back to it): nothing waits for itself.
TEST(StopCallbackConcurrency, ACallbackMayRequestItsOwnOrItsParentsStop) {
  struct Rig {
    StopSource parent;
    StopSource child{parent.Token()};
    std::atomic<int> runs{0};
    std::unique_ptr<StopCallback> callback;
    std::atomic<bool> done{false};
  };
  const auto rig = std::make_shared<Rig>();
  rig->callback = std::make_unique<StopCallback>(rig->child.Token(), [r = rig.get()] {
    r->runs.fetch_add(1);
    r->child.RequestStop();
    r->parent.RequestStop();
  });
  std::thread requester([rig] {
    rig->child.RequestStop();
    rig->done.store(true);
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!rig->done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  if (!rig->done.load()) {
    requester.detach();  // deadlocked: it holds only the shared rig
    FAIL() << "the request waits for itself";
  }
  requester.join();
  EXPECT_EQ(rig->runs.load(), 1);
  EXPECT_TRUE(rig->parent.StopRequested());
  rig->callback.reset();
}

TEST(StopCallbackConcurrency, OneRequestEndsEveryWaitOfEveryThreadAndEveryDescendant) {
  StopSource root;
  StopSource child(root.Token());
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, i] {
      const StopToken token = i % 2 == 0 ? root.Token() : child.Token();
      if (i % 4 < 2) {
        token.SleepFor(30s);
      } else {
        std::unique_lock<std::mutex> lock(mutex);
        token.WaitFor(lock, changed, 30s, [] { return false; });
      }
      ended.fetch_add(1);
    });
  }
  // Callbacks registered and dropped meanwhile do not disturb the request.
  std::thread churn([&root] {
    for (int i = 0; i < 200; ++i) StopCallback passing(root.Token(), [] {});
  });
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  root.RequestStop();
  for (auto& waiter : waiters) waiter.join();
  churn.join();
  EXPECT_EQ(ended.load(), 8);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// While the mutex is held: a waiter whose stop comes gives up at once (the
// stop wakes it), and the others still get the mutex, one at a time, as it
// is let go of. A stopped token still takes a free mutex and does not wait
// for a held one.
TEST(StoppableMutexConcurrency, AStopEndsItsWaiterOnlyAndUnlockWakesTheOthers) {
  StoppableMutex mutex;
  StopSource ending;
  StopSource staying;
  mutex.lock();
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  const auto take = [&](const StopToken& end) {
    if (!mutex.LockUnlessStopped(end)) return false;
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(5ms);
    inside.fetch_sub(1);
    mutex.unlock();
    return true;
  };
  auto ended = std::async(std::launch::async, take, ending.Token());
  auto stayed = std::async(std::launch::async, take, staying.Token());
  auto plain = std::async(std::launch::async, [&] {
    std::lock_guard<StoppableMutex> lock(mutex);
    if (inside.fetch_add(1) != 0) overlapped = true;
    inside.fetch_sub(1);
    return true;
  });
  while (mutex.WaitersForTesting() < 3) std::this_thread::yield();
  ending.RequestStop();
  const bool endedAtOnce = ended.wait_for(30s) == std::future_status::ready;
  const int waitingThen = mutex.WaitersForTesting();
  mutex.unlock();
  EXPECT_TRUE(endedAtOnce);
  EXPECT_FALSE(ended.get());
  EXPECT_EQ(waitingThen, 2);
  EXPECT_TRUE(stayed.get());
  EXPECT_TRUE(plain.get());
  EXPECT_FALSE(overlapped.load());

  EXPECT_TRUE(mutex.LockUnlessStopped(ending.Token()));
  EXPECT_FALSE(mutex.try_lock());
  auto held = std::async(std::launch::async, [&] { return mutex.LockUnlessStopped(ending.Token()); });
  const bool notWaited = held.wait_for(30s) == std::future_status::ready;
  mutex.unlock();
  EXPECT_TRUE(notWaited);
  if (held.get()) {
    ADD_FAILURE() << "a stopped token took a held mutex once it was free";
    mutex.unlock();
  }
}

// Many waiters whose stop never comes, beside plain lock() callers and a
// newcomer that takes the mutex whenever it is free: as the mutex passes
// from one to the next, a waiter that another one beat to it waits on; none
// gives up without its stop.
TEST(StoppableMutexConcurrency, WaitersWithoutAStopAllGetTheMutex) {
  StoppableMutex mutex;
  StopSource never;
  constexpr int kWaiters = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> gaveUp{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> running{true};
  const auto enter = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    inside.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        if (!mutex.LockUnlessStopped(never.Token())) {
          ++gaveUp;
          continue;
        }
        enter();
        mutex.unlock();
      }
    });
  }
  std::thread plain([&] {
    while (running.load()) {
      std::lock_guard<StoppableMutex> lock(mutex);
      enter();
    }
  });
  std::thread newcomer([&] {
    while (running.load()) {
      if (!mutex.try_lock()) continue;
      enter();
      mutex.unlock();
    }
  });
  for (auto& thread : threads) thread.join();
  running = false;
  plain.join();
  newcomer.join();
  EXPECT_EQ(gaveUp.load(), 0);
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace bexlon::utilities
