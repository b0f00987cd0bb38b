// The wait for one device answer on the device's clock: it ends with the
// answer, at its bound when none comes (and not before), or on a stop; an
// answer that comes later is dropped without harm.
#include "DeviceCoreSupport.h"
#include "device/AnswerSlot.h"

namespace bexlon::testing {
namespace {

using device::AnswerSlot;
using device::command::MakeResponse;

TEST(AnswerSlot, ANeverAnsweredWaitEndsAtItsBoundOnTheDevicesClock) {
  ManualClock clock;
  const auto slot = std::make_shared<AnswerSlot>();
  std::atomic<bool> ended{false};
  std::shared_ptr<device::command::Response> got = MakeResponse("Success");
  std::thread waiter([&] {
    got = slot->Wait(clock, 227s);
    ended.store(true);
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(226s);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ended.load()) << "ended before its bound";
  clock.Advance(1s);
  waiter.join();
  EXPECT_EQ(got, nullptr);
  // An answer after the wait gave up finds the slot, not the waiter.
  slot->Fulfil(MakeResponse("Success"));
}

TEST(AnswerSlot, AnAnswerEndsTheWaitAndOneAlreadyThereIsTakenWhateverTheBound) {
  ManualClock clock;
  const auto answered = std::make_shared<AnswerSlot>();
  answered->Fulfil(MakeResponse("Success"));
  answered->Fulfil(MakeResponse("ErrorTransport"));
  const auto first = answered->Wait(clock, 0s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->statusName, "Success") << "the first answer wins";

  const auto later = std::make_shared<AnswerSlot>();
  std::shared_ptr<device::command::Response> got;
  std::thread waiter([&] { got = later->Wait(clock, 60s); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  later->Fulfil(MakeResponse("Success"));
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->statusCode, 200);

  device::StopSource stop;
  const auto stopped = std::make_shared<AnswerSlot>();
  std::thread stopping([&] { got = stopped->Wait(clock, 60s, stop.Token()); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  stop.RequestStop();
  stopping.join();
  EXPECT_EQ(got, nullptr);
}

}  // namespace
}  // namespace bexlon::testing
