#include "orvane/losses.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane {
namespace {

using torch::indexing::Slice;

TEST(CEDiceLoss, HalfCrossEntropyPlusHalfSoftDiceOverTheLabelledClasses) {
  // Two classes, uniform scores: one labelled pixel of class 1 and one unlabelled pixel.
  at::Tensor logits = torch::zeros({1, 2, 1, 2}, torch::requires_grad());
  at::Tensor targets = torch::tensor({1, 0}, at::kLong).reshape({1, 1, 2});
  // ce = log 2; Dice of class 1 = (2 * 0.5 + 1) / (0.5 + 1 + 1) = 0.8.
  at::Tensor loss = CEDiceLoss()(logits, targets);
  EXPECT_NEAR(loss.item<double>(), 0.5 * std::log(2.0) + 0.5 * 0.2, 1e-6);
  loss.backward();
  // The unlabelled pixel receives no gradient.
  EXPECT_TRUE(torch::equal(logits.grad().index({Slice(), Slice(), Slice(), 1}), torch::zeros({1, 2, 1})));
  EXPECT_LT(logits.grad()[0][1][0][0].item<float>(), 0.f);
}

TEST(CEDiceLoss, UnlabelledPixelsDoNotChangeTheValueAndCertaintyApproachesZero) {
  torch::manual_seed(1);
  at::Tensor logits = torch::randn({2, 4, 5, 6});
  at::Tensor targets = torch::randint(0, 4, {2, 5, 6});
  CEDiceLoss loss;
  at::Tensor base = loss(logits, targets);
  // Other scores at every unlabelled pixel.
  at::Tensor changed = logits.permute({0, 2, 3, 1}).clone();
  changed.index_put_({targets == 0}, torch::tensor({9.0f, -3.0f, 4.0f, 1.0f}));
  changed = changed.permute({0, 3, 1, 2});
  EXPECT_NEAR(loss(changed, targets).item<double>(), base.item<double>(), 1e-6);

  at::Tensor certain = at::one_hot(targets, 4).permute({0, 3, 1, 2}).to(at::kFloat) * 40.0;
  EXPECT_LT(loss(certain, targets).item<double>(), 1e-6);
  EXPECT_GT(base.item<double>(), 0.1);
  // Built by name with the factory's ignore index.
  EXPECT_TRUE(torch::equal(build_criterion("dice")->forward(logits, targets), base));
}

}  // namespace
}  // namespace orvane
