/*
 * Checks the mock's random draws and the identity strings it makes. The range tests seed the
 * engine, draw many times and compare each value with its bounds, so a failure can be repeated
 * with the same seed. Seeding replaces state shared by the integer and real draws, so each test
 * that depends on a sequence seeds first. The identity test does not seed and checks only the
 * shape and variety of the strings.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "mock/MockRandom.h"

namespace bexlon::mock {
namespace {

TEST(MockRandomTest, DrawsStayInTheirClosedRange) {
  SeedMockRandomEngineForTesting(1234);
  struct Case {
    int32_t lo;
    int32_t hi;
  };
  const Case cases[] = {
      {5, 5}, {0, 1}, {-30, 70}, {-4500, 4500}, {INT32_MIN, INT32_MIN + 1}, {INT32_MAX - 2, INT32_MAX}};
  for (const auto& c : cases) {
    std::set<int32_t> seen;
    for (int i = 0; i < 400; ++i) {
      const int32_t v = RandomInt(c.lo, c.hi);
      ASSERT_GE(v, c.lo);
      ASSERT_LE(v, c.hi);
      seen.insert(v);
    }
    // Both ends of a small range are reachable.
    if (static_cast<int64_t>(c.hi) - c.lo < 3) {
      // For {INT32_MAX - 2, INT32_MAX} the count is 2 + 1 = 3 values. Subtracting in 64 bits keeps
      // the width correct for any pair of bounds.
      EXPECT_EQ(seen.size(), static_cast<size_t>(static_cast<int64_t>(c.hi) - c.lo + 1));
    }
  }
  for (int i = 0; i < 200; ++i) {
    const uint32_t v = RandomUInt(4000000000u, 4000000003u);
    ASSERT_GE(v, 4000000000u);
    ASSERT_LE(v, 4000000003u);
    const double r = RandomUnitReal();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

TEST(MockRandomTest, FullRangeIsOneRawDrawAndReversedRangeIsSwapped) {
  // (0, -1) and (INT32_MIN, INT32_MAX) cover all 2^32 values.
  SeedMockRandomEngineForTesting(99);
  std::set<int32_t> negatives;
  for (int i = 0; i < 200; ++i) {
    const int32_t v = RandomInt(0, -1);
    if (v < 0) negatives.insert(v);
    (void)RandomInt(INT32_MIN, INT32_MAX);
    (void)RandomUInt(0, 0xFFFFFFFFu);
    (void)RandomUInt(5, 4);
  }
  EXPECT_FALSE(negatives.empty());

  for (int i = 0; i < 200; ++i) {
    // Here the bounds are merely reversed, so the draws must lie in 0 to 100, and below in 10 to
    // 50.
    const int32_t v = RandomInt(100, 0);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 100);
    const uint32_t u = RandomUInt(50, 10);
    ASSERT_GE(u, 10u);
    ASSERT_LE(u, 50u);
  }
}

TEST(MockRandomTest, FixedSeedRepeatsTheSequence) {
  SeedMockRandomEngineForTesting(7);
  const int32_t a = RandomInt(0, 1000000);
  const uint32_t b = RandomUInt(0, 1000000);
  // Seeding again rewinds the engine, so the same calls must follow in the same order.
  SeedMockRandomEngineForTesting(7);
  EXPECT_EQ(RandomInt(0, 1000000), a);
  EXPECT_EQ(RandomUInt(0, 1000000), b);
}

TEST(MockIdentityTest, BoxAddressesAndSerialNumbersHaveTheirShape) {
  const std::regex box("AA[0-9A-F]{4}[0-9A-F]{6}");
  const std::regex serial("MK[0-9]{3}[A-Z][0-9]{2}[A-Z][0-9]{6}");
  std::set<std::string> boxes;
  for (int i = 0; i < 50; ++i) {
    const std::string b = MakeMockBoxAddress();
    EXPECT_TRUE(std::regex_match(b, box)) << b;
    boxes.insert(b);
    const std::string s = MakeMockSerialNumber();
    EXPECT_TRUE(std::regex_match(s, serial)) << s;
  }
  // Fifty equal addresses would still match the pattern; this rules out a constant.
  EXPECT_GT(boxes.size(), 1u);
}

}  // namespace
}  // namespace bexlon::mock
