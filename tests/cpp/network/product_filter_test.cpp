// A monitor's product filter keeps the order of its pairs, removes the
// earliest equal pair, and answers Contains, also across its compactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "network/physical/ProductFilter.h"

namespace bexlon::network::physical {
namespace {

TEST(ProductFilterList, FollowsAPlainListThroughAddsRemovesAndCompactions) {
  // A plain list is the reference: the filter must hold what it holds, in
  // the same order, after every step. Few distinct pairs, so that equal
  // pairs abound and the removals cross the compaction threshold often.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::uint32_t> id(0, 7);
  std::uniform_int_distribution<int> batch(1, 40);
  ProductFilterList filter({{1, 1}, {2, 2}});
  std::vector<ProductFilter> model = {{1, 1}, {2, 2}};
  for (int step = 0; step < 400; ++step) {
    std::vector<ProductFilter> pairs(static_cast<std::size_t>(batch(random)));
    for (auto& pair : pairs) pair = ProductFilter{id(random), id(random) % 3};
    if (step % 3 == 0) {
      filter.Add(pairs);
      model.insert(model.end(), pairs.begin(), pairs.end());
    } else {
      filter.Remove(pairs);
      for (const auto& pair : pairs) {
        const auto first = std::find(model.begin(), model.end(), pair);
        if (first != model.end()) model.erase(first);
      }
    }
    ASSERT_EQ(filter.Size(), model.size()) << "step " << step;
    for (std::uint32_t v = 0; v < 8; ++v) {
      for (std::uint32_t p = 0; p < 3; ++p) {
        const ProductFilter pair{v, p};
        ASSERT_EQ(filter.Contains(pair), std::find(model.begin(), model.end(), pair) != model.end())
            << "step " << step;
      }
    }
    if (step % 7 == 0) {
      ASSERT_EQ(filter.Pairs(), model) << "step " << step;
    }
  }
  EXPECT_EQ(filter.Pairs(), model);
}

}  // namespace
}  // namespace bexlon::network::physical
