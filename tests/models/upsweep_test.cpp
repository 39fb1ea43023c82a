/*
 * Tests the decoder that climbs from a bottleneck map back to full resolution in four levels, each
 * with an upsampling layer and a convolution block, and ends in one score map per class. The tests
 * fix the names, order and shapes of its parameters, the resizing that brings a map to a skip's
 * height and width, and the requirement of exactly four skips.
 */
#include "orvane/models/upsweep.h"

#include <gtest/gtest.h>

#include "orvane/core/errors.h"
#include "orvane/core/params.h"

namespace orvane {
namespace {

using Sizes = std::vector<int64_t>;

TEST(Decoder2D, SixtySixKeysInLevelOrder) {
  ParamMap map = state_dict(*Decoder2D(Decoder2DOptions(10).base_filters(32)));
  // Each level holds 16 entries, so up3 starts at 16 and the final layer at 4 * 16 = 64; its
  // weight and bias make 66.
  EXPECT_EQ(map.size(), 66u);
  // Transposed convolutions store input channels first, ordinary ones output channels first: up4
  // goes from 512 to 256, while dec4 takes 512, which fits 256 upsampled channels joined with 256
  // from the skip.
  EXPECT_EQ(map["up4.weight"].sizes(), (Sizes{512, 256, 2, 2}));
  EXPECT_EQ(map["dec4.block.0.weight"].sizes(), (Sizes{256, 512, 3, 3}));
  EXPECT_EQ(map["up1.weight"].sizes(), (Sizes{64, 32, 2, 2}));
  EXPECT_EQ(map["final.weight"].sizes(), (Sizes{10, 32, 1, 1}));
  EXPECT_EQ(map["dec1.block.5.num_batches_tracked"].scalar_type(), at::kLong);
  std::vector<std::string> keys = map.keys();
  EXPECT_EQ(keys.front(), "up4.weight");
  EXPECT_EQ(keys[2], "dec4.block.0.weight");
  EXPECT_EQ(keys[16], "up3.weight");
  EXPECT_EQ(keys[64], "final.weight");
  EXPECT_EQ(keys.back(), "final.bias");
}

TEST(Decoder2D, MatchSizeLeavesEqualSidesAloneAndResizesBothSidesOtherwise) {
  Decoder2D decoder(Decoder2DOptions(2).base_filters(1));
  at::Tensor x = torch::rand({1, 3, 4, 8});
  // Only height and width are compared, so the differing batch and channel counts don't matter,
  // and the very same tensor comes back rather than a copy.
  EXPECT_TRUE(decoder->_match_size(x, torch::rand({2, 7, 4, 8})).is_same(x));
  at::Tensor resized = decoder->_match_size(x, torch::rand({1, 1, 5, 9}));
  EXPECT_EQ(resized.sizes(), (Sizes{1, 3, 5, 9}));
  namespace F = torch::nn::functional;
  EXPECT_TRUE(torch::equal(
      resized, F::interpolate(x, F::InterpolateFuncOptions().size(Sizes{5, 9}).mode(torch::kBilinear).align_corners(false))));
  // A constant map stays constant under bilinear resizing.
  EXPECT_TRUE(torch::allclose(decoder->_match_size(torch::ones({1, 1, 2, 2}), torch::rand({1, 1, 2, 3})),
                              torch::ones({1, 1, 2, 3})));
}

TEST(Decoder2D, TakesExactlyFourSkipsAndGivesOneMapPerClass) {
  const int64_t f = 2;
  Decoder2D decoder(Decoder2DOptions(1).base_filters(f));
  decoder->eval();
  at::Tensor b = torch::rand({1, 16 * f, 1, 2});
  // Skips run from shallow to deep, with channels 2, 4, 8, 16 and sides halved and rounded down.
  // Doubling 2 x 4 gives 4 x 8 where the skip is 5 x 9, and doubling 10 x 18 gives 20 x 36 against
  // 20 x 37, so odd sides are covered.
  std::vector<at::Tensor> skips = {torch::rand({1, f, 20, 37}), torch::rand({1, 2 * f, 10, 18}),
                                   torch::rand({1, 4 * f, 5, 9}), torch::rand({1, 8 * f, 2, 4})};
  // The result takes its height and width from the first skip, the largest.
  EXPECT_EQ(decoder(b, skips).sizes(), (Sizes{1, 1, 20, 37}));
  std::vector<at::Tensor> three(skips.begin(), skips.begin() + 3), five = skips;
  five.push_back(skips[0]);
  EXPECT_THROW(decoder(b, three), ValueError);
  EXPECT_THROW(decoder(b, five), ValueError);
}

}  // namespace
}  // namespace orvane
