#include "platform/Hardware.h"

#include <gtest/gtest.h>

namespace bexlon::platform {
namespace {

// The test programs choose the simulated bus before main; the choice holds.
TEST(Hardware, TestProgramsRunOnTheSimulatedBusAndTheChoiceHolds) {
  EXPECT_EQ(ChosenHardware(), Hardware::Simulated);
  EXPECT_TRUE(ChooseHardware(Hardware::Simulated));
  EXPECT_FALSE(ChooseHardware(Hardware::Real));
  EXPECT_EQ(ChosenHardware(), Hardware::Simulated);
}

}  // namespace
}  // namespace bexlon::platform
