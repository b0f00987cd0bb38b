// The end of a Node.js environment (EnvironmentEnd) keeps one deadline: its
// wait for the teardowns gets what the wait for the released device calls
// left of it, never a bound of its own, and a deadline given to an earlier
// Begin stays; a manager or device let go of after that wait (HandOver) is
// waited for by the same deadline, not for the bounds of its destructor.
//
// Each case blocks what the end waits for (a teardown that heeds no stop, a
// released call that returns late) until the test lets it go, and checks
// that the wait ended at the deadline: not before it, and not a whole bound
// after it (kSlack is far less than any bound given twice). The end's wait
// for the released calls ends as the last of them ends, long before the
// deadline: each call's end wakes it.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceCallsInFlight.h"
#include "EnvironmentEnd.h"
#include "device/BackgroundThreads.h"
#include "device/command/Response.h"

namespace bexlon::addon {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a busy machine may add to a wait that ends at the deadline.
constexpr auto kSlack = 1500ms;

std::chrono::milliseconds Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The calling thread's id, for /proc/self/task.
pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits (a minute at most) until thread `thread` of this process sleeps in
// a futex wait (such as a condition's), in three looks in a row: true once it does.
bool SleepsInAWait(pid_t thread) {
  const std::string file = "/proc/self/task/" + std::to_string(thread) + "/syscall";
  const auto end = Clock::now() + std::chrono::minutes(1);
  for (int inARow = 0; Clock::now() < end;) {
    std::ifstream in(file);
    long call = -1;
    inARow = in >> call && call == SYS_futex ? inARow + 1 : 0;
    if (inARow == 3) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A share of an object whose destruction runs `destroy`.
std::shared_ptr<void> Destroying(std::function<void()> destroy) {
  static int object = 0;
  return std::shared_ptr<void>(&object, [destroy = std::move(destroy)](void*) { destroy(); });
}

// An environment's end with its teardown threads and device calls, and what
// blocks them until the test is over (or Release).
class Ending {
 public:
  ~Ending() {
    Release();
    for (std::thread& thread : threads_) thread.join();
  }

  // A teardown that does not end until released, whatever its stop says.
  void BlockTeardown() {
    ASSERT_TRUE(teardowns_->Start([released = released_](const device::StopToken&) { released.wait(); }));
  }
  // A device call that cleanUp released (its requests ended), in flight
  // until `returnsAfter` has passed, or until released when none is given.
  void ReleasedCall(std::optional<Clock::duration> returnsAfter) {
    auto requests = std::make_shared<PendingRequests>();
    calls_->Begin(requests);
    requests->EndAll(device::command::MakeFailure("ErrorTransport", "released", ""));
    threads_.emplace_back([this, requests, returnsAfter] {
      if (returnsAfter) {
        released_.wait_for(*returnsAfter);
      } else {
        released_.wait();
      }
      calls_->End(requests);
    });
  }
  void Release() {
    if (std::exchange(releasedOnce_, true)) return;
    release_.set_value();
  }
  const std::shared_future<void>& Released() const { return released_; }

  device::BackgroundThreads& teardowns() { return *teardowns_; }
  DeviceCallsInFlight& calls() { return *calls_; }
  EnvironmentEnd& end() { return end_; }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool releasedOnce_ = false;
  std::shared_ptr<device::BackgroundThreads> teardowns_ = std::make_shared<device::BackgroundThreads>();
  std::shared_ptr<DeviceCallsInFlight> calls_ = std::make_shared<DeviceCallsInFlight>();
  EnvironmentEnd end_{teardowns_, calls_};
  std::vector<std::thread> threads_;
};

// FinishTeardowns with a teardown that never ends in time and a released
// call that returns late: the end's one deadline, `bound` from the
// beginning, bounds both waits together.
TEST(EnvironmentEnd, FinishTeardownsEndsAtTheDeadlineItBeganWithWhateverTheCallsLeft) {
  constexpr auto kBound = 4000ms;
  struct Case {
    std::string name;
    // When the released call returns; none: after the deadline.
    std::optional<Clock::duration> callReturnsAfter;
  };
  const Case cases[] = {
      {"the call returns after the deadline", std::nullopt},
      {"the call returns late, before the deadline", kBound * 3 / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ending ending;
    ending.BlockTeardown();
    ending.ReleasedCall(c.callReturnsAfter);
    const auto began = Clock::now();
    ending.end().FinishTeardowns(kBound);
    const auto returned = Clock::now();
    const auto deadline = ending.end().Deadline();
    ASSERT_TRUE(deadline.has_value());
    EXPECT_GE(*deadline, began + kBound);
    EXPECT_GE(returned, *deadline) << "returned before the deadline, the teardown still running";
    EXPECT_LT(returned, *deadline + kSlack)
        << "returned " << Ms(returned - *deadline).count() << " ms after the deadline";
  }
}

// FinishTeardowns waiting for released calls, asleep, with its deadline far
// off: the end of a released call that leaves another still in flight lets
// it sleep on, and the end of the last one wakes it, so that it returns
// then, long before its deadline (a call's end that woke no one would leave
// it asleep until the deadline). A call of a device still held (its
// requests not ended) is no call it waits for.
TEST(EnvironmentEnd, FinishTeardownsReturnsAsTheLastReleasedCallEnds) {
  static constexpr auto kBound = 20000ms;
  Ending ending;
  auto first = std::make_shared<PendingRequests>();
  auto last = std::make_shared<PendingRequests>();
  auto held = std::make_shared<PendingRequests>();
  for (const auto& requests : {first, last, held}) ending.calls().Begin(requests);
  for (const auto& requests : {first, last})
    requests->EndAll(device::command::MakeFailure("ErrorTransport", "released", ""));

  std::promise<pid_t> waiterId;
  std::future<pid_t> waiter = waiterId.get_future();
  auto returnedAt = std::async(std::launch::async, [&ending, &waiterId] {
    waiterId.set_value(ThreadId());
    ending.end().FinishTeardowns(kBound);
    return Clock::now();
  });
  const pid_t thread = waiter.get();
  ASSERT_TRUE(SleepsInAWait(thread)) << "FinishTeardowns never waited for the released calls";

  ending.calls().End(first);
  ASSERT_TRUE(SleepsInAWait(thread));
  EXPECT_EQ(returnedAt.wait_for(0s), std::future_status::timeout)
      << "returned while a released call was still in flight";

  ending.calls().End(last);
  const auto returned = returnedAt.get();
  const auto deadline = ending.end().Deadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_LT(returned, *deadline)
      << "returned " << Ms(returned - (*deadline - kBound)).count()
      << " ms after it began, at its deadline, not as the last released call ended";
  ending.calls().End(held);
}

// A deadline given to Begin earlier (the process's end, begun at the main
// thread's "exit") is the one FinishTeardowns keeps, however long the bound
// it is called with.
TEST(EnvironmentEnd, FinishTeardownsKeepsTheDeadlineOfAnEarlierBegin) {
  constexpr auto kBound = 10000ms;
  Ending ending;
  ending.BlockTeardown();
  ending.ReleasedCall(std::nullopt);
  const auto given = Clock::now() + 300ms;
  EXPECT_EQ(ending.end().Begin(kBound, given), given);
  ending.end().FinishTeardowns(kBound);
  const auto returned = Clock::now();
  EXPECT_EQ(ending.end().Deadline(), given);
  EXPECT_GE(returned, given);
  EXPECT_LT(returned, given + kSlack)
      << "returned " << Ms(returned - given).count() << " ms after the deadline";
  // A later call keeps it too, and has nothing left to wait for.
  ending.end().FinishTeardowns(kBound);
  EXPECT_LT(Clock::now(), given + kSlack);
}

// What is handed over after the end waited for the teardowns is destroyed on
// a thread of its own, which HandOver waits for by the end's deadline: to
// its end when it ends in time, and no longer than the deadline when its
// destructor waits longer (a save that takes another process's lock, a
// device's own teardown waits).
TEST(EnvironmentEnd, WhatIsHandedOverAfterTheEndsWaitIsWaitedForByItsDeadline) {
  Ending ending;
  const auto deadline = ending.end().Begin(10000ms, Clock::now() + 2000ms);
  ending.end().FinishTeardowns(10000ms);  // nothing to wait for: closes the teardowns
  const std::thread::id self = std::this_thread::get_id();

  // Before the deadline: waited for until destroyed, on another thread.
  const auto destroyedOn = std::make_shared<std::promise<std::thread::id>>();
  std::future<std::thread::id> destroyed = destroyedOn->get_future();
  EXPECT_FALSE(HandOver(ending.teardowns(),
                        Destroying([destroyedOn] { destroyedOn->set_value(std::this_thread::get_id()); })));
  ASSERT_EQ(destroyed.wait_for(0s), std::future_status::ready)
      << "HandOver returned before the destruction ended";
  EXPECT_NE(destroyed.get(), self);

  // One whose destructor blocks (until long after the deadline, should it
  // run on this thread): given up at the deadline.
  const std::shared_future<void> released = ending.Released();
  const auto blocking = [released, deadline] { released.wait_until(deadline + 4 * kSlack); };
  EXPECT_FALSE(HandOver(ending.teardowns(), Destroying(blocking)));
  const auto returned = Clock::now();
  EXPECT_GE(returned, deadline);
  EXPECT_LT(returned, deadline + kSlack)
      << "returned " << Ms(returned - deadline).count() << " ms after the deadline";

  // Past the deadline: not waited for at all.
  const auto handing = Clock::now();
  EXPECT_FALSE(HandOver(ending.teardowns(), Destroying(blocking)));
  EXPECT_LT(Clock::now(), handing + kSlack);
}

// Before the end, a teardown thread takes what is handed over.
TEST(EnvironmentEnd, BeforeTheEndATeardownThreadTakesWhatIsHandedOver) {
  Ending ending;
  const std::shared_future<void> released = ending.Released();
  const auto handing = Clock::now();
  const auto until = handing + 4 * kSlack;
  EXPECT_TRUE(HandOver(ending.teardowns(), Destroying([released, until] { released.wait_until(until); })));
  EXPECT_LT(Clock::now(), handing + kSlack);
  EXPECT_EQ(ending.teardowns().Running(), 1u);
}

}  // namespace
}  // namespace bexlon::addon
