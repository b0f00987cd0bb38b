/*
 * Single-threaded checks of how a Publisher delivers events and how subscriptions end: by
 * destroying a handle, by id, or from within a running handler. Handlers append to a log or bump a
 * counter owned by the test, and the test compares the whole record after publishing, so a
 * missing, extra or misplaced call fails it. The handles that Subscription::Create returns are
 * kept in locals because destroying one unsubscribes. They are declared after their subscribers,
 * so at scope exit they go first, while the subscribers still exist.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utilities/event/Publisher.h"
#include "Utilities/event/Subscription.h"

namespace bexlon::utilities::event {
namespace {

// Records every event it receives into a shared log as "name:payload".
class Recorder : public Subscriber<std::string> {
 public:
  Recorder(std::string name, std::vector<std::string>& log, void** lastSender = nullptr)
      : name_(std::move(name)), log_(log), lastSender_(lastSender) {}
  void OnEvent(void* sender, const EventArgs<std::string>& args) override {
    if (lastSender_ != nullptr) *lastSender_ = sender;
    log_.push_back(name_ + ":" + args.payload_);
  }

 private:
  std::string name_;
  // Shared by the recorders of one test, so that the order of calls between them shows; it must
  // outlive them.
  std::vector<std::string>& log_;
  // Null when the test does not ask for the sender; OnEvent then skips the write.
  void** lastSender_;
};

class Thrower : public Subscriber<std::string> {
 public:
  void OnEvent(void*, const EventArgs<std::string>&) override { throw std::runtime_error("handler failed"); }
};

TEST(Publisher, DeliversInSubscriptionOrderWithThePublisherAsSender) {
  Publisher<std::string> publisher;
  std::vector<std::string> log;
  void* sender = nullptr;
  Recorder a("A", log, &sender), b("B", log), c("C", log);
  auto sa = Subscription::Create(publisher, &a);
  auto sb = Subscription::Create(publisher, &b);
  auto sc = Subscription::Create(publisher, &c);
  publisher.Publish(std::string("device-added"));
  EXPECT_EQ(log, (std::vector<std::string>{"A:device-added", "B:device-added", "C:device-added"}));
  // This Publish overload takes only a payload, so the publisher passes its own address as the
  // sender.
  EXPECT_EQ(sender, &publisher);
}

TEST(Publisher, ThrowingHandlerIsReportedAndTheOthersStillRun) {
  Publisher<std::string> publisher;
  std::vector<std::string> log;
  Recorder a("A", log), c("C", log);
  Thrower b;
  auto sa = Subscription::Create(publisher, &a);
  auto sb = Subscription::Create(publisher, &b);
  auto sc = Subscription::Create(publisher, &c);
  publisher.Subscribe(nullptr);  // an empty handler is reported the same way
  testing::internal::CaptureStdout();
  const EventArgs<std::string> args("x");
  EXPECT_NO_THROW(publisher.Publish(&publisher, args));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, (std::vector<std::string>{"A:x", "C:x"}));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Whatever follows the third line, the empty handler's report, is left open.
  EXPECT_EQ(out.rfind("couldn't make callback\nhandler failed\ncouldn't make callback\n", 0), 0u) << out;
}

TEST(Publisher, NonStandardExceptionDoesNotEscape) {
  Publisher<int> publisher;
  int calls = 0;
  // An int does not derive from std::exception, so catching that type alone would let it escape
  // from Publish.
  publisher.Subscribe([](void*, const EventArgs<int>&) { throw 42; });
  publisher.Subscribe([&](void*, const EventArgs<int>&) { ++calls; });
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(publisher.Publish(7));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls, 1);
}

TEST(Publisher, NothingIsCalledWithoutSubscribers) {
  Publisher<std::string> publisher;
  EXPECT_EQ(publisher.NextId(), 0);
  publisher.Publish(std::string("nobody"));
  std::vector<std::string> log;
  Recorder a("A", log);
  Subscription::Create(publisher, &a);  // the handle dies at once
  publisher.Publish(std::string("gone"));
  EXPECT_TRUE(log.empty());
}

TEST(Publisher, DestroyingOneHandleStopsOnlyThatSubscriberAndIdsAreNotReused) {
  Publisher<std::string> publisher;
  std::vector<std::string> log;
  Recorder a("A", log), b("B", log), c("C", log);
  auto sa = Subscription::Create(publisher, &a);
  auto sb = Subscription::Create(publisher, &b);
  auto sc = Subscription::Create(publisher, &c);
  EXPECT_EQ(sb->Id(), 2);
  sb.reset();
  publisher.Publish(std::string("1"));
  EXPECT_EQ(log, (std::vector<std::string>{"A:1", "C:1"}));
  auto sb2 = Subscription::Create(publisher, &b);
  // Ids 1 to 3 were given out and 2 was freed, yet the new subscription gets 4, so an old id
  // cannot name a newer subscriber.
  EXPECT_EQ(sb2->Id(), 4);
  publisher.Unsubscribe(99);  // unknown ids are ignored
  log.clear();
  publisher.Publish(std::string("2"));
  // B subscribed again after C, so it now comes last.
  EXPECT_EQ(log, (std::vector<std::string>{"A:2", "C:2", "B:2"}));
}

TEST(Publisher, HandlerMayUnsubscribeItselfOrALaterOneDuringAPass) {
  Publisher<int> publisher;
  std::vector<int> calls;
  // Captured by reference and filled in after the first handler is made; a copy would stay 0 and
  // remove nothing.
  std::int32_t second = 0;
  std::int32_t first = 0;
  first = publisher.Subscribe([&](void*, const EventArgs<int>&) {
    calls.push_back(1);
    publisher.Unsubscribe(first);
    publisher.Unsubscribe(second);
  });
  second = publisher.Subscribe([&](void*, const EventArgs<int>&) { calls.push_back(2); });
  publisher.Subscribe([&](void*, const EventArgs<int>&) { calls.push_back(3); });
  publisher.Publish(0);
  publisher.Publish(0);
  // In the first pass handler 1 removes itself and 2 before 2 is reached, and 3 still runs; the
  // second pass finds only 3.
  EXPECT_EQ(calls, (std::vector<int>{1, 3, 3}));
}

TEST(Subscription, OutlivingItsPublisherIsHarmless) {
  std::vector<std::string> log;
  Recorder a("A", log);
  std::unique_ptr<Subscription> handle;
  {
    Publisher<std::string> publisher;
    handle = Subscription::Create(publisher, &a);
  }
  handle.reset();  // must not touch the destroyed publisher
  SUCCEED();
}

}  // namespace
}  // namespace bexlon::utilities::event
