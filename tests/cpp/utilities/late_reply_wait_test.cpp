// The state of the late-reply rule for one device (utilities::LateReplies):
// its wait, and the silence that a whole wait without a reply shows.
#include <gtest/gtest.h>

#include <chrono>

#include "Utilities/LateReplyWait.h"

namespace bexlon::utilities {
namespace {

using std::chrono::milliseconds;

// A device counts as silent only when nothing was heard from it since the
// wait began, also when a read on another thread (an exchange sharing the
// facade) hears it between the waiting exchange's last look and its mark.
TEST(LateReplies, OnlyAWaitWithNothingHeardSinceItBeganMarksTheDeviceSilent) {
  LateReplies late;
  EXPECT_EQ(late.Wait(), milliseconds(0)) << "off until a facade allows it";
  late.Allow(milliseconds(700));
  EXPECT_EQ(late.Wait(), milliseconds(700));

  const std::uint64_t before = late.HeardCount();
  late.Heard();  // the other thread's read, after the wait's last look
  EXPECT_EQ(late.HeardCount(), before + 1);
  EXPECT_FALSE(late.SilentThroughWait(before));
  EXPECT_EQ(late.Wait(), milliseconds(700)) << "a heard device is not silent";

  EXPECT_TRUE(late.SilentThroughWait(late.HeardCount()));
  EXPECT_EQ(late.Wait(), milliseconds(0)) << "silent through a whole wait: no further one";
  EXPECT_TRUE(late.SilentThroughWait(late.HeardCount())) << "marking it again changes nothing";
  EXPECT_EQ(late.Wait(), milliseconds(0));

  late.Heard();
  EXPECT_EQ(late.HeardCount(), before + 2);
  EXPECT_EQ(late.Wait(), milliseconds(700)) << "heard again: waited for again";

  // A new peer (a client's new connection) is not silent, whatever the one
  // before was.
  const std::uint64_t beganBefore = late.HeardCount();
  EXPECT_TRUE(late.SilentThroughWait(beganBefore));
  late.ForgetSilence();
  EXPECT_EQ(late.Wait(), milliseconds(700)) << "a new peer is waited for";
  EXPECT_EQ(late.HeardCount(), beganBefore) << "forgetting hears nothing";
  late.ForgetSilence();
  EXPECT_EQ(late.Wait(), milliseconds(700)) << "forgetting a peer that is not silent changes nothing";
}

}  // namespace
}  // namespace bexlon::utilities
