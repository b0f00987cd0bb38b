// Reading a bubble-location file takes time in proportion to its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "TempDir.h"
#include "mockbench/BubbleLocations.h"

namespace {

using bexlon::mockbench::ReadBubbleLocationsFile;
using bexlon::mockbench::SerializeBubbleLocations;
using bexlon::test::TempDir;

// A file of `count` locations.
std::string WriteLocations(const TempDir& dir, std::size_t count) {
  std::string text = R"({"blIntervalMs":100,"bubbleLocations":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    text += R"({"x":)" + std::to_string(i % 1000) + R"(,"y":-7,"z":3,"bp_level_smooth":40,"bp_level_raw":)" +
            std::to_string(i % 70) + "}";
  }
  return dir.Write("bubbles-" + std::to_string(count) + ".json", text + "]}");
}

// The processor time of one reading of the file into its block, in seconds
// (processor time, so that a busy machine's waits do not count).
double Reading(const std::string& path, std::size_t count) {
  const std::clock_t started = std::clock();
  const auto block = SerializeBubbleLocations(ReadBubbleLocationsFile(path));
  const double took = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
  EXPECT_EQ(block ? block->size() : 0u, 6 + 22 * count);
  return took;
}

TEST(BubbleLocationsSlow, EightTimesTheLocationsTakeAboutEightTimesAsLong) {
  // Linear reading gives a ratio near 8 (up to 10 with the caches of a busy
  // machine); a reading that goes over the list again for every location
  // gives about 64 (it did: 100,000 locations took 2 s, 200,000 took 10 s).
  // The shortest of three readings of the small file against up to three of
  // the large one; a large reading well over the bound ends the test.
  TempDir dir;
  const std::size_t n = 3000;
  const std::string small = WriteLocations(dir, n);
  const std::string large = WriteLocations(dir, 8 * n);
  double once = 1e9;
  for (int run = 0; run < 3; ++run) once = std::min(once, Reading(small, n));
  const double bound = 24 * once;
  double eightTimes = Reading(large, 8 * n);
  for (int run = 1; run < 3 && eightTimes >= bound && eightTimes < 1.5 * bound; ++run)
    eightTimes = std::min(eightTimes, Reading(large, 8 * n));
  EXPECT_LT(eightTimes, bound) << once << " s for " << n << ", " << eightTimes << " s for " << 8 * n;
}

}  // namespace
