#include "orvane/core/loader.h"

#include <gtest/gtest.h>
#include <torch/utils.h>

#include <optional>
#include <vector>

namespace orvane {
namespace {

struct TwoSamples {
  at::Tensor data = at::arange(12, at::kFloat).reshape({2, 3, 2});
  at::Tensor mask = at::tensor({1, 0, 2, 1, 0, 0}, at::kLong).reshape({2, 3});
  std::optional<size_t> size() const { return 2; }  // as the tensor library's dataset base gives it
  std::pair<at::Tensor, at::Tensor> get(int64_t index) const {
    return {data[index], mask[index]};
  }
};

TEST(SampleLoader, PassesYieldFreshBatchesOfOneInOrder) {
  TwoSamples ds;
  SampleLoader loader(ds);
  for (int pass = 0; pass < 2; ++pass) {
    int64_t i = 0;
    for (auto [x, y] : loader) {
      EXPECT_EQ(x.sizes(), (at::IntArrayRef{1, 3, 2}));
      EXPECT_EQ(y.sizes(), (at::IntArrayRef{1, 3}));
      EXPECT_TRUE(at::equal(x[0], ds.data[i]));
      EXPECT_TRUE(at::equal(y[0], ds.mask[i]));
      x.zero_();  // a batch is a copy: the dataset stays as it was
      ++i;
    }
    EXPECT_EQ(i, 2);
  }
  EXPECT_EQ(ds.data.sum().item<float>(), 66.0f);
}

// The first pass takes one int64 from the global generator (what the Python data loader takes for
// its workers' base seed); later passes take nothing, so the stream after it is unchanged.
TEST(SampleLoader, FirstPassDrawsOneValueFromTheGenerator) {
  torch::manual_seed(42);
  const int64_t expected_seed = torch::empty({}, torch::kLong).random_().item<int64_t>();
  EXPECT_EQ(expected_seed, 6909045637428952499);  // PyTorch's DataLoader base seed after seed 42
  const at::Tensor expected_next = torch::rand({4});

  torch::manual_seed(42);
  TwoSamples ds;
  SampleLoader loader(ds);
  EXPECT_EQ(loader.base_seed(), 0);  // nothing drawn before the first pass
  for (auto batch : loader) (void)batch;
  for (auto batch : loader) (void)batch;
  EXPECT_EQ(loader.base_seed(), expected_seed);
  EXPECT_TRUE(at::equal(torch::rand({4}), expected_next));
}

}  // namespace
}  // namespace orvane
