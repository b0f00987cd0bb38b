#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../support/DiagnosticCapture.h"
#include "../../support/ProcessStatus.h"
#include "Utilities/TaskQueue.h"
#include "Utilities/logging/Diagnostics.h"

namespace bexlon::utilities {
namespace {

using testing::DiagnosticCapture;
using testing::ThreadCount;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Pushes a job that fulfils a promise and waits (bounded) for it.
bool Drain(TaskQueue& queue) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  queue.Push([done] { done->set_value(); });
  return future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// busy is cleared just after a job returns, so a drained queue turns idle a
// moment later.
bool WaitUntilIdle(TaskQueue& queue) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (queue.IsBusy() && Clock::now() < deadline) std::this_thread::yield();
  return !queue.IsBusy();
}

TEST(TaskQueue, ConstructorPausesAtLeast50ms) {
  const auto start = Clock::now();
  TaskQueue queue;
  EXPECT_GE(Clock::now() - start, milliseconds(50));
}

TEST(TaskQueue, RunsJobsInPushOrderAcrossThreads) {
  TaskQueue queue;
  std::mutex mutex;
  std::vector<int> ran;
  std::vector<int> pushed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int id = t * 1000 + i;
        // Record the push order under the same lock the job uses.
        std::lock_guard<std::mutex> lock(mutex);
        pushed.push_back(id);
        queue.Push([&, id] {
          std::lock_guard<std::mutex> inner(mutex);
          ran.push_back(id);
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(Drain(queue));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(ran, pushed);
}

TEST(TaskQueue, JobPushedByAJobRunsAfterIt) {
  TaskQueue queue;
  std::vector<int> order;
  // Hold the worker until both jobs are queued, so the order is fixed.
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  queue.Push([opened] { opened.wait_for(std::chrono::seconds(10)); });
  queue.Push([&] {
    queue.Push([&] { order.push_back(2); });
    order.push_back(1);
  });
  queue.Push([&] { order.push_back(3); });
  gate.set_value();
  ASSERT_TRUE(Drain(queue));
  ASSERT_TRUE(Drain(queue));  // the job pushed from inside may follow the first drain
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
}

TEST(TaskQueue, BusyAndPendingSnapshots) {
  TaskQueue queue;
  queue.Push(nullptr);  // an empty job is skipped
  ASSERT_TRUE(Drain(queue));
  EXPECT_TRUE(WaitUntilIdle(queue));

  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false};
  queue.Push([&, released] {
    started = true;
    released.wait_for(std::chrono::seconds(10));
  });
  queue.Push([] {});
  queue.Push([] {});
  while (!started) std::this_thread::yield();
  EXPECT_TRUE(queue.IsBusy());
  EXPECT_EQ(queue.PendingCount(), 2u);  // the running job is not counted
  release.set_value();
  ASSERT_TRUE(Drain(queue));
  EXPECT_EQ(queue.PendingCount(), 0u);
  EXPECT_TRUE(WaitUntilIdle(queue));
}

TEST(TaskQueue, ThrowingJobDoesNotEndTheWorker) {
  TaskQueue queue;
  ::testing::internal::CaptureStdout();
  queue.Push([] { throw std::runtime_error("job failed"); });
  queue.Push([] { throw 42; });
  const bool drained = Drain(queue);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(drained);
  EXPECT_NE(out.find("job failed\n"), std::string::npos) << out;
}

TEST(TaskQueue, StopIsBoundedWhileALongJobRunsAndWaitingJobsNeverRun) {
  std::atomic<bool> laterRan{false};
  std::atomic<bool> longDone{false};
  Clock::duration stopTook{};
  Clock::duration secondStopTook{};
  auto destroyStarted = Clock::now();
  {
    TaskQueue queue;
    std::atomic<bool> started{false};
    // The long job runs until the test has stopped the queue twice.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    queue.Push([&started, &longDone, released] {
      started = true;
      released.wait_for(std::chrono::seconds(30));
      longDone = true;
    });
    queue.Push([&] { laterRan = true; });
    while (!started) std::this_thread::yield();
    auto start = Clock::now();
    queue.Stop();
    stopTook = Clock::now() - start;
    queue.Push([&] { laterRan = true; });  // after Stop: never run
    start = Clock::now();
    queue.Stop();  // worker still inside the job: bounded again
    secondStopTook = Clock::now() - start;
    release.set_value();
    destroyStarted = Clock::now();
  }  // the destructor joins: the long job has ended
  EXPECT_TRUE(longDone.load());
  EXPECT_FALSE(laterRan.load());
  // Each Stop waits its 1 s bound and no longer: the job would go on for
  // 30 s (the ceilings leave room for a busy machine).
  EXPECT_GE(stopTook, milliseconds(950));
  EXPECT_LT(stopTook, milliseconds(5000));
  EXPECT_LT(secondStopTook, milliseconds(5000));
  (void)destroyStarted;
}

