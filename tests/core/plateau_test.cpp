#include "orvane/core/plateau.h"

#include <gtest/gtest.h>
#include <torch/optim/adamw.h>

#include <cmath>

namespace orvane {
namespace {

std::vector<int64_t> reduction_steps(PlateauOptions options, double (*value)(int), int steps) {
  std::vector<torch::Tensor> params{torch::zeros({1}, torch::requires_grad())};
  torch::optim::AdamW opt(params, torch::optim::AdamWOptions(1e-3));
  ReduceLROnPlateau sched(opt, options);
  std::vector<int64_t> out;
  for (int i = 1; i <= steps; ++i) {
    if (sched.step(value(i))) out.push_back(i);
  }
  return out;
}

TEST(Plateau, ConstantLossReducesEveryPatiencePlusOneSteps) {
  auto steps = reduction_steps(PlateauOptions().patience(10), [](int) { return 1.0; }, 40);
  EXPECT_EQ(steps, (std::vector<int64_t>{12, 23, 34}));
}

TEST(Plateau, NanCountsAsBadAndMinLrStopsReductions) {
  auto nan_steps = reduction_steps(PlateauOptions().patience(2), [](int) { return std::nan(""); }, 10);
  EXPECT_EQ(nan_steps, (std::vector<int64_t>{3, 6, 9}));
  // 1e-3 * 0.5^k floors at 2e-4: three reductions (5e-4, 2.5e-4, 2e-4), then no change.
  auto floored = reduction_steps(PlateauOptions().mode("max").patience(1).factor(0.5).min_lr(2e-4),
                                 [](int) { return 0.5; }, 20);
  EXPECT_EQ(floored, (std::vector<int64_t>{3, 5, 7}));
}

TEST(Plateau, RelativeThresholdDecidesImprovement) {
  // In mode max a rise smaller than 1e-4 of the best is no improvement.
  auto steps = reduction_steps(PlateauOptions().mode("max").patience(0),
                               [](int i) { return 1.0 + 1e-5 * i; }, 3);
  EXPECT_EQ(steps, (std::vector<int64_t>{2, 3}));
}

}  // namespace
}  // namespace orvane
