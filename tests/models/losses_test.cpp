/*
 * Checks the segmentation losses against values worked out by hand. Most tests build their input
 * with `two_class`, which turns a wanted cross entropy per pixel into logits, so each expected
 * loss is plain arithmetic on those numbers. The cases cover which pixels count in the mean,
 * gradients at the extremes, a batch with nothing to average, and the choice of a criterion by
 * name. Label 0 is ignored unless a test passes another index.
 */
#include "orvane/models/losses.h"

#include <gtest/gtest.h>

#include <cmath>

#include "orvane/core/errors.h"
#include "orvane/losses.h"

namespace orvane {
namespace {

// Two-class logits (0, d) per pixel, d chosen so that the cross entropy against class `target`
// is exactly `ce` (ce = log(1 + e^d) with the other class's score d above the target's).
struct Pixels {
  at::Tensor logits, targets;
};

// Gives maps of height 1 with one row per image. Every image must be as wide as the first, and
// each target must be 0 or 1 because `1 - target` picks the other channel.
Pixels two_class(const std::vector<std::vector<std::pair<double, int64_t>>>& images) {
  const int64_t B = static_cast<int64_t>(images.size()), W = static_cast<int64_t>(images[0].size());
  at::Tensor logits = torch::zeros({B, 2, 1, W}), targets = torch::zeros({B, 1, W}, at::kLong);
  for (int64_t b = 0; b < B; ++b) {
    for (int64_t w = 0; w < W; ++w) {
      auto [ce, target] = images[b][w];
      // Solves ce = log(1 + e^d) for d; ce = 1 gives log(1.718) = 0.541. For ce = 0 the formula
      // would be log(0), minus infinity, so -200 stands in: e^-200 vanishes next to 1 and the
      // cross entropy comes out as exactly 0.
      const double d = ce == 0 ? -200.0 : std::log(std::expm1(ce));
      logits.index_put_({b, 1 - target, 0, w}, d);
      targets.index_put_({b, 0, w}, target);
    }
  }
  // Has to come after the loop, as autograd refuses in-place writes to a leaf that requires
  // gradients.
  logits.requires_grad_(true);
  return {logits, targets};
}

constexpr int64_t kIgnored = 0;

TEST(SquaredCELoss, MeanOfSquaresOverTheValidPixelsOfTheWholeBatch) {
  // Valid pixels carry target 1; target 0 is ignored whatever its scores.
  Pixels p = two_class({{{1.0, 1}, {3.0, 1}, {5.0, kIgnored}}});
  // Squares are taken per pixel before averaging: (1 + 9) / 2 = 5, where the square of the mean
  // would be 4.
  EXPECT_NEAR(SquaredCELoss()(p.logits, p.targets).item<double>(), 5.0, 1e-5);
  // Pooled over the batch: (1 + 9 + 9 + 9) / 4, not the mean of the two images' means.
  Pixels pooled = two_class({{{1.0, 1}, {2.0, kIgnored}, {2.0, kIgnored}}, {{3.0, 1}, {3.0, 1}, {3.0, 1}}});
  // Averaging per image would give (1 + 9) / 2 = 5 instead of 28 / 4 = 7.
  EXPECT_NEAR(SquaredCELoss()(pooled.logits, pooled.targets).item<double>(), 7.0, 1e-4);
}

TEST(FocalLoss, GammaZeroIsTheMeanCrossEntropyAndCertainPixelsStillCount) {
  Pixels p = two_class({{{1.0, 1}, {0.0, 1}, {3.0, 1}, {4.0, kIgnored}}});
  // The pixel with zero loss stays in the denominator: (1 + 0 + 3) / 3. Leaving it out would give
  // 2.
  EXPECT_NEAR(FocalLoss(0.0)(p.logits, p.targets).item<double>(), 4.0 / 3.0, 1e-5);
  // The probability of the target class is e^-ce. With the default gamma of 2 the terms are 0.400,
  // 0 and 2.709, so the mean is about 1.036.
  const double pt = std::exp(-1.0), pt3 = std::exp(-3.0);
  const double want = (std::pow(1 - pt, 2) * 1 + 0 + std::pow(1 - pt3, 2) * 3) / 3;
  EXPECT_NEAR(FocalLoss()(p.logits, p.targets).item<double>(), want, 1e-5);
}

// For gamma below 1 the derivative of (1 - pt)^gamma is infinite at pt = 1, and multiplied by a
// cross entropy of 0 it would turn into NaN. The first pixel sits at that point.
TEST(FocalLoss, FractionalGammaKeepsGradientsFiniteOnCertainPixels) {
  for (double gamma : {0.25, 0.5, 2.0}) {
    Pixels p = two_class({{{0.0, 1}, {0.7, 1}, {0.0, kIgnored}}});
    at::Tensor loss = FocalLoss(gamma)(p.logits, p.targets);
    // The certain pixel adds nothing but still counts, hence the division by 2. Gamma 0.5 gives
    // 0.7095 * 0.7 / 2 = 0.248.
    EXPECT_NEAR(loss.item<double>(), std::pow(1 - std::exp(-0.7), gamma) * 0.7 / 2, 1e-6) << gamma;
    loss.backward();
    EXPECT_TRUE(torch::isfinite(p.logits.grad()).all().item<bool>()) << gamma << p.logits.grad();
    // Rules out a gradient that is finite only because it is zero everywhere.
    EXPECT_GT(p.logits.grad().abs().sum().item<double>(), 0) << gamma;
  }
}

// A plain mean over no pixels is 0 / 0, which is NaN. The zero must also stay connected to the
// logits, or `backward` would throw and a training step on such a batch would stop.
TEST(Losses, BatchWithoutValidPixelsGivesAnAttachedZero) {
  std::vector<std::shared_ptr<Criterion>> criteria = {std::make_shared<SquaredCELoss>(),
                                                      std::make_shared<FocalLoss>(),
                                                      std::make_shared<FocalLoss>(0.5),
                                                      std::make_shared<CEDiceLoss>()};
  for (const auto& criterion : criteria) {
    // Fresh logits for each criterion, so gradients don't accumulate from one to the next.
    Pixels p = two_class({{{1.0, kIgnored}, {2.0, kIgnored}}});
    at::Tensor loss = criterion->forward(p.logits, p.targets);
    EXPECT_EQ(loss.dim(), 0);
    EXPECT_EQ(loss.item<double>(), 0.0);
    loss.backward();
    EXPECT_TRUE(torch::equal(p.logits.grad(), torch::zeros_like(p.logits)));
  }
}

TEST(Losses, AnotherIgnoreIndexMakesLabelZeroAnOrdinaryClass) {
  Pixels p = two_class({{{1.0, 0}, {3.0, 1}}});
  p.targets.index_put_({0, 0, 1}, 1);
  // With 255 ignored both pixels count: (1 + 9) / 2 = 5, and (1 + 3) / 2 = 2 for the focal loss.
  // With 0 ignored only the second is left, giving 9.
  EXPECT_NEAR(SquaredCELoss(255)(p.logits, p.targets).item<double>(), 5.0, 1e-5);
  EXPECT_NEAR(FocalLoss(0.0, 255)(p.logits, p.targets).item<double>(), 2.0, 1e-5);
  EXPECT_NEAR(SquaredCELoss(0)(p.logits, p.targets).item<double>(), 9.0, 1e-4);
}

TEST(BuildCriterion, ChoosesTheKindByItsExactName) {
  EXPECT_NE(std::dynamic_pointer_cast<CrossEntropyLoss>(build_criterion("ce")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SquaredCELoss>(build_criterion("squared_ce")), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<CEDiceLoss>(build_criterion("dice")), nullptr);
  auto focal = std::dynamic_pointer_cast<FocalLoss>(build_criterion("focal"));
  // The cast yields null for another type, so the test must stop before the fields are read.
  ASSERT_NE(focal, nullptr);
  EXPECT_EQ(focal->gamma, 2.0);
  EXPECT_EQ(focal->ignore_index, 0);
  EXPECT_EQ(std::dynamic_pointer_cast<FocalLoss>(build_criterion("focal", 0.5, 3))->gamma, 0.5);
  EXPECT_EQ(std::dynamic_pointer_cast<CrossEntropyLoss>(build_criterion("ce"))->ignore_index, 0);
  // Compares pointers: each call returns an object of its own.
  EXPECT_NE(build_criterion("ce"), build_criterion("ce"));

  // The "ce" criterion is the library's mean over the valid pixels.
  Pixels p = two_class({{{1.0, 1}, {3.0, 1}, {9.0, kIgnored}}});
  EXPECT_NEAR(build_criterion("ce")->forward(p.logits, p.targets).item<double>(), 2.0, 1e-5);
}

TEST(BuildCriterion, UnknownNamesAreRefusedWithTheNameAsGiven) {
  for (const std::string name : {"mse", "CE", " ce", "ce ", "Focal", ""}) {
    try {
      build_criterion(name);
      // Reached only if no exception was thrown. The loop then goes on to the remaining names.
      ADD_FAILURE() << name;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unknown loss type: '" + name + "'. Choose from: ['ce', 'dice', 'focal', 'squared_ce']");
    }
  }
}

}  // namespace
}  // namespace orvane