TEST(TaskQueue, SecondStopReturnsAtOnceAfterTheWorkerEnded) {
  TaskQueue queue;
  queue.Stop();
  const auto start = Clock::now();
  queue.Stop();
  EXPECT_LT(Clock::now() - start, milliseconds(500));  // not the 1 s bound
}

TEST(TaskQueue, DestroyingDropsWaitingJobsAndReleasesTheirCaptures) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  std::atomic<bool> ran{false};
  {
    TaskQueue queue;
    std::promise<void> release;
    auto released = release.get_future().share();
    queue.Push([released] { released.wait_for(std::chrono::seconds(10)); });
    queue.Push([&ran, token] { ran = true; });
    token.reset();
    queue.Stop();  // returns after at most 1 s; the first job still waits
    release.set_value();
  }
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(watch.expired());
}

TEST(TaskQueue, DestroyedFromItsOwnJobDoesNotDeadlock) {
  auto* queue = new TaskQueue();
  std::promise<void> done;
  auto future = done.get_future();
  queue->Push([queue, &done] {
    delete queue;
    done.set_value();
  });
  EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The detached worker ends on its own right after the job.
  std::this_thread::sleep_for(milliseconds(50));
}

// Waits (bounded) until the process has `count` threads.
bool WaitForThreadCount(int count) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (ThreadCount() != count && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  return ThreadCount() == count;
}

TEST(TaskQueue, AParkedQueueHasAThreadOnlyWhileItHasJobs) {
  // A thread started and joined first lets a sanitizer start its helper.
  std::thread([] {}).join();
  std::this_thread::sleep_for(milliseconds(50));
  const int before = ThreadCount();
  {
    TaskQueue queue;
    ASSERT_EQ(ThreadCount(), before + 1);
    queue.SetParked(true);
    ASSERT_TRUE(WaitForThreadCount(before));
    EXPECT_FALSE(queue.HasWorker());

    // Jobs pushed while parked run, in order, on a worker of their own that
    // ends once they are done.
    std::vector<int> ran;
    std::promise<void> release;
    auto released = release.get_future().share();
    queue.Push([&ran, released] {
      released.wait_for(std::chrono::seconds(10));
      ran.push_back(1);
    });
    queue.Push([&ran] { ran.push_back(2); });
    EXPECT_TRUE(queue.HasWorker());
    EXPECT_EQ(ThreadCount(), before + 1);
    release.set_value();
    ASSERT_TRUE(Drain(queue));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    ASSERT_TRUE(WaitForThreadCount(before));

    // Unparked, it keeps a worker again.
    queue.SetParked(false);
    EXPECT_TRUE(queue.HasWorker());
    ASSERT_TRUE(Drain(queue));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(ThreadCount(), before + 1);
    EXPECT_TRUE(queue.HasWorker());

    // A stopped queue starts no worker, parked or not.
    queue.SetParked(true);
    ASSERT_TRUE(WaitForThreadCount(before));
    queue.Stop();
    queue.Push([&ran] { ran.push_back(3); });
    queue.SetParked(false);
    EXPECT_FALSE(queue.HasWorker());
  }
  EXPECT_TRUE(WaitForThreadCount(before));
}

