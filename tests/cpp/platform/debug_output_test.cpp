/*
 * Checks that text goes to standard error by default and to a sink instead while one is set.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/DebugOutput.h"

namespace bexlon::platform {
namespace {

TEST(DebugOutput, GoesToStandardErrorUnlessASinkIsSet) {
  testing::internal::CaptureStderr();
  DebugOutput("line one\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "line one\n");

  std::string captured;
  SetDebugOutputSink([&](std::string_view text) { captured += text; });
  testing::internal::CaptureStderr();
  DebugOutput("to the sink\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The sink holds a reference to a local string, so it must go before the test ends.
  SetDebugOutputSink(nullptr);
  EXPECT_EQ(captured, "to the sink\n");
}

}  // namespace
}  // namespace bexlon::platform
