/*
 * Builds routers directly to check their parameter layout, seeded start, accepted input shapes and
 * weight exchange, then checks the sample weights alone, and finally trains routers on a 4 x 4
 * scene and on recorded golden cases. A router maps fingerprints to numbers between 0 and 1, and
 * the recorded cases are compared key by key through max_param_diff. The random draws come from
 * torch's global generator, so a test that expects exact weights must seed it right before the
 * router is built or trained. train_router also prints its result line, which is why its tests
 * capture stdout around the call.
 */
#include "orvane/ruru/gatehead.h"

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "golden.h"
#include "orvane/core/errors.h"
#include "orvane/core/params.h"

namespace orvane {
namespace {

using testing::GoldenCase;

TEST(RUZIRouter, ParameterMapHoldsFourHeadEntries) {
  RUZIRouter router;
  ParamMap state = state_dict(*router);
  // The order counts as well as the names, because max_param_diff compares the keys position by
  // position.
  ASSERT_EQ(state.keys(), (std::vector<std::string>{"head.0.weight", "head.0.bias", "head.2.weight", "head.2.bias"}));
  EXPECT_EQ(state["head.0.weight"].sizes(), (std::vector<int64_t>{32, 64}));
  EXPECT_EQ(state["head.0.bias"].sizes(), (std::vector<int64_t>{32}));
  EXPECT_EQ(state["head.2.weight"].sizes(), (std::vector<int64_t>{1, 32}));
  EXPECT_EQ(state["head.2.bias"].sizes(), (std::vector<int64_t>{1}));
  // The 65 gathers 32 biases of the first layer plus 32 weights and one bias of the second, 2113
  // values in total.
  EXPECT_EQ(count_parameters(*router), 32 * 64 + 65);
  for (const auto& item : state) EXPECT_EQ(item.value().scalar_type(), at::kFloat) << item.key();
}

TEST(RUZIRouter, InitialWeightsEqualPythonAfterSameSeed) {
  const GoldenCase want = testing::read_golden("router_golden.txt").at("init");
  // A draw between the seed and the construction would shift the random stream, and the comparison
  // below has no tolerance. It also rejects a differing layout, for which max_param_diff gives -1.
  torch::manual_seed(0);
  RUZIRouter router(RUZIRouterOptions(8));
  EXPECT_EQ(testing::max_param_diff(state_dict(*router), want), 0.0);
}

TEST(RUZIRouter, MapFormAndPixelFormAgree) {
  torch::manual_seed(3);
  RUZIRouter router;
  // With four dimensions the 64 features lie on axis 1, and the result drops that axis.
  at::Tensor maps = torch::randn({2, 64, 3, 5});
  at::Tensor p = router->forward(maps);
  ASSERT_EQ(p.sizes(), (std::vector<int64_t>{2, 3, 5}));
  for (int64_t b = 0; b < 2; ++b)
    for (int64_t h = 0; h < 3; ++h)
      for (int64_t w = 0; w < 5; ++w) {
        // The index leaves the 64 channel values of one pixel; unsqueeze turns them into a 1 x 64
        // batch, which has its features on the last axis.
        at::Tensor one = router->forward(maps.index({b, torch::indexing::Slice(), h, w}).unsqueeze(0));
        ASSERT_EQ(one.sizes(), (std::vector<int64_t>{1}));
        // Batched and single products may round differently, so a few units in the last place are
        // allowed.
        EXPECT_FLOAT_EQ(p[b][h][w].item<float>(), one[0].item<float>());
      }
  EXPECT_GE(p.min().item<float>(), 0.0f);
  EXPECT_LE(p.max().item<float>(), 1.0f);

  // Other shapes route along the last axis.
  EXPECT_EQ(router->forward(torch::randn({7, 64})).sizes(), (std::vector<int64_t>{7}));
  EXPECT_EQ(router->forward(torch::randn({64})).dim(), 0);
  EXPECT_EQ(router->forward(torch::randn({4, 6, 64})).sizes(), (std::vector<int64_t>{4, 6}));

  // Training and evaluation mode compute the same function.
  at::Tensor x = torch::randn({9, 64});
  router->train();
  at::Tensor a = router->forward(x);
  router->eval();
  EXPECT_TRUE(torch::equal(a, router->forward(x)));
}

TEST(RUZIRouter, WrongFingerprintWidthFails) {
  RUZIRouter router;
  // Both inputs carry 32 features against the default 64, here on axis 1 and in the next line on
  // the last axis.
  EXPECT_THROW(router->forward(torch::randn({1, 32, 3, 5})), c10::Error);
  EXPECT_THROW(router->forward(torch::randn({6, 32})), c10::Error);
}

TEST(RUZIRouter, ZeroOutputLayerGivesOneHalf) {
  RUZIRouter router;
  {
    // Autograd refuses in-place changes to leaf parameters while it records. Zeroing the output
    // layer makes the logit 0 for whatever the random first layer yields, and the sigmoid of 0 is
    // exactly 0.5.
    torch::NoGradGuard no_grad;
    for (const char* key : {"head.2.weight", "head.2.bias"}) state_dict(*router)[key].zero_();
  }
  at::Tensor p = router->forward(torch::randn({2, 64, 4, 4}));
  EXPECT_TRUE(torch::equal(p, torch::full({2, 4, 4}, 0.5f)));
}

TEST(RUZIRouter, StrictLoadRejectsMapOfAnotherWidth) {
  RUZIRouter wide(RUZIRouterOptions(64)), narrow(RUZIRouterOptions(32));
  ParamMap state = cpu_copy(state_dict(*wide));
  // The two maps have the same key names, so the load has to compare shapes too.
  EXPECT_THROW(load_state_dict(*narrow, state), ValueError);
  RUZIRouter same(RUZIRouterOptions(64));
  load_state_dict(*same, state);
  EXPECT_TRUE(torch::equal(state_dict(*same)["head.0.weight"], state["head.0.weight"]));
}

TEST(RouterSampleWeights, EachSideCarriesHalfTheWeight) {
  struct Case { int64_t left, right; double w_left, w_right; };
  // With both sides present a weight is n / (2 * side): for 30 and 10 pixels that is 40 / 60 and
  // 40 / 20 = 2, so each side sums to 20 and the mean stays 1. With one side empty the weights are
  // 1.
  for (const Case& c : {Case{30, 10, 40.0 / 60.0, 2.0}, {12, 0, 1.0, 1.0}, {0, 5, 1.0, 1.0}, {2, 2, 1.0, 1.0}}) {
    at::Tensor t = torch::cat({torch::ones({c.left}), torch::zeros({c.right})});
    at::Tensor w = router_sample_weights(t);
    ASSERT_EQ(w.scalar_type(), at::kFloat);
    ASSERT_EQ(w.numel(), c.left + c.right);
    // The ones come first, so the first element is a left pixel and the last a right one. An empty
    // side is skipped because that end then belongs to the other side.
    if (c.left) EXPECT_FLOAT_EQ(w[0].item<float>(), static_cast<float>(c.w_left)) << c.left << "/" << c.right;
    if (c.right) EXPECT_FLOAT_EQ(w[-1].item<float>(), static_cast<float>(c.w_right)) << c.left << "/" << c.right;
    EXPECT_NEAR(w.mean().item<double>(), 1.0, 1e-6);
  }
}

// A 4 x 4 scene of classes 1 (left) and 2 (right) with pixels of class 3 that no node holds.
struct TinyNode {
  TreeNode node{{1, 2}, std::make_shared<TreeNode>(TreeNode{{1}}), std::make_shared<TreeNode>(TreeNode{{2}})};
  // Rows 0 and 1 read 1 1 2 2, row 2 is class 3 throughout and row 3 reads 1 2 1 2.
  at::Tensor labels = torch::tensor({1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 3, 3, 1, 2, 1, 2}, at::kLong).reshape({4, 4});
  at::Tensor fp_map = torch::randn({4, 4, 8});
};

at::Tensor coords(std::vector<int64_t> flat) {
  return torch::tensor(flat, at::kLong).reshape({-1, 2});
}

TEST(TrainRouter, TooFewNodePixelsGiveNothingAndPrintNothing) {
  TinyNode t;
  const at::Tensor none = torch::zeros({0, 2}, at::kLong);
  TrainRouterOptions options = TrainRouterOptions().d_model(8).epochs(5).device(at::kCPU);
  // Three node pixels (the class-3 pixels do not count), then exactly four.
  for (const at::Tensor& train : {coords({0, 0, 0, 2, 2, 0, 2, 1, 1, 3}), coords({0, 0, 2, 0})}) {
    ::testing::internal::CaptureStdout();
    // The first list keeps (0,0), (0,2) and (1,3) once the class-3 pixels are dropped, the second
    // only (0,0).
    EXPECT_FALSE(train_router(t.node, t.labels, train, none, t.fp_map, options).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  ::testing::internal::CaptureStdout();
  // Row 2 drops out of the six pixels, leaving two of class 1 and two of class 2: the smallest set
  // that trains.
  auto router = train_router(t.node, t.labels, coords({0, 0, 0, 2, 2, 0, 1, 3, 1, 0, 2, 1}), none, t.fp_map, options);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(router.has_value());
  const std::string head = "    Router: train_acc=", tail = " | no val | left=2 right=2\n";
  // The accuracy depends on the unseeded start, so only its printed width of six characters is
  // checked.
  EXPECT_EQ(out.size(), head.size() + 6 + tail.size()) << out;
  EXPECT_TRUE(out.starts_with(head) && out.ends_with(tail)) << out;
}

TEST(TrainRouter, ReturnsKeptStateOnCpuInEvaluationMode) {
  TinyNode t;
  ::testing::internal::CaptureStdout();
  auto router = train_router(t.node, t.labels, coords({0, 0, 0, 1, 0, 2, 0, 3, 3, 0, 3, 1}),
                             coords({1, 0, 1, 2, 3, 2, 3, 3}), t.fp_map,
                             TrainRouterOptions().d_model(8).epochs(3).device(at::kCPU));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(router.has_value());
  EXPECT_FALSE((*router)->is_training());
  ParamMap state = state_dict(**router);
  EXPECT_EQ(state.keys(), (std::vector<std::string>{"head.0.weight", "head.0.bias", "head.2.weight", "head.2.bias"}));
  for (const auto& item : state) EXPECT_TRUE(item.value().device().is_cpu()) << item.key();
}

TEST(TrainRouter, BadArgumentsFailBeforeTraining) {
  TinyNode t;
  const at::Tensor train = coords({0, 0, 0, 1, 0, 2, 0, 3});
  const at::Tensor none = torch::zeros({0, 2}, at::kLong);
  EXPECT_THROW(train_router(t.node, t.labels, train, none, t.fp_map, TrainRouterOptions().d_model(8).epochs(0)),
               ValueError);
  // One missing child is enough to fail, even though the left one is present.
  TreeNode leaf{{1, 2}, std::make_shared<TreeNode>(TreeNode{{1}}), nullptr};
  EXPECT_THROW(train_router(leaf, t.labels, train, none, t.fp_map, TrainRouterOptions().d_model(8)), KeyError);
  // A router width that does not match the fingerprints fails at the first forward pass.
  EXPECT_THROW(train_router(t.node, t.labels, train, none, t.fp_map, TrainRouterOptions().d_model(16).device(at::kCPU)),
               c10::Error);
}

// Routers trained by the Python front end on the same inputs after the same seed: the printed
// line, the evaluation schedule (every 50th epoch with validation, and the last), the kept state
// (strictly best validation accuracy, an equal one does not replace it) and the class weights.
TEST(TrainRouter, EqualsPythonFrontEnd) {
  auto golden = testing::read_golden("router_golden.txt");
  for (const char* name : {"balanced", "one_side", "overlap"}) {
    SCOPED_TRACE(name);
    const GoldenCase& c = golden.at(name);
    auto size = GoldenCase::numbers(c.one("size"));
    const int64_t H = size[0], W = size[1], D = size[2];
    // The node's own class list stays empty; the two sides come from the children's lists.
    TreeNode node;
    node.left = std::make_shared<TreeNode>();
    node.right = std::make_shared<TreeNode>();
    for (double v : GoldenCase::numbers(c.one("left"))) node.left->classes.push_back(v);
    for (double v : GoldenCase::numbers(c.one("right"))) node.right->classes.push_back(v);
    at::Tensor labels = c.longs("labels", {H, W});
    at::Tensor fp_map = c.floats("fp_map", {H, W, D});
    at::Tensor train = c.longs("train_coords", {-1, 2});
    at::Tensor val = c.longs("val_coords", {-1, 2});

    // Seeded after the inputs are read and right before training, so that the initial weights
    // match the recorded run.
    torch::manual_seed(static_cast<uint64_t>(GoldenCase::numbers(c.one("seed"))[0]));
    ::testing::internal::CaptureStdout();
    auto router = train_router(node, labels, train, val, fp_map,
                               TrainRouterOptions()
                                   .d_model(D)
                                   .epochs(static_cast<int64_t>(GoldenCase::numbers(c.one("epochs"))[0]))
                                   .device(at::kCPU));
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(router.has_value());
    EXPECT_EQ(out, c.one("line") + "\n");
    const double diff = testing::max_param_diff(state_dict(**router), c);
    // A mismatch of keys or sizes gives -1, which would pass the upper bound alone.
    EXPECT_GE(diff, 0.0);
    EXPECT_LT(diff, 1e-6);
  }
}

}  // namespace
}  // namespace orvane
