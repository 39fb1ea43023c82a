/*
 * Tests a block that multiplies each channel of a batched image by a gate computed from the input.
 * The cases follow the hidden width of its two linear layers, down to a width of zero where only
 * the last bias is left to set the gates, and then the general properties of the gates: strictly
 * between 0 and 1, one per sample and channel, with the input left untouched.
 */
#include "orvane/models/recalib.h"

#include <gtest/gtest.h>

#include "orvane/core/errors.h"
#include "orvane/core/params.h"

namespace orvane {
namespace {

// Appends to `keys` without clearing it, so callers pass an empty vector each time. Keys and
// shapes share the order of `state_dict`.
std::vector<std::vector<int64_t>> shapes_of(const torch::nn::Module& m, std::vector<std::string>* keys) {
  std::vector<std::vector<int64_t>> out;
  for (const auto& item : state_dict(m)) {
    keys->push_back(item.key());
    out.push_back(item.value().sizes().vec());
  }
  return out;
}

TEST(SEBlock, HiddenWidthIsTheFlooredQuotientWithNoLowerBound) {
  struct Case {
    int64_t channels, hidden;
  };
  // The widths fit a default reduction of 16: 64 / 16 = 4, 40 / 16 = 2.5 floored to 2, and 12 / 16
  // floored to 0.
  for (const Case& c : {Case{64, 4}, Case{40, 2}, Case{12, 0}}) {
    SEBlock block(SEBlockOptions(c.channels));
    std::vector<std::string> keys;
    auto shapes = shapes_of(*block, &keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"fc.0.weight", "fc.0.bias", "fc.2.weight", "fc.2.bias"}));
    EXPECT_EQ(shapes, (std::vector<std::vector<int64_t>>{
                          {c.hidden, c.channels}, {c.hidden}, {c.channels, c.hidden}, {c.channels}}))
        << c.channels;
  }
  EXPECT_THROW(SEBlock(SEBlockOptions(8).reduction(0)), ValueError);
}

// With no hidden units the last layer's matrix product is an empty sum, so its output is the bias
// alone, whatever the image holds.
TEST(SEBlock, ZeroHiddenWidthGatesEveryPixelWithTheSigmoidOfTheLastBias) {
  SEBlock block(SEBlockOptions(12));
  auto fc2 = block->fc[2]->as<torch::nn::Linear>();
  EXPECT_TRUE(torch::equal(fc2->bias, torch::zeros({12})));  // U(-0, 0)
  {
    // Autograd rejects an in-place copy into a parameter outside this guard. The scope closes
    // before the forward passes so that they are recorded for `backward`.
    torch::NoGradGuard no_grad;
    // Distinct values, from a gate of 0.119 to one of 0.881, show that each bias reaches its own
    // channel.
    fc2->bias.copy_(torch::linspace(-2, 2, 12));
  }
  at::Tensor x = torch::rand({2, 12, 3, 4});
  at::Tensor gate = torch::sigmoid(torch::linspace(-2, 2, 12)).reshape({1, 12, 1, 1});
  EXPECT_TRUE(torch::allclose(block(x), x * gate));
  // Training reaches the bias through that path.
  block(x).sum().backward();
  EXPECT_GT(fc2->bias.grad().abs().sum().item<float>(), 0.f);
}

TEST(SEBlock, ScalesEachChannelByAGateBetweenZeroAndOne) {
  // The library seeds its generator afresh in every process; some draws saturate a gate to 1.
  torch::manual_seed(0);
  SEBlock block(SEBlockOptions(32));
  // Channel values run from 1 to 32, never 0, so the division that recovers the gates is defined.
  at::Tensor x = torch::ones({2, 32, 3, 3}) * torch::arange(1, 33).reshape({1, 32, 1, 1});
  // The copy reveals a block that scales its input in place.
  at::Tensor before = x.clone();
  at::Tensor out = block(x);
  EXPECT_TRUE(torch::equal(x, before));
  EXPECT_EQ(out.sizes(), x.sizes());
  at::Tensor ratio = out / x;
  EXPECT_TRUE((ratio > 0).all().item<bool>() && (ratio < 1).all().item<bool>());
  // One gate per channel and sample: constant over the pixels.
  EXPECT_TRUE(torch::allclose(ratio, ratio.index({at::indexing::Slice(), at::indexing::Slice(), 0, 0})
                                         .reshape({2, 32, 1, 1})
                                         .expand_as(ratio)));
  EXPECT_TRUE(torch::equal(block(torch::zeros({1, 32, 2, 2})), torch::zeros({1, 32, 2, 2})));
  EXPECT_THROW(block(torch::rand({32, 3, 3})), ValueError);
}

}  // namespace
}  // namespace orvane
