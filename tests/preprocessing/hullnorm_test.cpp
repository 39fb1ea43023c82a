#include "orvane/preprocessing/hullnorm.h"

#include <gtest/gtest.h>

#include "orvane/core/errors.h"
#include "orvane/core/params.h"

namespace orvane {
namespace {

// One pixel's spectrum as a 1 x C x 1 x 1 batch.
at::Tensor pixel(std::vector<float> spectrum) {
  const int64_t c = static_cast<int64_t>(spectrum.size());
  return torch::tensor(spectrum).reshape({1, c, 1, 1});
}

TEST(ContinuumRemoval, RampRunsFromMinimumToMaximumWhereverTheyLie) {
  struct Case {
    std::vector<float> spectrum, want;
  };
  for (const Case& c : {Case{{2, 4, 3}, {2.f / (2 + 1e-8f), 4.f / 3, 0.75f}},
                        Case{{5, 1}, {5.f / (1 + 1e-8f), 0.2f}},  // falling spectrum: ramp 1 -> 5
                        Case{{0.7f}, {0.7f / (0.7f + 1e-8f)}},   // one band: its own continuum
                        Case{{0}, {0}},
                        Case{{3, 3, 3, 3}, {1, 1, 1, 1}}}) {
    at::Tensor out = ContinuumRemoval()(pixel(c.spectrum)).reshape({-1});
    EXPECT_TRUE(torch::allclose(out, torch::tensor(c.want), 1e-6, 1e-7)) << out;
  }
}

TEST(ContinuumRemoval, ClampOnlyWithTheReducedPrecisionFlag) {
  at::Tensor signed_spectrum = pixel({-1, 0, 1});
  // Without the flag the ramp is (-1, 0, 1): 0 / 1e-8 in the middle, signs kept at the ends.
  at::Tensor plain = ContinuumRemoval()(signed_spectrum).reshape({-1});
  EXPECT_FLOAT_EQ(plain[0].item<float>(), 1.f);
  EXPECT_FLOAT_EQ(plain[1].item<float>(), 0.f);
  // With it, zeros and negatives become 1e-6 first, so every quotient is finite.
  at::Tensor clamped =
      ContinuumRemoval(ContinuumRemovalOptions().use_fp16(true))(pixel({-1, 0, 0})).reshape({-1});
  EXPECT_TRUE(torch::isfinite(clamped).all().item<bool>());
  EXPECT_NEAR(clamped[0].item<float>(), 1e-6 / (1e-6 + 1e-8), 1e-5);
  // A continuum of exactly -1e-8 leaves nothing to divide by without the flag: not finite.
  at::Tensor vanishing = ContinuumRemoval()(pixel({-1e-8f, -1e-8f})).reshape({-1});
  EXPECT_TRUE(torch::isinf(vanishing).all().item<bool>()) << vanishing;
}

TEST(ContinuumRemoval, PixelsAreIndependentShapeIsKeptAndInputUntouched) {
  at::Tensor x = torch::rand({2, 5, 3, 4}) + 0.1;
  at::Tensor before = x.clone();
  ContinuumRemoval cr;
  at::Tensor out = cr(x);
  EXPECT_EQ(out.sizes(), x.sizes());
  EXPECT_EQ(out.device(), x.device());
  EXPECT_TRUE(torch::equal(x, before));
  // Pixel (1, 2, 3) alone gives the same values as within the batch.
  at::Tensor alone = cr(x.index({at::indexing::Slice(1, 2), at::indexing::Slice(), at::indexing::Slice(2, 3),
                                 at::indexing::Slice(3, 4)}));
  EXPECT_TRUE(torch::equal(alone.reshape({-1}), out.index({1, at::indexing::Slice(), 2, 3})));
  EXPECT_EQ(state_dict(*cr).size(), 0u);
}

TEST(ContinuumRemoval, RefusesInputsWithoutExactlyFourAxes) {
  ContinuumRemoval cr;
  EXPECT_THROW(cr(torch::rand({5, 3, 4})), ValueError);
  EXPECT_THROW(cr(torch::rand({1, 5, 3, 4, 2})), ValueError);
}

}  // namespace
}  // namespace orvane