TEST(TaskQueue, AJobPushedAsTheParkedWorkerEndsIsNeverLeftWithoutOne) {
  // Each job is pushed as the one before it has just run, while the worker
  // that ran it is on its way out, and nothing else is pushed until it has
  // run: a job that found a worker about to end and started none would wait
  // for ever.
  TaskQueue queue;
  queue.SetParked(true);
  std::mutex mutex;
  std::condition_variable changed;
  int ran = 0;
  for (int job = 1; job <= 1000; ++job) {
    queue.Push([&, job] {
      std::lock_guard<std::mutex> lock(mutex);
      ran = job;
      changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return ran == job; })) << "job " << job;
  }
}

TEST(TaskQueue, JobsPushedWhileAParkedWorkerEndsAllRunOnceInOrder) {
  // Pushers race the worker that ends whenever it finds the queue empty and
  // an owner that parks and unparks the queue: no job is left without a
  // worker, none runs twice or beside another, and each pusher's jobs run
  // in its order.
  constexpr int kPushers = 4;
  constexpr int kJobs = 400;
  TaskQueue queue;
  queue.SetParked(true);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::vector<std::vector<int>> ran(kPushers);
  std::atomic<bool> pushing{true};
  std::thread owner([&] {
    for (bool parked = false; pushing.load(); parked = !parked) {
      queue.SetParked(parked);
      std::this_thread::yield();
    }
    queue.SetParked(true);
  });
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kJobs; ++i) {
        queue.Push([&, p, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          {
            std::lock_guard<std::mutex> lock(mutex);
            ran[static_cast<std::size_t>(p)].push_back(i);
          }
          inside.fetch_sub(1);
        });
        // Leave the worker time to find the queue empty now and then.
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (auto& t : pushers) t.join();
  pushing = false;
  owner.join();
  ASSERT_TRUE(Drain(queue));
  EXPECT_FALSE(overlapped.load());
  std::vector<int> expected(kJobs);
  for (int i = 0; i < kJobs; ++i) expected[static_cast<std::size_t>(i)] = i;
  std::lock_guard<std::mutex> lock(mutex);
  for (int p = 0; p < kPushers; ++p) EXPECT_EQ(ran[static_cast<std::size_t>(p)], expected) << "pusher " << p;
}

// Waits (bounded) until the queue's worker has ended.
bool WaitForNoWorker(const TaskQueue& queue) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (queue.HasWorker() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  return !queue.HasWorker();
}

// Makes every worker start fail while it lives.
struct NoWorkerStarts {
  NoWorkerStarts() { TaskQueue::FailWorkerStartsForTesting(true); }
  ~NoWorkerStarts() { TaskQueue::FailWorkerStartsForTesting(false); }
  NoWorkerStarts(const NoWorkerStarts&) = delete;
  NoWorkerStarts& operator=(const NoWorkerStarts&) = delete;
};

constexpr char kNoWorkerReport[] =
    "TaskQueue: no worker thread could be started: Resource temporarily unavailable\n";

TEST(TaskQueue, APushThatCannotStartAWorkerTakesItsJobBack) {
  TaskQueue queue;
  queue.SetParked(true);
  ASSERT_TRUE(WaitForNoWorker(queue));
  std::atomic<int> ran{0};
  DiagnosticCapture reports;
  {
    NoWorkerStarts noThreads;
    // The job is refused and released unrun before Push returns.
    const auto captured = std::make_shared<int>(0);
    EXPECT_FALSE(queue.Push([&ran, captured] { ++ran; }));
    EXPECT_EQ(captured.use_count(), 1);
    EXPECT_EQ(queue.PendingCount(), 0u);
    EXPECT_FALSE(queue.HasWorker());
    // Unparking cannot start one either; the next Push still says so.
    queue.SetParked(false);
    EXPECT_FALSE(queue.HasWorker());
    EXPECT_FALSE(queue.Push([&ran] { ++ran; }));
  }
  EXPECT_EQ(reports.Text(), std::string(kNoWorkerReport) + kNoWorkerReport + kNoWorkerReport);
  // Threads start again: the next Push starts a worker, which stays.
  EXPECT_TRUE(queue.Push([&ran] { ran += 10; }));
  ASSERT_TRUE(Drain(queue));
  EXPECT_EQ(ran.load(), 10);
  EXPECT_TRUE(queue.HasWorker());
}

