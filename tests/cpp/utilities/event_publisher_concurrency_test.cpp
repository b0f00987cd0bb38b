#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Utilities/event/Publisher.h"
#include "Utilities/event/Subscription.h"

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

}  // namespace
}  // namespace bexlon::utilities::event
