// The stop request an owner makes once: tokens that see it, sleeps and
// condition waits that end at it, callbacks that run at it, and sources that
// follow their parent's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Utilities/StopToken.h"

namespace bexlon::utilities {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopToken, DefaultTokenNeverStopsAndWaitsLikeItsConditionVariable) {
  const StopToken never;
  EXPECT_FALSE(never.StopPossible());
  EXPECT_FALSE(never.StopRequested());
  // True means the full time was slept; a sleep cut short by a stop gives false.
  EXPECT_TRUE(never.SleepFor(1ms));
  std::mutex mutex;
  std::condition_variable changed;
  std::unique_lock<std::mutex> lock(mutex);
  // Without a stop the result is the condition's value at the end: false after the time-out, true
  // at once if it already holds.
  EXPECT_FALSE(never.WaitFor(lock, changed, 5ms, [] { return false; }));
  EXPECT_TRUE(never.WaitFor(lock, changed, 5ms, [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
  int runs = 0;
  {
    StopCallback callback(never, [&runs] { ++runs; });
  }
  EXPECT_EQ(runs, 0);
}

TEST(StopToken, FirstRequestStopsEveryTokenAndRunsEachCallbackOnce) {
  StopSource source;
  const StopToken token = source.Token();
  EXPECT_TRUE(token.StopPossible());
  std::vector<int> ran;
  StopCallback first(token, [&ran] { ran.push_back(1); });
  // Held by pointer so that its registration can end before the request while its neighbours stay
  // registered.
  auto dropped = std::make_unique<StopCallback>(token, [&ran] { ran.push_back(2); });
  // Placed between two recording callbacks: if its exception left RequestStop, the fourth would
  // not run and the test would fail.
  StopCallback third(token, [] { throw std::runtime_error("a failing callback"); });
  StopCallback fourth(token, [&ran] { ran.push_back(4); });
  dropped.reset();  // deregistered before the request: never runs

  EXPECT_TRUE(source.RequestStop());
  // Only the first request returns true. The second must not run the callbacks again, which the
  // exact contents of `ran` confirm below.
  EXPECT_FALSE(source.RequestStop());
  EXPECT_TRUE(token.StopRequested());
  EXPECT_TRUE(source.StopRequested());
  EXPECT_EQ(ran, (std::vector<int>{1, 4}));  // in registration order, past the one that threw

  StopCallback late(token, [&ran] { ran.push_back(5); });  // runs at once
  EXPECT_EQ(ran, (std::vector<int>{1, 4, 5}));
  EXPECT_FALSE(token.SleepFor(10s));  // returns at once
}

TEST(StopToken, SleepAndConditionWaitEndWhenAnotherThreadRequestsTheStop) {
  struct Case {
    const char* name;
    bool sleep;
  };
  for (const Case& c : {Case{"sleep", true}, Case{"condition wait", false}}) {
    SCOPED_TRACE(c.name);
    StopSource source;
    const StopToken token = source.Token();
    std::mutex mutex;
    std::condition_variable changed;
    // Never set to true, so the condition wait can end only by the stop or after 20 s. Both give
    // false, and the elapsed time tells them apart: about 50 ms against 20 s.
    bool done = false;
    std::thread requester([&source] {
      std::this_thread::sleep_for(50ms);
      source.RequestStop();
    });
    const auto start = Clock::now();
    bool result = true;
    if (c.sleep) {
      result = token.SleepFor(20s);
    } else {
      std::unique_lock<std::mutex> lock(mutex);
      result = token.WaitFor(lock, changed, 20s, [&done] { return done; });
      // The caller owns the lock again on return, even when a stop ended the wait.
      EXPECT_TRUE(lock.owns_lock());
    }
    requester.join();
    EXPECT_FALSE(result);
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST(StopToken, ConditionWaitStillEndsWhenItsConditionHolds) {
  StopSource source;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    // The flag changes under the mutex the waiter holds while it checks its condition, so the
    // change cannot slip in between that check and the wait.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(source.Token().WaitFor(lock, changed, 20s, [&done] { return done; }));
  // Released before the join: had the wait timed out first, the notifier could still need this
  // mutex and the join would never return.
  lock.unlock();
  notifier.join();
  EXPECT_FALSE(source.StopRequested());
}

TEST(StopSource, FollowsItsParentButNotTheOtherWayRound) {
  StopSource parent;
  StopSource child(parent.Token());
  StopSource grandchild(child.Token());
  StopSource sibling(parent.Token());
  // A stop goes neither up to the parent nor across to the parent's other children.
  EXPECT_TRUE(sibling.RequestStop());
  EXPECT_FALSE(parent.StopRequested());
  EXPECT_FALSE(child.StopRequested());

  auto gone = std::make_unique<StopSource>(parent.Token());
  // The token outlives its source and can still be asked for its state after the source is
  // destroyed.
  const StopToken orphan = gone->Token();
  gone.reset();  // its link ends: the parent's stop no longer reaches it

  // One request reaches the child directly and the grandchild through the child. It returns true
  // because the sibling's stop did not count as the parent's own.
  EXPECT_TRUE(parent.RequestStop());
  EXPECT_TRUE(child.StopRequested());
  EXPECT_TRUE(grandchild.StopRequested());
  EXPECT_FALSE(orphan.StopRequested());

  StopSource late(parent.Token());  // made after the parent's stop
  EXPECT_TRUE(late.StopRequested());

  // Following another parent ends the first link.
  StopSource first;
  StopSource second;
  StopSource follower(first.Token());
  follower.Follow(second.Token());
  // The old parent is stopped first, while the follower is still running. After the second
  // parent's stop the follower would be stopped either way, and a leftover link would not show.
  first.RequestStop();
  EXPECT_FALSE(follower.StopRequested());
  second.RequestStop();
  EXPECT_TRUE(follower.StopRequested());
}

}  // namespace
}  // namespace bexlon::utilities
