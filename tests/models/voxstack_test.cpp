#include "orvane/models/voxstack.h"

#include <gtest/gtest.h>

#include "orvane/core/errors.h"
#include "orvane/core/memformat.h"
#include "orvane/core/params.h"

namespace orvane {
namespace {

using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

Shapes shapes_of(const torch::nn::Module& m) {
  Shapes out;
  for (const auto& item : state_dict(m)) out.emplace_back(item.key(), item.value().sizes().vec());
  return out;
}

Shapes block_keys(const std::string& prefix, int64_t o, int64_t i, std::vector<int64_t> k) {
  return {{prefix + "block.0.weight", {o, i, k[0], k[1], k[2]}}, {prefix + "block.0.bias", {o}},
          {prefix + "block.1.weight", {o}},         {prefix + "block.1.bias", {o}},
          {prefix + "block.1.running_mean", {o}},   {prefix + "block.1.running_var", {o}},
          {prefix + "block.1.num_batches_tracked", {}}};
}

TEST(Spectral3DStack, DefaultKeysShapesAndFoldedOutput) {
  Spectral3DStack stack(Spectral3DStackOptions(100));
  EXPECT_EQ(stack->out_channels, 800);
  Shapes want;
  for (int64_t i = 0; i < 3; ++i) {
    Shapes b = block_keys("stack." + std::to_string(i) + ".", 8, i == 0 ? 1 : 8, {7, 3, 3});
    want.insert(want.end(), b.begin(), b.end());
  }
  EXPECT_EQ(shapes_of(*stack), want);
  EXPECT_EQ(state_dict(*stack)["stack.2.block.1.num_batches_tracked"].scalar_type(), at::kLong);
  EXPECT_EQ(stack(torch::rand({2, 100, 16, 16})).sizes(), (std::vector<int64_t>{2, 800, 16, 16}));

  Spectral3DStack one(Spectral3DStackOptions(4).num_filters(2).num_blocks(1));
  EXPECT_EQ(shapes_of(*one), block_keys("stack.0.", 2, 1, {7, 3, 3}));
}

TEST(Spectral3DStack, ChannelsAreFilterMajorWithBandsRunningFastest) {
  Spectral3DStack stack(Spectral3DStackOptions(3).num_filters(2).num_blocks(2));
  stack->eval();
  at::Tensor x = torch::rand({1, 3, 5, 6});
  at::Tensor out = stack(x);
  at::Tensor volume = stack->stack->forward(x.unsqueeze(1));  // B x F x C x H x W
  EXPECT_TRUE(torch::equal(out[0][4], volume[0][1][1]));  // filter 1 of band 1
  EXPECT_TRUE(torch::equal(out[0][2], volume[0][0][2]));  // filter 0 of band 2
}

TEST(Spectral3DStack, NoBlocksPassesTheInputThrough) {
  Spectral3DStack stack(Spectral3DStackOptions(5).num_filters(4).num_blocks(0));
  EXPECT_EQ(state_dict(*stack).size(), 0u);
  EXPECT_EQ(stack->out_channels, 20);
  at::Tensor x = torch::rand({2, 5, 3, 3});
  EXPECT_TRUE(torch::equal(stack(x), x));
}

TEST(Spectral3DStack, EvenKernelLengthensTheBandAxisAndTheFoldFollows) {
  Spectral3DStack stack(Spectral3DStackOptions(5).num_filters(2).num_blocks(1).kernel_size({6, 3, 3}));
  EXPECT_EQ(stack(torch::rand({1, 5, 4, 4})).sizes(), (std::vector<int64_t>{1, 12, 4, 4}));
  EXPECT_EQ(stack->out_channels, 10);
}

TEST(Spectral3DStack, ChannelsLast3dConversionKeepsKeysAndOutput) {
  Spectral3DStack stack(Spectral3DStackOptions(20).num_filters(3).num_blocks(2));
  stack->eval();
  at::Tensor x = torch::rand({2, 20, 9, 11});
  at::Tensor before = stack(x);
  Shapes keys = shapes_of(*stack);
  to_memory_format(*stack->stack, at::MemoryFormat::ChannelsLast3d);
  EXPECT_TRUE(stack->stack->named_parameters()["0.block.0.weight"].is_contiguous(at::MemoryFormat::ChannelsLast3d));
  EXPECT_EQ(shapes_of(*stack), keys);
  at::Tensor after = stack(x);
  EXPECT_EQ(after.sizes(), before.sizes());
  EXPECT_TRUE(torch::allclose(after, before, 1e-5, 1e-6));
}

TEST(Spectral3DStack, RefusesInputsWithoutExactlyFourAxes) {
  Spectral3DStack stack(Spectral3DStackOptions(4).num_filters(1).num_blocks(1));
  EXPECT_THROW(stack(torch::rand({1, 1, 4, 5, 5})), ValueError);
  EXPECT_THROW(stack(torch::rand({4, 5, 5})), ValueError);
}

}  // namespace
}  // namespace orvane
