#include "orvane/preprocessing/hullnorm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

// Without a gradient to track, one scene's ramp division runs in one pass over blocks of pixels: the
// same values, NaN and infinities included, and the same layout as the library's ops give it, here
// and for two scenes (which keep the ops).
TEST(ContinuumRemoval, OnePassGivesTheValuesOfTheLibrarysOps) {
  torch::manual_seed(3);
  at::Tensor x = torch::randn({2, 7, 5, 61}) * 3;                        // more pixels than one block
  x.index_put_({0, 3, 1, 2}, std::nanf(""));                              // NaN in the middle of a spectrum
  x.index_put_({0, 0, 4, 60}, std::numeric_limits<float>::infinity());   // infinity in the first band
  x.index_put_({0, at::indexing::Slice(), 2, 7}, 0.25f);                  // flat spectrum
  x.index_put_({0, at::indexing::Slice(), 0, 0}, -1e-8f);                 // nothing to divide by
  for (const at::Tensor& input : {x.narrow(0, 0, 1), x.narrow(0, 1, 1).narrow(1, 0, 1).contiguous(),
                                  x.narrow(0, 0, 1).narrow(3, 0, 3).contiguous(), x}) {
    SCOPED_TRACE(::testing::Message() << input.sizes());
    ContinuumRemoval cr;
    at::Tensor tracked = cr(input.clone().requires_grad_(true)).detach();
    at::Tensor fast = cr(input);
    EXPECT_EQ(fast.is_contiguous(), tracked.is_contiguous());
    const auto last = at::MemoryFormat::ChannelsLast;
    EXPECT_EQ(fast.is_contiguous(last), tracked.is_contiguous(last));
    EXPECT_TRUE(fast.isnan().equal(tracked.isnan()));
    EXPECT_TRUE(fast.nan_to_num(5.0, 6.0, 7.0).equal(tracked.nan_to_num(5.0, 6.0, 7.0)));
  }
}

TEST(ContinuumRemoval, RefusesInputsWithoutExactlyFourAxes) {
  ContinuumRemoval cr;
  EXPECT_THROW(cr(torch::rand({5, 3, 4})), ValueError);
  EXPECT_THROW(cr(torch::rand({1, 5, 3, 4, 2})), ValueError);
}

}  // namespace
}  // namespace orvane
