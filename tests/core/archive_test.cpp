#include "orvane/core/archive.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "orvane/core/errors.h"
#include "test_util.h"

namespace orvane {
namespace {

ParamMap sample_params() {
  ParamMap p;
  p.insert("ssm.proj.weight", torch::randn({4, 3}));
  p.insert("ssm.norm.running_var", torch::rand({4}, torch::kDouble));
  p.insert("ssm.norm.num_batches_tracked", torch::tensor(int64_t{7}));
  p.insert("ssm.half", torch::randn({2, 2}).to(torch::kHalf));
  p.insert("ssm.view", torch::arange(12, torch::kFloat).reshape({3, 4}).t());
  return p;
}

void expect_same(const ParamMap& a, const ParamMap& b) {
  ASSERT_EQ(a.keys(), b.keys());
  for (const auto& item : a) {
    const at::Tensor& t = b[item.key()];
    EXPECT_EQ(t.scalar_type(), item.value().scalar_type()) << item.key();
    EXPECT_EQ(t.sizes(), item.value().sizes()) << item.key();
    EXPECT_EQ(t.strides(), item.value().strides()) << item.key();
    EXPECT_TRUE(torch::equal(t, item.value())) << item.key();
  }
}

TEST(ParamMapFile, RoundTripKeepsOrderTypesShapesStridesAndValues) {
  testing::TempDir dir;
  ParamMap p = sample_params();
  save_param_map(dir.file("w.pt"), p);
  expect_same(p, load_param_map(dir.file("w.pt")));
  write_pickle(dir.file("w.pkl"), param_map_value(p));
  expect_same(p, load_param_map(dir.file("w.pkl")));
}

}  // namespace
}  // namespace orvane
