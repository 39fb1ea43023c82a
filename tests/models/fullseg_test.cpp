#include "orvane/models/fullseg.h"

#include <ATen/autocast_mode.h>
#include <gtest/gtest.h>

#include "orvane/io/archive.h"
#include "orvane/core/errors.h"
#include "orvane/core/memformat.h"
#include "orvane/core/params.h"
#include "test_util.h"

namespace orvane {
namespace {

using Sizes = std::vector<int64_t>;

HyperspectralNetOptions small() {
  return HyperspectralNetOptions(12, 5).num_filters(2).num_blocks(3).base_filters(4);
}

TEST(HyperspectralNet, FullSizeKeySetAndParameterCount) {
  HyperspectralNet net(HyperspectralNetOptions(200, 17));
  ParamMap map = state_dict(*net);
  EXPECT_EQ(map.size(), 161u);
  EXPECT_EQ(count_parameters(*net), 8556789);
  EXPECT_EQ(net->spectral_3d->out_channels, 1600);
  EXPECT_EQ(map["recalib.fc.0.weight"].sizes(), (Sizes{100, 1600}));
  EXPECT_EQ(map["recalib.fc.2.weight"].sizes(), (Sizes{1600, 100}));
  EXPECT_EQ(map["encoder.enc1.block.0.weight"].sizes(), (Sizes{32, 1600, 3, 3}));
  EXPECT_EQ(map["decoder.final.weight"].sizes(), (Sizes{17, 32, 1, 1}));
}

TEST(HyperspectralNet, SmallNetworkKeysComeInChildOrderWithTheirTypes) {
  HyperspectralNet net(small());
  ParamMap map = state_dict(*net);
  EXPECT_EQ(map.size(), 161u);
  std::vector<std::string> keys = map.keys();
  EXPECT_EQ(keys[0], "spectral_3d.stack.0.block.0.weight");
  EXPECT_EQ(keys[20], "spectral_3d.stack.2.block.1.num_batches_tracked");
  EXPECT_EQ(keys[21], "recalib.fc.0.weight");
  EXPECT_EQ(keys[25], "encoder.enc1.block.0.weight");
  EXPECT_EQ(keys[95], "decoder.up4.weight");
  EXPECT_EQ(keys[160], "decoder.final.bias");
  for (const auto& item : map) {
    EXPECT_NE(item.key().rfind("hullnorm.", 0), 0u) << item.key();
    const bool counter = item.key().find("num_batches_tracked") != std::string::npos;
    EXPECT_EQ(item.value().scalar_type(), counter ? at::kLong : at::kFloat) << item.key();
    if (counter) {
      EXPECT_EQ(item.value().dim(), 0);
    }
  }
  EXPECT_EQ(map["spectral_3d.stack.1.block.0.weight"].sizes(), (Sizes{2, 2, 7, 3, 3}));
  EXPECT_EQ(map["recalib.fc.0.weight"].sizes(), (Sizes{1, 24}));
  EXPECT_EQ(map["encoder.enc1.block.0.weight"].sizes(), (Sizes{4, 24, 3, 3}));
  EXPECT_EQ(map["encoder.bottleneck.block.4.weight"].sizes(), (Sizes{64, 64, 3, 3}));
  EXPECT_EQ(map["decoder.up4.weight"].sizes(), (Sizes{64, 32, 2, 2}));
  EXPECT_EQ(map["decoder.final.weight"].sizes(), (Sizes{5, 4, 1, 1}));
}

// The map computed from the sizes is the built network's, key for key, in order, in shape and type;
// among the sizes a recalibration of zero width (fewer than 16 channels) and one block.
TEST(HyperspectralNet, ShapesFromTheSizesAreTheBuiltNetworksMap) {
  for (const HyperspectralNetOptions& o : {HyperspectralNetOptions(200, 17), small(),
                                           HyperspectralNetOptions(3, 2).num_filters(2).num_blocks(1).base_filters(1),
                                           HyperspectralNetOptions(1, 1001).num_filters(64).num_blocks(16).base_filters(3)}) {
    const ParamMap want = fresh_state([&] { return HyperspectralNet(o).ptr(); });
    const ParamMap got = hyperspectral_net_shapes(o);
    ASSERT_EQ(got.keys(), want.keys()) << o.num_bands();
    for (const auto& item : want) {
      EXPECT_EQ(got[item.key()].sizes(), item.value().sizes()) << item.key();
      EXPECT_EQ(got[item.key()].scalar_type(), item.value().scalar_type()) << item.key();
      EXPECT_TRUE(got[item.key()].is_meta()) << item.key();
    }
  }
}

TEST(HyperspectralNet, ReducedPrecisionFlagLeavesTheMapAlone) {
  HyperspectralNet fp16(small().use_fp16(true)), plain(small());
  EXPECT_TRUE(fp16->hullnorm->use_fp16);
  testing::TempDir dir;
  save_param_map(dir.file("weights.pt"), state_dict(*fp16));
  ParamMap saved = load_param_map(dir.file("weights.pt"));
  load_state_dict(*plain, saved);
  for (const auto& item : state_dict(*plain)) EXPECT_TRUE(torch::equal(item.value(), saved[item.key()]));
}

TEST(HyperspectralNet, ScoresKeepTheSceneSizeAndAnyFloatingInputIsReadAsSingle) {
  HyperspectralNet net(small());
  net->eval();
  at::Tensor x = torch::rand({1, 12, 20, 37});
  at::Tensor scores = net(x);
  EXPECT_EQ(scores.sizes(), (Sizes{1, 5, 20, 37}));
  EXPECT_EQ(scores.scalar_type(), at::kFloat);
  EXPECT_TRUE(torch::equal(net(x.to(at::kDouble)), scores));
  at::Tensor half = x.to(at::kHalf);
  EXPECT_TRUE(torch::equal(net(half), net(half.to(at::kFloat))));
  EXPECT_ANY_THROW(net(torch::rand({1, 12, 15, 40})));
  EXPECT_THROW(net(torch::rand({12, 20, 37})), ValueError);
  // A band count other than num_bands fails in the recalibration.
  EXPECT_ANY_THROW(net(torch::rand({1, 11, 16, 16})));
}

TEST(HyperspectralNet, ZeroWidthRecalibrationStillTrains) {
  HyperspectralNet net(HyperspectralNetOptions(12, 3).num_filters(1).num_blocks(1).base_filters(2));
  EXPECT_EQ(state_dict(*net)["recalib.fc.0.weight"].sizes(), (Sizes{0, 12}));
  at::Tensor scores = net(torch::rand({2, 12, 16, 16}));
  scores.sum().backward();
  EXPECT_TRUE(torch::isfinite(net->recalib->fc[2]->as<torch::nn::Linear>()->bias.grad()).all().item<bool>());
}

TEST(HyperspectralNet, MixedPrecisionStateIsRestoredWhenTheFullPrecisionRegionThrows) {
  at::autocast::set_enabled(true);
  HyperspectralNet net(small());
  EXPECT_THROW(net(torch::rand({1, 12, 16})), ValueError);
  EXPECT_TRUE(at::autocast::is_enabled());
  at::autocast::set_enabled(false);
  EXPECT_THROW(net(torch::rand({1, 12, 16})), ValueError);
  EXPECT_FALSE(at::autocast::is_enabled());
}

TEST(HyperspectralNet, ChannelsLast3dStackGivesTheSameScores) {
  HyperspectralNet net(small());
  net->eval();
  at::Tensor x = torch::rand({1, 12, 16, 20});
  at::Tensor before = net(x);
  to_memory_format(*net->spectral_3d->stack, at::MemoryFormat::ChannelsLast3d);
  EXPECT_EQ(state_dict(*net).size(), 161u);
  EXPECT_TRUE(torch::allclose(net(x), before, 1e-4, 1e-5));
}

}  // namespace
}  // namespace orvane
