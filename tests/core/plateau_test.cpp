#include "orvane/core/plateau.h"

#include <gtest/gtest.h>
#include <torch/optim/adamw.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_util.h"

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

// Learning rates after every step, against traces recorded with PyTorch's scheduler for a rising
// score (mode max, patience 20, floor 1e-5) and a falling loss (mode min, patience 10).
TEST(Plateau, MatchesRecordedTraces) {
  std::ifstream in(testing::fixture("plateau_trace.txt"));
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  int traces = 0;
  std::getline(in, line);
  while (in && line.rfind("trace ", 0) == 0) {
    std::istringstream head(line.substr(6));
    std::string mode, factor, min_lr, lr0;
    int64_t patience = 0, steps = 0;
    head >> mode >> patience >> factor >> min_lr >> lr0 >> steps;
    std::vector<torch::Tensor> params{torch::zeros({1}, torch::requires_grad())};
    torch::optim::AdamW opt(params, torch::optim::AdamWOptions(std::strtod(lr0.c_str(), nullptr)));
    ReduceLROnPlateau sched(opt, PlateauOptions()
                                     .mode(mode)
                                     .patience(patience)
                                     .factor(std::strtod(factor.c_str(), nullptr))
                                     .min_lr(std::strtod(min_lr.c_str(), nullptr)));
    for (int64_t i = 1; i <= steps; ++i) {
      ASSERT_TRUE(std::getline(in, line));
      std::istringstream row(line.substr(5));
      std::string value, lr;
      row >> value >> lr;
      sched.step(std::strtod(value.c_str(), nullptr));
      ASSERT_EQ(opt.param_groups()[0].options().get_lr(), std::strtod(lr.c_str(), nullptr))
          << mode << " step " << i;
    }
    ++traces;
    if (!std::getline(in, line)) break;
  }
  EXPECT_EQ(traces, 2);
}

}  // namespace
}  // namespace orvane
