/*
 * Checks the per-pixel spectral encoder, which removes the continuum of each spectrum and feeds it
 * to three convolution branches, a gate and a projection. The first tests pin the state dict, the
 * parameter count and the accepted shapes. The later ones compare results: a whole scene against
 * its slices and a single pixel, the network's own forward against its modules called one by one,
 * and the reduced precision flag against a plain copy. The last test looks at the global mixed
 * precision switch, which it must leave off for the tests after it.
 */
#include "orvane/models/bandprint.h"

#include <ATen/autocast_mode.h>
#include <gtest/gtest.h>

#include "orvane/core/errors.h"
#include "orvane/core/params.h"

namespace orvane {
namespace {

using Sizes = std::vector<int64_t>;
using torch::indexing::Slice;

TEST(SpectralSSMEncoder, DefaultKeySetShapesAndParameterCount) {
  SpectralSSMEncoder enc;
  // Three branches of F filters each are joined, hence T = 3 * 16 = 48.
  const int64_t F = 16, T = 48;
  std::vector<std::pair<std::string, Sizes>> want;
  for (auto [name, k] : {std::pair{"narrow", 7}, {"mid", 15}, {"wide", 31}}) {
    const std::string p = std::string("ssm.") + name + "_branch.";
    // Each branch has a convolution at 0 and 3 with batch normalisation right behind it. The first
    // convolution reads the one-channel spectrum, the second the F filters. Index 2 holds nothing
    // that is saved.
    for (auto [i, in] : {std::pair{0, int64_t{1}}, {3, F}}) {
      const std::string c = p + std::to_string(i) + ".", b = p + std::to_string(i + 1) + ".";
      want.insert(want.end(), {{c + "weight", {F, in, k}}, {c + "bias", {F}}, {b + "weight", {F}},
                               {b + "bias", {F}}, {b + "running_mean", {F}}, {b + "running_var", {F}},
                               {b + "num_batches_tracked", {}}});
    }
  }
  // Linear weights are stored as {outputs, inputs}, so the gate narrows 48 to 24 and widens it
  // back.
  want.insert(want.end(), {{"ssm.se_gate.2.weight", {T / 2, T}}, {"ssm.se_gate.2.bias", {T / 2}},
                           {"ssm.se_gate.4.weight", {T, T / 2}}, {"ssm.se_gate.4.bias", {T}},
                           {"ssm.out_proj.0.weight", {64, T}}, {"ssm.out_proj.0.bias", {64}},
                           {"ssm.out_proj.1.weight", {64}}, {"ssm.out_proj.1.bias", {64}}});
  // A vector of pairs, not a map, so the comparison covers the order of the keys as well.
  std::vector<std::pair<std::string, Sizes>> got;
  for (const auto& item : state_dict(*enc)) {
    got.emplace_back(item.key(), item.value().sizes().vec());
    const bool counter = item.key().find("num_batches_tracked") != std::string::npos;
    EXPECT_EQ(item.value().scalar_type(), counter ? at::kLong : at::kFloat) << item.key();
  }
  EXPECT_EQ(got, want);
  // A branch with kernel k has 272k + 96 parameters, so k = 7, 15 and 31 give 14704 together. The
  // gate adds 1176 + 1200 and the projection 3136 + 128. Running statistics are buffers and do not
  // count.
  EXPECT_EQ(count_parameters(*enc), 20344);
  EXPECT_EQ(enc->d_model, 64);
}

TEST(SpectralSSMEncoder, GateHiddenWidthIsHalfTheFiltersRoundedDown) {
  // Three branches of 5 filters make 15, and 15 / 2 = 7; with one filter 3 / 2 = 1, so the gate
  // keeps a hidden unit.
  for (auto [d_state, hidden] : {std::pair{5, 7}, {1, 1}}) {
    ParamMap map = state_dict(*SpectralSSMEncoder(SpectralSSMEncoderOptions().d_model(8).d_state(d_state)));
    EXPECT_EQ(map["ssm.se_gate.2.weight"].sizes(), (Sizes{hidden, 3 * d_state}));
    EXPECT_EQ(map["ssm.out_proj.0.weight"].sizes(), (Sizes{8, 3 * d_state}));
  }
}

TEST(SpectralSSMEncoder, ShapesForShortSpectraAndSinglePixels) {
  SpectralSSMEncoder enc(SpectralSSMEncoderOptions().d_model(8).d_state(4));
  at::Tensor out = enc(torch::rand({2, 5, 3, 4}));  // 5 bands against the 31-wide kernel
  EXPECT_EQ(out.sizes(), (Sizes{2, 8, 3, 4}));
  EXPECT_EQ(out.scalar_type(), at::kFloat);
  // Six images of one pixel each: neither spatial axis needs more than one position.
  EXPECT_EQ(enc(torch::rand({6, 40, 1, 1})).sizes(), (Sizes{6, 8, 1, 1}));
  EXPECT_THROW(enc(torch::rand({5, 3, 4})), ValueError);
  EXPECT_THROW(enc(torch::rand({1, 5, 3, 4, 1})), ValueError);
}

TEST(SpectralSSMEncoder, EvaluationEncodesEveryPixelByItself) {
  SpectralSSMEncoder enc(SpectralSSMEncoderOptions().d_model(8).d_state(4));
  enc->train();
  enc(torch::rand({1, 30, 6, 6}));  // moves the running statistics away from their start
  // In evaluation batch normalisation uses the stored statistics; in training it would take them
  // from the batch, and a pixel's result would depend on its neighbours.
  enc->eval();
  at::Tensor x = torch::rand({2, 30, 7, 5});
  at::Tensor whole = enc(x);
  std::vector<at::Tensor> chunks;
  // Rows 0-2, 3-5 and 6: the last slice asks for 6 to 9 and is cut at the edge, so the chunks join
  // to seven rows again.
  for (int64_t r = 0; r < 7; r += 3) chunks.push_back(enc(x.index({Slice(), Slice(), Slice(r, r + 3)})));
  EXPECT_TRUE(torch::allclose(at::cat(chunks, 2), whole, 1e-5, 1e-6));
  // Pixel (1, 4, 2) is the fingerprint of its own continuum-removed spectrum.
  at::Tensor spectrum = x.index({Slice(1, 2), Slice(), Slice(4, 5), Slice(2, 3)});
  // The inner network takes one spectrum per row, so the 1 x 30 x 1 x 1 result becomes 1 x 30.
  at::Tensor alone = enc->ssm(enc->continuum(spectrum).reshape({1, 30}));
  EXPECT_TRUE(torch::allclose(alone.reshape({-1}), whole.index({1, Slice(), 4, 2}), 1e-5, 1e-6));
  // Any floating input is read as single precision first.
  EXPECT_TRUE(torch::equal(enc(x.to(at::kDouble)), whole));
  // Rounding to half changes the values, so the reference is the rounded input widened again, not
  // the earlier result.
  at::Tensor half = x.to(at::kHalf);
  EXPECT_TRUE(torch::equal(enc(half), enc(half.to(at::kFloat))));
}

// The branches' convolutions run by conv1d_same: a training step's output and every parameter's
// gradient are those of the library's own modules, up to rounding.
TEST(SpectralSSMEncoder, TrainingGradientsMatchTheLibrarysModules) {
  torch::manual_seed(5);
  SpectralSSM ours(SpectralSSMOptions().d_model(8).d_state(5));
  // Seeding again gives the second network the same initial weights as the first.
  torch::manual_seed(5);
  SpectralSSM ref(SpectralSSMOptions().d_model(8).d_state(5));
  at::Tensor x = torch::rand({19, 45});
  // Random weights on the outputs make each one contribute differently to the gradients, which a
  // plain sum would not.
  at::Tensor up = torch::randn({19, 8});
  at::Tensor out = ours(x);
  (out * up).sum().backward();
  // The reference bypasses the network's own forward and calls its modules directly; they need a
  // channel axis, 19 x 1 x 45.
  at::Tensor x_1d = x.unsqueeze(1);
  at::Tensor f = at::cat({ref->narrow_branch->forward(x_1d), ref->mid_branch->forward(x_1d),
                          ref->wide_branch->forward(x_1d)}, 1);
  // The gate yields one factor per pixel and filter, stretched over the bands before the mean
  // along them.
  at::Tensor want = ref->out_proj->forward((f * ref->se_gate->forward(f).unsqueeze(-1)).mean(2));
  (want * up).sum().backward();
  EXPECT_TRUE(torch::allclose(out, want, 1e-4, 1e-5));
  // The convolution biases in front of batch normalisation have a gradient of zero up to rounding,
  // so every gradient is measured against the largest of the network.
  auto a = ours->named_parameters(), b = ref->named_parameters();
  // Batch normalisation subtracts the mean, so a shift by the bias cancels. A relative check on
  // such a gradient would compare rounding noise with rounding noise.
  double largest = 0;
  for (const auto& item : b) largest = std::max(largest, item.value().grad().abs().max().item<double>());
  for (const auto& item : a) {
    EXPECT_LE((item.value().grad() - b[item.key()].grad()).abs().max().item<double>(), 1e-4 * largest) << item.key();
  }
}

TEST(SpectralSSMEncoder, ReducedPrecisionFlagOnlyClampsTheInput) {
  SpectralSSMEncoder flagged(SpectralSSMEncoderOptions().d_model(8).d_state(2).use_fp16(true));
  SpectralSSMEncoder plain(SpectralSSMEncoderOptions().d_model(8).d_state(2));
  EXPECT_TRUE(flagged->continuum->use_fp16);
  // With equal weights, the flag is the only difference left between the two networks.
  load_state_dict(*plain, cpu_copy(state_dict(*flagged)));
  flagged->eval();
  plain->eval();
  // Values from 0.5 to 1.5 stay away from zero, so the clamp has nothing to change and the outputs
  // must be identical.
  at::Tensor x = torch::rand({1, 10, 2, 2}) + 0.5;
  EXPECT_TRUE(torch::equal(flagged(x), plain(x)));
  at::Tensor with_zeros = x.clone();
  // Sets the first band to zero in all four pixels, the case in which the clamp matters.
  with_zeros.index_put_({0, 0}, 0.0);
  EXPECT_TRUE(torch::isfinite(flagged(with_zeros)).all().item<bool>());
}

TEST(SpectralSSMEncoder, MixedPrecisionStateIsRestoredWhenTheContinuumRemovalThrows) {
  SpectralSSMEncoder enc(SpectralSSMEncoderOptions().d_model(8).d_state(2));
  // Four axes but no band: the continuum removal itself fails.
  for (bool enabled : {true, false}) {
    at::autocast::set_enabled(enabled);
    EXPECT_ANY_THROW(enc(torch::rand({1, 0, 2, 2})));
    EXPECT_EQ(at::autocast::is_enabled(), enabled);
  }
  // The switch outlives the test, so it is put back to off for whatever runs next on this thread.
  at::autocast::set_enabled(false);
}

}  // namespace
}  // namespace orvane
