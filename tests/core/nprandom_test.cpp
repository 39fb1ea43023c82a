#include "orvane/core/nprandom.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>

#include "test_util.h"

namespace orvane {
namespace {

TEST(NpRandom, ShufflesEqualNumpyLegacyGenerator) {
  std::ifstream in(testing::fixture("np_shuffle.txt"));
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  int checked = 0;
  NpRandom rows_gen;
  rows_gen.seed(42);
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string kind;
    uint32_t seed;
    int64_t n;
    s >> kind >> seed >> n;
    std::vector<int64_t> want;
    for (int64_t v; s >> v;) want.push_back(v);
    if (kind == "shuffle") {
      NpRandom gen;
      gen.seed(seed);
      std::vector<int64_t> got(n);
      std::iota(got.begin(), got.end(), 0);
      gen.shuffle(got);
      EXPECT_EQ(got, want) << "seed " << seed << " n " << n;
    } else {
      // Row shuffles follow one another from a single seeding.
      std::vector<int64_t> got;
      for (int64_t i = 0; i < n; ++i) got.insert(got.end(), {i, 10 * i});
      rows_gen.shuffle_rows(got.data(), n, 2);
      EXPECT_EQ(got, want) << "rows n " << n;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 28);
}

TEST(NpRandom, SeedFortyTwoShufflesTen) {
  NpRandom gen;
  gen.seed(42);
  std::vector<int> v(10);
  std::iota(v.begin(), v.end(), 0);
  gen.shuffle(v);
  EXPECT_EQ(v, (std::vector<int>{8, 1, 5, 0, 7, 2, 9, 4, 3, 6}));
}

}  // namespace
}  // namespace orvane
