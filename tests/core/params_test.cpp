#include "orvane/core/params.h"

#include <gtest/gtest.h>
#include <torch/nn.h>

#include "orvane/core/errors.h"

namespace orvane {
namespace {

struct TinyImpl : torch::nn::Module {
  TinyImpl() {
    conv = register_module("conv", torch::nn::Conv2d(torch::nn::Conv2dOptions(2, 3, 1)));
    bn = register_module("bn", torch::nn::BatchNorm2d(3));
    scale = register_parameter("scale", torch::ones({1}));
  }
  torch::nn::Conv2d conv{nullptr};
  torch::nn::BatchNorm2d bn{nullptr};
  torch::Tensor scale;
};
TORCH_MODULE(Tiny);

TEST(ParamMap, PreOrderKeysOwnFirstThenChildren) {
  Tiny m;
  std::vector<std::string> keys = state_dict(*m).keys();
  EXPECT_EQ(keys, (std::vector<std::string>{"scale", "conv.weight", "conv.bias", "bn.weight", "bn.bias",
                                            "bn.running_mean", "bn.running_var",
                                            "bn.num_batches_tracked"}));
  EXPECT_EQ(count_parameters(*m), 1 + 6 + 3 + 3 + 3);
}

TEST(ParamMap, StrictLoadCopiesAndReportsAllProblemsAtOnce) {
  Tiny a, b;
  ParamMap saved = cpu_copy(state_dict(*a));
  saved["conv.weight"].fill_(0.25);
  load_state_dict(*b, saved);
  EXPECT_TRUE(torch::equal(b->conv->weight, saved["conv.weight"]));
  // The copy does not alias the network.
  saved["conv.weight"].fill_(1.0);
  EXPECT_FALSE(torch::equal(b->conv->weight, saved["conv.weight"]));

  ParamMap bad = cpu_copy(state_dict(*a));
  bad.erase("bn.bias");
  bad.insert("extra", torch::zeros({1}));
  bad["conv.bias"] = torch::zeros({4});
  try {
    load_state_dict(*b, bad);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("Missing key(s) in state_dict: \"bn.bias\""), std::string::npos) << msg;
    EXPECT_NE(msg.find("Unexpected key(s) in state_dict: \"extra\""), std::string::npos) << msg;
    EXPECT_NE(msg.find("size mismatch for conv.bias"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace orvane
