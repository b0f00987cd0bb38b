// A product filter's work grows in proportion to the pairs added and
// removed one at a time, its compactions included.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "network/physical/ProductFilter.h"

namespace bexlon::network::physical {
namespace {

// The calling thread's processor time, in seconds.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Adds `count` distinct pairs one call at a time, removes them one at a
// time (every other one first, then the rest, the last added first), and
// returns the time taken.
double AddAndRemove(std::uint32_t count) {
  ProductFilterList filter;
  std::vector<ProductFilter> pairs;
  for (std::uint32_t i = 0; i < count; ++i) pairs.push_back({0x1000 + i / 0x10000, i % 0x10000});
  const double started = ThreadSeconds();
  for (const ProductFilter& pair : pairs) filter.Add({pair});
  for (std::size_t i = 0; i < pairs.size(); i += 2) filter.Remove({pairs[i]});
  for (std::size_t i = pairs.size() - pairs.size() % 2; i > 0; i -= 2) filter.Remove({pairs[i - 1]});
  const double took = ThreadSeconds() - started;
  EXPECT_EQ(filter.Size(), 0u);
  return took;
}

TEST(ProductFilterListSlow, FourTimesThePairsTakeAboutFourTimesAsLong) {
  // About four times the work (up to six with the caches of a busy
  // machine); ten to sixteen when compactions come after a fixed number of
  // removals (every few hundred) instead of once the removed pairs
  // outnumber the others. The shortest of three rounds of n pairs against
  // up to three of 4n; a round of 4n well over the bound ends it.
  const std::uint32_t n = 100000;
  double once = 1e9;
  for (int round = 0; round < 3; ++round) once = std::min(once, AddAndRemove(n));
  const double bound = 8 * once;
  double fourTimes = AddAndRemove(4 * n);
  for (int round = 1; round < 3 && fourTimes >= bound && fourTimes < 1.5 * bound; ++round)
    fourTimes = std::min(fourTimes, AddAndRemove(4 * n));
  EXPECT_LT(fourTimes, bound) << once << " s for " << n << " pairs, " << fourTimes << " s for " << 4 * n;
}

}  // namespace
}  // namespace bexlon::network::physical