TEST(TaskQueue, PushesRacingFailedStartsRunExactlyTheJobsTheyHandedOver) {
  // Pushers race a parked worker that ends whenever the queue is empty,
  // while worker starts fail now and then: a Push that says true has its
  // job run, one that says false never has it run, and no job is left
  // queued without a worker (a job handed over while another Push's start
  // was failing would be).
  constexpr int kPushers = 4;
  constexpr int kJobs = 300;
  DiagnosticCapture reports;
  TaskQueue queue;
  queue.SetParked(true);
  std::atomic<bool> pushing{true};
  std::thread failer([&] {
    for (bool fail = false; pushing.load(); fail = !fail) {
      TaskQueue::FailWorkerStartsForTesting(fail);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    TaskQueue::FailWorkerStartsForTesting(false);
  });
  // Per job: how often it ran, and whether its Push said true.
  std::vector<std::atomic<int>> ran(kPushers * kJobs);
  std::vector<char> accepted(kPushers * kJobs, 0);
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      for (int i = 0; i < kJobs; ++i) {
        const auto job = static_cast<std::size_t>(p * kJobs + i);
        accepted[job] = queue.Push([&ran, job] { ++ran[job]; }) ? 1 : 0;
        if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }
  for (auto& t : pushers) t.join();
  pushing = false;
  failer.join();
  ASSERT_TRUE(Drain(queue));
  EXPECT_EQ(queue.PendingCount(), 0u);
  for (std::size_t job = 0; job < ran.size(); ++job) {
    EXPECT_EQ(ran[job].load(), accepted[job]) << "pusher " << job / kJobs << " job " << job % kJobs;
  }
}

// Ends the process as soon as `queues` queues have been through `ending`,
// while their workers may still be finishing: a leak checker at exit then
// sees whatever a worker keeps for its own end. Queues are built in parallel
// so that many workers end together.
enum class Ending { DestroyedFromItsJob, StoppedFromItsJobThenDestroyed, DestroyedWhileAJobRuns };

[[noreturn]] void EndProcessRightAfter(Ending ending, int queues) {
  std::vector<TaskQueue*> built(static_cast<std::size_t>(queues));
  {
    std::vector<std::thread> builders;
    for (auto& slot : built) builders.emplace_back([&slot] { slot = new TaskQueue(); });
    for (auto& t : builders) t.join();
  }
  std::atomic<int> left{queues};
  std::promise<void> allDone;
  auto done = allDone.get_future();
  auto finished = [&] {
    if (--left == 0) allDone.set_value();
  };
  for (TaskQueue* queue : built) {
    switch (ending) {
      case Ending::DestroyedFromItsJob:
        queue->Push([queue, &finished] {
          delete queue;
          finished();
        });
        break;
      case Ending::StoppedFromItsJobThenDestroyed:
        queue->Push([queue, &finished] {
          queue->Stop();
          finished();
        });
        break;
      case Ending::DestroyedWhileAJobRuns:
        queue->Push([] { std::this_thread::sleep_for(milliseconds(20)); });
        delete queue;
        finished();
        break;
    }
  }
  const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (ended && ending == Ending::StoppedFromItsJobThenDestroyed) {
    for (TaskQueue* queue : built) delete queue;
  }
  std::exit(ended ? 0 : 1);
}

TEST(TaskQueue, WorkersEndingAsTheProcessExitsLeaveNothingAllocated) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    Ending ending;
    int queues;
    int runs;  // a worker's last moments are short: several processes
  } cases[] = {
      {Ending::DestroyedFromItsJob, 128, 4},
      {Ending::StoppedFromItsJobThenDestroyed, 16, 1},
      {Ending::DestroyedWhileAJobRuns, 16, 1},
  };
  for (const auto& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      EXPECT_EXIT(EndProcessRightAfter(c.ending, c.queues), ::testing::ExitedWithCode(0), "")
          << "case " << static_cast<int>(c.ending) << ", run " << run;
    }
  }
}

}  // namespace
}  // namespace bexlon::utilities
