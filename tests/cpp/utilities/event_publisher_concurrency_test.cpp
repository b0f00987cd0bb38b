#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/DiagnosticCapture.h"
#include "Utilities/event/Publisher.h"
#include "Utilities/event/Subscription.h"
#include "Utilities/logging/Diagnostics.h"

namespace bexlon::utilities::event {
namespace {

class Counter : public Subscriber<int> {
 public:
  void OnEvent(void*, const EventArgs<int>& args) override {
    // A destroyed subscriber would show here under the sanitizers.
    sum_ += args.payload_;
    calls_.fetch_add(1);
  }
  std::atomic<int> calls_{0};
  long sum_ = 0;  // only touched inside OnEvent, whose calls are serialised
};

TEST(PublisherConcurrency, SubscribeUnsubscribeAndPublishFromManyThreads) {
  Publisher<int> publisher;
  Counter steady;
  auto steadyHandle = Subscription::Create(publisher, &steady);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  constexpr int kPublishers = 3;
  constexpr int kEvents = 2000;
  for (int t = 0; t < kPublishers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEvents; ++i) publisher.Publish(1);
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      // A subscriber that lives briefly on the heap: once its handle is gone,
      // no publishing thread may still be inside it.
      auto transient = std::make_unique<Counter>();
      auto handle = Subscription::Create(publisher, transient.get());
      std::this_thread::yield();
      handle.reset();
      transient.reset();
    }
  });
  for (int t = 0; t < kPublishers; ++t) threads[static_cast<std::size_t>(t)].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(steady.calls_.load(), kPublishers * kEvents);
  EXPECT_EQ(steady.sum_, kPublishers * kEvents);
}

TEST(PublisherConcurrency, UnsubscribeWaitsForARunningHandler) {
  Publisher<int> publisher;
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  const auto id = publisher.Subscribe([&](void*, const EventArgs<int>&) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread publishing([&] { publisher.Publish(1); });
  while (!inside) std::this_thread::yield();
  publisher.Unsubscribe(id);
  EXPECT_TRUE(finished.load());
  publishing.join();
}

using testing::DiagnosticCapture;

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kBound{150};

// The owner holds a lock that its handler, running on the publishing thread,
// waits for; unsubscribing under that lock ends after the bound instead of
// deadlocking, and the handler finishes once the owner lets go.
TEST(PublisherConcurrency, UnsubscribingUnderALockTheHandlerWantsIsBounded) {
  DiagnosticCapture diagnostics;
  Publisher<int> publisher;
  std::mutex ownerLock;
  std::promise<void> entered;
  std::atomic<bool> handled{false};
  const auto id = publisher.Subscribe([&](void*, const EventArgs<int>&) {
    entered.set_value();
    std::lock_guard<std::mutex> lock(ownerLock);
    handled = true;
  });

  std::unique_lock<std::mutex> owner(ownerLock);
  std::thread publishing([&] { publisher.Publish(1); });
  entered.get_future().wait();
  const auto start = Clock::now();
  EXPECT_FALSE(publisher.Unsubscribe(id, kBound));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, kBound);
  EXPECT_LT(waited, kBound + std::chrono::seconds(2));
  EXPECT_FALSE(handled.load());
  owner.unlock();
  publishing.join();
  EXPECT_TRUE(handled.load());
  EXPECT_NE(diagnostics.Text().find("still inside its handler"), std::string::npos) << diagnostics.Text();

  // Gone for good: the next event reaches nobody.
  handled = false;
  publisher.Publish(2);
  EXPECT_FALSE(handled.load());
}

// Two handlers on two threads, each unsubscribing the other while both run:
// neither waits for ever.
TEST(PublisherConcurrency, HandlersUnsubscribingEachOtherDoNotDeadlock) {
  DiagnosticCapture diagnostics;
  Publisher<int> first;
  Publisher<int> second;
  std::int32_t firstId = 0;
  std::int32_t secondId = 0;
  std::promise<void> firstInside;
  std::promise<void> secondInside;
  std::shared_future<void> bothInside[2] = {firstInside.get_future().share(),
                                            secondInside.get_future().share()};
  firstId = first.Subscribe([&](void*, const EventArgs<int>&) {
    firstInside.set_value();
    bothInside[1].wait();
    second.Unsubscribe(secondId, kBound);
  });
  secondId = second.Subscribe([&](void*, const EventArgs<int>&) {
    secondInside.set_value();
    bothInside[0].wait();
    first.Unsubscribe(firstId, kBound);
  });
  auto a = std::async(std::launch::async, [&] { first.Publish(1); });
  auto b = std::async(std::launch::async, [&] { second.Publish(1); });
  EXPECT_EQ(a.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(b.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A subscriber may drop its own handle from inside its handler.
TEST(PublisherConcurrency, HandleDestroyedInsideItsOwnHandlerReturnsAtOnce) {
  Publisher<int> publisher;
  struct SelfRemoving : Subscriber<int> {
    std::unique_ptr<Subscription> handle;
    int calls = 0;
    void OnEvent(void*, const EventArgs<int>&) override {
      ++calls;
      handle.reset();
    }
  } subscriber;
  subscriber.handle = Subscription::Create(publisher, &subscriber);
  auto done = std::async(std::launch::async, [&] { publisher.Publish(1); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  publisher.Publish(2);
  EXPECT_EQ(subscriber.calls, 1);
}

}  // namespace
}  // namespace bexlon::utilities::event
