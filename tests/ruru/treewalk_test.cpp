/*
 * Checks the walk that turns a tree of class groups, with trained forests and routers at its
 * nodes, into class probabilities, a class map and scores. In the cascade tests a NetFactory
 * supplies fake networks: the wanted probabilities sit in the forest's state, the fake returns
 * their log, and the softmax in the code under test recovers them, so results can be worked out by
 * hand. Router outputs are steered in a similar way, through chosen fingerprints. A FakeLog shared
 * with the factory shows which networks were built, in what order, and how many lived at once. One
 * test compares against real networks, and the final ones score label maps without any tree.
 */
#include "orvane/ruru/treewalk.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>
#include <torch/utils.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "orvane/core/errors.h"
#include "orvane/core/params.h"
#include "orvane/models/fullseg.h"
#include "orvane/ruru/gatehead.h"
#include "test_util.h"

namespace orvane {
namespace {

const c10::Device kCpu(c10::kCPU);

// Omitted children stay null, which makes the node a leaf or a group that was not split further.
std::shared_ptr<TreeNode> node(std::vector<int64_t> classes, std::shared_ptr<TreeNode> l = nullptr,
                               std::shared_ptr<TreeNode> r = nullptr) {
  return std::make_shared<TreeNode>(TreeNode{std::move(classes), std::move(l), std::move(r)});
}

// What the fake networks record: the tag of every forest built, and how many are alive.
struct FakeLog {
  // Tags in order of construction, so a test can check the order in which the tree was visited.
  std::vector<int64_t> built;
  int alive = 0;
  // High-water mark of alive; 1 means each network was released before the next one was built.
  int most_alive = 0;
};

// A forest whose softmax is the fixed probabilities `p`: (k + 1) values for every pixel, or
// (k + 1) x H x W. Its tag tells the fake network apart in the log.
ForestEntry fake_forest(const at::Tensor& p, const IdMap& local_to_global, int64_t tag = 0) {
  ForestEntry e;
  e.state_dict.insert("p", p.to(at::kFloat));
  // The tag travels inside the state dict because the factory is handed just the entry and a
  // device.
  e.state_dict.insert("tag", at::scalar_tensor(tag, at::kLong));
  e.local_to_global = local_to_global;
  // Counts local channel 0, the background, so a forest of k classes reports k + 1.
  e.num_classes = p.size(0);
  return e;
}

ForestEntry fake_forest(const std::vector<float>& p, const IdMap& local_to_global, int64_t tag = 0) {
  return fake_forest(at::tensor(p), local_to_global, tag);
}

// Logits log p: the softmax gives p back (up to rounding).
NetFactory fake_factory(std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>()) {
  return [log](const ForestEntry& e, c10::Device) -> ForestNet {
    log->built.push_back(e.state_dict["tag"].item<int64_t>());
    log->most_alive = std::max(log->most_alive, ++log->alive);
    // A shared_ptr runs its deleter even when it holds null. The returned network keeps a copy of
    // the token, so alive drops when the last copy of that network is destroyed, not when the
    // factory returns.
    std::shared_ptr<void> token(nullptr, [log](void*) { --log->alive; });
    const at::Tensor p = e.state_dict["p"];
    return [p, token](const at::Tensor& x) {
      // Fixed probabilities become 1 x (k + 1) x 1 x 1 and are spread over the image; a per-pixel
      // map gains just the batch dimension and must already match the scene's height and width.
      const at::Tensor q = p.dim() == 1 ? p.view({1, -1, 1, 1}) : p.unsqueeze(0);
      // A probability of 0 becomes minus infinity, which softmax turns back into exactly 0 as long
      // as another channel of that pixel is finite.
      return q.expand({x.size(0), p.size(0), x.size(2), x.size(3)}).log();
    };
  };
}

NodeInfo node_of(std::vector<ForestEntry> forests, std::optional<ParamMap> router_state = std::nullopt) {
  NodeInfo info;
  info.forests = std::move(forests);
  info.router_state = std::move(router_state);
  // Matches the one-value fingerprints that sigmoid_router takes; a router of another width needs
  // this changed along with its state.
  info.d_model = 1;
  return info;
}

// A router of one-value fingerprints whose output is sigmoid(fingerprint): the hidden layer holds
// relu(f) and relu(-f), the output layer takes their difference.
ParamMap sigmoid_router() {
  ParamMap s;
  // The remaining 30 hidden units have zero weights on both sides and add nothing. For f = -2 the
  // two live units hold 0 and 2, and the output layer gives 0 - 2 = -2 before the sigmoid.
  at::Tensor w0 = at::zeros({32, 1});
  w0[0][0] = 1.0;
  w0[1][0] = -1.0;
  at::Tensor w2 = at::zeros({1, 32});
  w2[0][0] = 1.0;
  w2[0][1] = -1.0;
  s.insert("head.0.weight", w0);
  s.insert("head.0.bias", at::zeros({32}));
  s.insert("head.2.weight", w2);
  s.insert("head.2.bias", at::zeros({1}));
  return s;
}

// Fingerprints 1 x 1 x 1 x W whose router output is `q` (0 and 1 come out exactly).
at::Tensor fingerprints_for(const std::vector<float>& q) {
  std::vector<float> f;
  // The inverse of the sigmoid: 0.9 gives log 9, about 2.197. At 0 and 1 it would be infinite, and
  // infinity times the router's zero weights is NaN, so the finite values -100 and 100 stand in;
  // they already saturate in single precision.
  for (float v : q) f.push_back(v <= 0.f ? -100.f : v >= 1.f ? 100.f : std::log(v / (1.f - v)));
  return at::tensor(f).view({1, 1, 1, -1});
}

// The values do not matter to the fake networks, which read just the batch size, height and width
// of their input.
at::Tensor scene(int64_t H, int64_t W) { return at::zeros({1, 3, H, W}); }

// Fields not set here, such as node_id and path_weight, keep their defaults, which is what a call
// at the root needs.
CascadeOptions options_for(const std::string& routing, NetFactory make_net,
                           std::optional<at::Tensor> fingerprints = std::nullopt) {
  CascadeOptions o;
  o.routing = routing;
  o.make_net = std::move(make_net);
  o.fingerprints = std::move(fingerprints);
  return o;
}

// Reads batch 0 and row 0, so it suits scenes that are one pixel high.
float at_px(const at::Tensor& t, int64_t c, int64_t w) { return t[0][c][0][w].item<float>(); }

TEST(NodeEnsemble, ThreeForestMeanScatteredIntoGlobalChannels) {
  // Local 1 averages to 0.3 and local 2 to (0.6 + 0.4 + 0.5) / 3 = 0.5. Were the third forest's
  // swapped map applied, channel 3 would get (0.3 + 0.3 + 0.5) / 3, about 0.367, and the checks
  // below would fail.
  const IdMap ids = {{1, 3}, {2, 7}};
  // The first forest's class layout stands for all of them.
  const NodeInfo info = node_of({fake_forest({0.1f, 0.3f, 0.6f}, ids), fake_forest({0.3f, 0.3f, 0.4f}, ids),
                                 fake_forest({0.2f, 0.3f, 0.5f}, {{1, 7}, {2, 3}})});
  auto log = std::make_shared<FakeLog>();
  const at::Tensor g = get_global_soft_probs(info, scene(2, 3), kCpu, 10, fake_factory(log));
  ASSERT_EQ(g.sizes(), (at::IntArrayRef{1, 10, 2, 3}));
  EXPECT_EQ(g.scalar_type(), at::kFloat);
  EXPECT_TRUE(g.select(1, 3).allclose(at::full({1, 2, 3}, 0.3f), 0, 1e-6));
  EXPECT_TRUE(g.select(1, 7).allclose(at::full({1, 2, 3}, 0.5f), 0, 1e-6));
  // Channels without a local class must be exactly zero, not merely small.
  for (int64_t c : {0, 1, 2, 4, 5, 6, 8, 9}) EXPECT_EQ(g.select(1, c).abs().max().item<float>(), 0.f) << c;
  // The global channels hold 1 minus the mean background share (local channel 0 is not copied).
  EXPECT_TRUE(g.sum(1).allclose(at::full({1, 2, 3}, 0.8f), 0, 1e-6));
  // The forests are run one after another: each network is gone before the next is built, which
  // bounds memory by the largest one.
  EXPECT_EQ(log->most_alive, 1);
  EXPECT_EQ(log->alive, 0);

  // A single forest: its own softmax; a global id at or above the channel count is skipped.
  const at::Tensor one = get_global_soft_probs(node_of({fake_forest({0.25f, 0.5f, 0.25f}, {{1, 2}, {2, 4}})}),
                                               scene(1, 1), kCpu, 4, fake_factory());
  EXPECT_NEAR(at_px(one, 2, 0), 0.5f, 1e-6);
  // Global id 4 has no place in 4 channels, so its 0.25 is dropped rather than moved elsewhere;
  // the total equals channel 2 alone.
  EXPECT_EQ(one.sum().item<float>(), at_px(one, 2, 0));
}

// The left share is the sum of the left classes' channels, held within [1e-6, 0.999999] so that
// neither side of a split gets exactly nothing.
TEST(ForestRouting, LeftClassMassClamped) {
  at::Tensor probs = at::zeros({1, 6, 1, 1});
  probs[0][2][0][0] = 0.3f;
  probs[0][5][0][0] = 0.4f;
  at::Tensor all = at::zeros({1, 3, 1, 1});
  all[0][1][0][0] = 0.25f;
  all[0][2][0][0] = 0.75f;
  struct Case {
    const char* name;
    at::Tensor probs;
    std::vector<int64_t> left;
    float want;
  };
  // The sum is written as 0.3f + 0.4f, not 0.7f, because the comparison below is exact and must
  // round as the code does.
  for (const Case& c : {Case{"two classes", probs, {2, 5}, 0.3f + 0.4f},
                        Case{"id at the channel count ignored", probs, {2, 6, 9}, 0.3f},
                        Case{"no left class", probs, {}, 1e-6f},
                        Case{"all the mass", all, {1, 2}, 0.999999f}}) {
    const at::Tensor p = forest_routing_prob(c.probs, c.left, 6);
    EXPECT_EQ(p.sizes(), (at::IntArrayRef{1, 1, 1, 1})) << c.name;
    EXPECT_EQ(p.item<float>(), c.want) << c.name;
  }
  // Background is not a class that can be routed, so id 0 is refused, and the next call shows that
  // a tensor without its batch dimension is refused too.
  EXPECT_THROW(forest_routing_prob(probs, {0}, 6), ValueError);
  EXPECT_THROW(forest_routing_prob(probs.squeeze(0), {1}, 6), ValueError);
}

// Root [1, 2] with single-class leaves: channel 1 of the result is the root's p_left.
at::Tensor routed_p_left(const std::string& routing, const std::vector<float>& forest_left,
                         const std::vector<float>& router) {
  const int64_t W = static_cast<int64_t>(forest_left.size());
  // Each column is one test pixel. Background stays 0, so the two classes share the whole mass and
  // local 1 is the forest's left share.
  at::Tensor p = at::zeros({3, 1, W});
  for (int64_t w = 0; w < W; ++w) {
    p[1][0][w] = forest_left[w];
    p[2][0][w] = 1.f - forest_left[w];
  }
  // Only the root needs an entry: a single-class leaf takes the weight that reaches it without
  // running a network.
  const TrainedModels models = {{"root", node_of({fake_forest(p, {{1, 1}, {2, 2}})}, sigmoid_router())}};
  const TreeNode tree = *node({1, 2}, node({1}), node({2}));
  const at::Tensor out = cascade_soft_inference(tree, models, scene(1, W), std::nullopt, kCpu, 3,
                                                options_for(routing, fake_factory(), fingerprints_for(router)));
  // Mass is split, not lost: channel 2 holds the rest.
  EXPECT_TRUE(out.select(1, 2).equal(1.0 - out.select(1, 1))) << routing;
  return out.select(1, 1).flatten();
}

TEST(CascadeRouting, LeftShareByMode) {
  // The first five pixels are picked by hand to pair a forest share with a router output; pixel 4
  // gives the forests full certainty, to reach the upper clamp.
  std::vector<float> forest = {0.2f, 0.2f, 0.2f, 0.2f, 1.0f};
  std::vector<float> router = {0.5f, 0.9f, 1.0f, 0.0f, 0.5f};
  // Further pixels where another order of the mixing arithmetic rounds differently.
  std::mt19937 gen(7);
  // The range stays clear of 0 and 1, so these pixels exercise the arithmetic and not the clamps.
  std::uniform_real_distribution<float> u(0.01f, 0.99f);
  for (int i = 0; i < 200; ++i) {
    forest.push_back(u(gen));
    router.push_back(u(gen));
  }
  const at::Tensor f = routed_p_left("forest", forest, router);
  const at::Tensor s = routed_p_left("soft", forest, router);
  const at::Tensor h = routed_p_left("hybrid", forest, router);
  const at::Tensor sig = at::sigmoid(fingerprints_for(router)).flatten();
  for (int64_t w = 0; w < static_cast<int64_t>(forest.size()); ++w) {
    // Hybrid is checked against the shares the other two modes really gave, not the inputs, so
    // rounding in the softmax or the sigmoid cannot blur the exact comparison below.
    const float fw = f[w].item<float>(), sw = s[w].item<float>();
    EXPECT_NEAR(fw, w == 4 ? 0.999999f : forest[w], 1e-7) << w;
    // Exact equality holds because the router's layers pass the fingerprint through unchanged
    // before its sigmoid.
    EXPECT_EQ(sw, sig[w].item<float>()) << w;
    // Single precision: difference, product, sum, clamp.
    const float conf = std::min(std::max(2.0f * std::fabs(sw - 0.5f), 0.f), 1.f);
    // The router pulls the share from the forests' value towards its own in proportion to its
    // confidence; at confidence 0 the forests decide and at 1 the router does.
    const float mix = fw + conf * (sw - fw);
    EXPECT_EQ(h[w].item<float>(), std::min(std::max(mix, 1e-6f), 0.999999f)) << w;
  }
  EXPECT_EQ(f[4].item<float>(), 0.999999f);
  // Soft routing is not clamped: a certain router sends everything one way.
  EXPECT_EQ(s[2].item<float>(), 1.f);
  EXPECT_EQ(s[3].item<float>(), 0.f);
  // Hybrid: 0.5 leaves the forests alone, 0.9 gives confidence 0.8, certainty is clamped.
  EXPECT_NEAR(h[0].item<float>(), 0.2f, 1e-7);
  // Confidence is 2 * |0.9 - 0.5| = 0.8, so the share is 0.2 + 0.8 * (0.9 - 0.2) = 0.76.
  EXPECT_NEAR(h[1].item<float>(), 0.76f, 1e-6);
  EXPECT_EQ(h[2].item<float>(), 0.999999f);
  EXPECT_EQ(h[3].item<float>(), 1e-6f);
}

// Root [1, 2, 3, 4]: left [1, 2] and right [3, 4], both trained with single-class children.
struct ThreeLevel {
  TreeNode tree = *node({1, 2, 3, 4}, node({1, 2}, node({1}), node({2})), node({3, 4}, node({3}), node({4})));
  TrainedModels models;
  at::Tensor fingerprints;
};

ThreeLevel three_level(int64_t H, int64_t W) {
  torch::manual_seed(3);
  // The softmax runs over the class dimension, so each pixel's k + 1 values sum to 1 with a
  // background share among them.
  auto probs = [&](int64_t k) { return at::softmax(at::randn({k + 1, H, W}) * 2, 0); };
  auto router = [] {
    ParamMap s = sigmoid_router();
    // Shifts the output to sigmoid(f + 0.3), so a fingerprint of 0 gives about 0.574 and not an
    // even split.
    s["head.2.bias"].fill_(0.3);
    return s;
  };
  ThreeLevel t;
  // Tags 0 to 3 number the forests in the order a pre-order walk should build them; the root has
  // two so that averaging is covered as well.
  t.models = {{"root", node_of({fake_forest(probs(4), {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 0),
                                fake_forest(probs(4), {{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 1)},
                               router())},
              {"root_L", node_of({fake_forest(probs(2), {{1, 1}, {2, 2}}, 2)}, router())},
              {"root_R", node_of({fake_forest(probs(2), {{1, 3}, {2, 4}}, 3)}, router())}};
  t.fingerprints = at::randn({1, 1, H, W}) * 3;
  return t;
}

TEST(CascadeRouting, EveryPixelKeepsItsMassInEveryMode) {
  // Mass is kept here because every path ends in a single-class leaf. A node that ends the walk
  // with its own forest probabilities would lose its background share.
  const ThreeLevel t = three_level(4, 5);
  for (const char* routing : {"forest", "soft", "hybrid"}) {
    auto log = std::make_shared<FakeLog>();
    const at::Tensor out = cascade_soft_inference(t.tree, t.models, scene(4, 5), std::nullopt, kCpu, 6,
                                                  options_for(routing, fake_factory(log), t.fingerprints));
    ASSERT_EQ(out.sizes(), (at::IntArrayRef{1, 6, 4, 5})) << routing;
    EXPECT_TRUE(out.sum(1).allclose(at::ones({1, 4, 5}), 0, 2e-6)) << routing;
    // Background and channel 5, which belongs to no class of the tree, must stay untouched.
    EXPECT_EQ(out.select(1, 0).abs().max().item<float>(), 0.f) << routing;
    EXPECT_EQ(out.select(1, 5).abs().max().item<float>(), 0.f) << routing;
    // Pre-order, one network at a time; trained routers need no forests.
    if (std::string(routing) == "soft") {
      EXPECT_TRUE(log->built.empty());
    } else {
      EXPECT_EQ(log->built, (std::vector<int64_t>{0, 1, 2, 3})) << routing;
      EXPECT_EQ(log->most_alive, 1) << routing;
    }
  }
}

TEST(CascadeRouting, NodeIdsReachTheirOwnForests) {
  // Root [1..5]: left [1, 2, 3] (leaf [1]; root_L_R [2, 3] with leaves), right [4, 5] trained without children.
  const TreeNode tree =
      *node({1, 2, 3, 4, 5}, node({1, 2, 3}, node({1}), node({2, 3}, node({2}), node({3}))), node({4, 5}));
  // Each node gets different numbers, so a forest looked up under the wrong id changes the result.
  // The second-level key root_L_R shows that the path keeps growing with depth.
  const TrainedModels models = {
      {"root", node_of({fake_forest({0.f, 0.1f, 0.2f, 0.3f, 0.3f, 0.1f}, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}, 0)})},
      {"root_L", node_of({fake_forest({0.f, 0.7f, 0.1f, 0.2f}, {{1, 1}, {2, 2}, {3, 3}}, 1)})},
      {"root_L_R", node_of({fake_forest({0.f, 0.25f, 0.75f}, {{1, 2}, {2, 3}}, 2)})},
      {"root_R", node_of({fake_forest({0.5f, 0.1f, 0.4f}, {{1, 4}, {2, 5}}, 3)})}};
  auto log = std::make_shared<FakeLog>();
  const at::Tensor out = cascade_soft_inference(tree, models, scene(1, 1), std::nullopt, kCpu, 6,
                                                options_for("forest", fake_factory(log)));
  EXPECT_EQ(log->built, (std::vector<int64_t>{0, 1, 2, 3}));
  // The root's left share is 0.1 + 0.2 + 0.3 = 0.6, the mass of classes 1, 2 and 3.
  const float root_left = 0.6f, l_left = 0.7f, lr_left = 0.25f;
  // Class 2 gets 0.6 * 0.3 * 0.25 = 0.045. The childless right node multiplies its raw
  // probabilities by 0.4, giving 0.04 and 0.16; its 0.5 of background is not shared out, so the
  // total is 0.8 and not 1.
  const std::vector<float> want = {0.f,
                                   root_left * l_left,
                                   root_left * (1 - l_left) * lr_left,
                                   root_left * (1 - l_left) * (1 - lr_left),
                                   (1 - root_left) * 0.1f,
                                   (1 - root_left) * 0.4f};
  for (int64_t c = 0; c < 6; ++c) EXPECT_NEAR(at_px(out, c, 0), want[c], 1e-6) << c;
}

TEST(CascadeRouting, LeavesAndChildlessRoots) {
  // Calls the walk as if it had already descended to root_L, with a weight of its own for each
  // pixel. The model map is empty, so whatever comes out is made from the weight alone.
  auto leaf = [](std::vector<int64_t> classes, const at::Tensor& weight) {
    return cascade_soft_inference(*node(std::move(classes)), {}, scene(1, 2), std::nullopt, kCpu, 5,
                                  [&] {
                                    CascadeOptions o = options_for("forest", fake_factory());
                                    o.node_id = "root_L";
                                    o.path_weight = weight;
                                    return o;
                                  }());
  };
  const at::Tensor w = at::tensor({0.25f, 0.5f}).view({1, 1, 1, 2});
  const at::Tensor three = leaf({3}, w);
  EXPECT_TRUE(three.select(1, 3).equal(w.select(1, 0)));
  // 0.25 + 0.5 is the whole weight, which shows that no other channel received any.
  EXPECT_EQ(three.sum().item<float>(), 0.75f);
  // No channel for a class at or above K, none for an untrained node of several classes.
  EXPECT_EQ(leaf({5}, w).abs().sum().item<float>(), 0.f);
  EXPECT_EQ(leaf({1, 2}, w).abs().sum().item<float>(), 0.f);

  // A root without children gives its own probabilities whatever the mode text.
  const TrainedModels models = {{"root", node_of({fake_forest({0.2f, 0.3f, 0.5f}, {{1, 1}, {2, 4}})})}};
  for (const char* routing : {"forest", "xyz"}) {
    const at::Tensor out = cascade_soft_inference(*node({1, 4}), models, scene(1, 1), std::nullopt, kCpu, 5,
                                                  options_for(routing, fake_factory()));
    EXPECT_NEAR(at_px(out, 4, 0), 0.5f, 1e-6) << routing;
  }
}

// The tree splits at the root, so here the mode text does matter; the error must come before any
// network is built.
TEST(CascadeRouting, UnknownModeAtARoutedNode) {
  const TrainedModels models = {{"root", node_of({fake_forest({0.2f, 0.3f, 0.5f}, {{1, 1}, {2, 2}})})}};
  auto log = std::make_shared<FakeLog>();
  try {
    cascade_soft_inference(*node({1, 2}, node({1}), node({2})), models, scene(1, 1), std::nullopt, kCpu, 3,
                           options_for("xyz", fake_factory(log)));
    // Reached only when the call returns normally, so a missing exception fails the test.
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown routing mode: 'xyz'. Use 'hybrid', 'forest', or 'soft'.");
  }
  EXPECT_TRUE(log->built.empty());
}

TEST(CascadeRouting, NodeWithoutRouterIsRoutedByItsForests) {
  ThreeLevel t = three_level(3, 3);
  // Drops the routers but leaves the fingerprints in the options, so the fallback is caused by the
  // missing router state and nothing else.
  for (auto& [id, info] : t.models) info.router_state.reset();
  ::testing::internal::CaptureStdout();
  const at::Tensor forest = cascade_soft_inference(t.tree, t.models, scene(3, 3), std::nullopt, kCpu, 5,
                                                   options_for("forest", fake_factory(), t.fingerprints));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  std::string warnings;
  // One line per split node, in pre-order; the leaves are not routed and give no warning.
  for (const char* id : {"root", "root_L", "root_R"}) {
    warnings += std::string("  ⚠ Node '") + id + "' has no trained router (too few pixels) — routed by its forests\n";
  }
  for (const char* routing : {"soft", "hybrid"}) {
    // Sets a known generator state before the walk; the draw after it must equal the first draw
    // from a fresh seed of 11, so the walk may not consume random numbers.
    torch::manual_seed(11);
    ::testing::internal::CaptureStdout();
    const at::Tensor out = cascade_soft_inference(t.tree, t.models, scene(3, 3), std::nullopt, kCpu, 5,
                                                  options_for(routing, fake_factory(), t.fingerprints));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), warnings) << routing;
    // Bit for bit the same as forest routing: the fallback must not mix in a neutral router value,
    // which could round differently.
    EXPECT_TRUE(out.equal(forest)) << routing;
    // Nothing drawn from the generator: no router was built.
    const at::Tensor next = at::rand({4});
    torch::manual_seed(11);
    EXPECT_TRUE(next.equal(at::rand({4}))) << routing;
  }
}

TEST(CascadeRouting, RouterModesNeedFingerprintsOrTheEncoder) {
  const ThreeLevel t = three_level(2, 2);
  for (const char* routing : {"soft", "hybrid"}) {
    // With routers present but neither fingerprints nor an encoder, the failure has to come before
    // any forest network is built.
    auto log = std::make_shared<FakeLog>();
    EXPECT_THROW(cascade_soft_inference(t.tree, t.models, scene(2, 2), std::nullopt, kCpu, 5,
                                        options_for(routing, fake_factory(log))),
                 ValueError)
        << routing;
    EXPECT_TRUE(log->built.empty()) << routing;
  }
  // Forest routing never needs them.
  EXPECT_NO_THROW(cascade_soft_inference(t.tree, t.models, scene(2, 2), std::nullopt, kCpu, 5,
                                         options_for("forest", fake_factory())));
}

TEST(CascadeRouting, EncoderRunsOnceAtTheRootAndNeverForForests) {
  ThreeLevel t = three_level(2, 2);
  // Routers of a 4-wide fingerprint.
  for (auto& [id, info] : t.models) {
    // Fresh random weights are enough, since the two runs are compared with each other. The state
    // and d_model are replaced together because the fingerprint width must fit both.
    RUZIRouter r(RUZIRouterOptions(4));
    info.router_state = cpu_copy(state_dict(*r));
    info.d_model = 4;
  }
  SpectralSSMEncoder encoder(SpectralSSMEncoderOptions().d_model(4).d_state(2));
  const at::Tensor data = at::randn({1, 12, 2, 2});
  at::Tensor fp;
  {
    // The reference fingerprints are computed in evaluation mode and without gradients, before the
    // loop puts the encoder back into training mode.
    encoder->eval();
    at::NoGradGuard no_grad;
    fp = encoder->forward(data).contiguous();
  }
  for (const char* routing : {"soft", "hybrid"}) {
    // Starts from training mode so that the check after the call can tell whether the walk
    // switched the encoder to evaluation.
    encoder->train();
    const at::Tensor own = cascade_soft_inference(t.tree, t.models, data, encoder, kCpu, 5,
                                                  options_for(routing, fake_factory()));
    EXPECT_FALSE(encoder->is_training()) << routing;
    const at::Tensor given = cascade_soft_inference(t.tree, t.models, data, std::nullopt, kCpu, 5,
                                                    options_for(routing, fake_factory(), fp));
    // Encoding inside the walk must give the same bits as passing precomputed fingerprints with no
    // encoder.
    EXPECT_TRUE(own.equal(given)) << routing;
  }
  encoder->train();
  cascade_soft_inference(t.tree, t.models, data, encoder, kCpu, 5, options_for("forest", fake_factory()));
  // Training mode survives, a visible sign that forest routing left the encoder alone.
  EXPECT_TRUE(encoder->is_training());
}

TEST(InferenceEntry, ClassMapTiesAndEmptyPixels) {
  // Pixel 0: global 1 and 2 tie; pixel 1: all mass on local background; pixel 2: class 2 wins.
  at::Tensor p = at::zeros({3, 1, 3});
  // Local order is background, then global 2, then global 1. Both classes hold 0.4, so picking the
  // first local class would give 2, while picking the lowest global channel gives 1.
  p.select(2, 0).copy_(at::tensor({0.2f, 0.4f, 0.4f}).view({3, 1}));
  // With background not copied, all the global channels are 0 here and the tie falls to channel 0,
  // the unlabelled value.
  p.select(2, 1).copy_(at::tensor({1.f, 0.f, 0.f}).view({3, 1}));
  p.select(2, 2).copy_(at::tensor({0.1f, 0.7f, 0.2f}).view({3, 1}));
  // Local 1 is global 2: the tie goes to the lower global id.
  const TrainedModels models = {{"root", node_of({fake_forest(p, {{1, 2}, {2, 1}})})}};
  const TreeNode tree = *node({1, 2});
  // Has no batch dimension; the check further down repeats the call with a batch of one and
  // expects the same map.
  const at::Tensor data = at::zeros({3, 1, 3});
  const at::Tensor pred = run_inference(tree, models, data, std::nullopt, kCpu, 4, "forest", fake_factory());
  EXPECT_EQ(pred.sizes(), (at::IntArrayRef{1, 3}));
  EXPECT_EQ(pred.scalar_type(), at::kLong);
  EXPECT_EQ(pred.device().type(), c10::kCPU);
  EXPECT_TRUE(pred.equal(at::tensor(std::vector<int64_t>{1, 0, 2}).view({1, 3})));
  EXPECT_TRUE(run_inference(tree, models, data.unsqueeze(0), std::nullopt, kCpu, 4, "forest", fake_factory())
                  .equal(pred));
  // No mode given: hybrid, which needs the encoder.
  EXPECT_THROW(run_inference(*node({1, 2}, node({1}), node({2})), models, data, std::nullopt, kCpu, 4),
               ValueError);
  // Gradient tracking must be on again afterwards, even though the last call left by an exception.
  EXPECT_TRUE(at::GradMode::is_enabled());
}

TEST(InferenceEntry, RefusesABatchOfScenes) {
  const TrainedModels models = {{"root", node_of({fake_forest({0.2f, 0.3f, 0.5f}, {{1, 1}, {2, 2}})})}};
  auto log = std::make_shared<FakeLog>();
  try {
    // The batch is refused before any network is built, and the message names the batch size.
    run_inference(*node({1, 2}), models, at::zeros({2, 3, 1, 1}), std::nullopt, kCpu, 3, "forest", fake_factory(log));
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "run_inference segments one scene; data holds a batch of 2");
  }
  EXPECT_TRUE(log->built.empty());
  EXPECT_TRUE(at::GradMode::is_enabled());
}

TEST(InferenceEntry, RealNetworksMatchTheirOwnForward) {
  // Root [1, 3] of K = 4, two forests of different sizes, leaves [1] and [3], forest routing.
  struct Size {
    int64_t filters, blocks, base;
  };
  std::vector<ForestEntry> forests;
  std::vector<HyperspectralNet> nets;
  torch::manual_seed(5);
  for (const Size& s : {Size{2, 1, 4}, Size{1, 2, 2}}) {
    // 8 bands and 3 outputs, the background and two classes; the entry below must repeat the same
    // sizes so that an equal network can be rebuilt from it.
    HyperspectralNet net(HyperspectralNetOptions(8, 3).num_filters(s.filters).num_blocks(s.blocks).base_filters(s.base));
    ForestEntry e;
    e.state_dict = cpu_copy(state_dict(*net));
    e.local_to_global = {{1, 1}, {2, 3}};
    e.num_classes = 3;
    e.num_bands = 8;
    e.num_filters = s.filters;
    e.num_blocks = s.blocks;
    e.base_filters = s.base;
    forests.push_back(e);
    // The net itself is kept to compute the expected values, while the entry holds its own CPU
    // copy of the parameters.
    nets.push_back(net);
  }
  const NodeInfo info = node_of(forests);
  // Cloned, because plain tensor handles would share storage and change along with any in-place
  // edit, hiding it.
  const std::vector<at::Tensor> before = {forests[0].state_dict.values()[0].clone(),
                                          forests[1].state_dict.values()[0].clone()};
  const TrainedModels models = {{"root", info}};
  const TreeNode tree = *node({1, 3}, node({1}), node({3}));
  const at::Tensor data = at::randn({8, 16, 16});

  at::Tensor want_probs;
  {
    at::NoGradGuard no_grad;
    at::Tensor sum = at::zeros({1, 3, 16, 16});
    for (HyperspectralNet& net : nets) {
      net->eval();
      // Softmax first, then sum, and the division by 2 comes last. The result is compared bit for
      // bit, so averaging in another order could fail by rounding.
      sum.add_(at::softmax(net->forward(data.unsqueeze(0)), 1));
    }
    // Local channel 1 is global class 1, the left leaf, so its mean is the left share.
    const at::Tensor p_left = (sum / 2).narrow(1, 1, 1).clamp(1e-6, 0.999999);
    want_probs = at::zeros({1, 4, 16, 16});
    want_probs.narrow(1, 1, 1).copy_(p_left);
    // The right leaf gets the rest and not its own local channel, so the forests' background share
    // ends up with class 3.
    want_probs.narrow(1, 3, 1).copy_(1.0 - p_left);
  }
  // make_net keeps its default here, so the walk builds real networks from the stored states.
  CascadeOptions o;
  o.routing = "forest";
  const at::Tensor probs = cascade_soft_inference(tree, models, data.unsqueeze(0), std::nullopt, kCpu, 4, o);
  EXPECT_TRUE(probs.equal(want_probs));
  EXPECT_TRUE(run_inference(tree, models, data, std::nullopt, kCpu, 4, "forest").equal(want_probs[0].argmax(0)));
  // The stored parameters stay on the CPU, unchanged.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(info.forests[i].state_dict.values()[0].equal(before[i]));
    EXPECT_EQ(info.forests[i].state_dict.values()[0].device().type(), c10::kCPU);
  }
}

at::Tensor ids(const std::vector<int64_t>& v) { return at::tensor(v, at::kLong).view({1, -1}); }

TEST(PredictionScores, EdgeCases) {
  // The small term in the denominators of dice, precision and recall; the expected values must
  // carry it because they are compared exactly. Kappa uses 1e-10 instead.
  const double e = 1e-8;
  // Chance agreement for the case with label 5: class 1 is 2 of 3 predictions and 1 of 3 labels,
  // giving 2/9. Class 5 lies outside the counted classes and adds nothing.
  const double pe = 0.0 + (2.0 / 3) * (1.0 / 3);
  struct Case {
    const char* name;
    std::vector<int64_t> pred, labels;
    int64_t num_classes;
    MetricSet want;
    ClassIous ious;
  };
  // Pixels labelled 0 or below are left out of every count, so with none remaining the scores are
  // zero. In the second case chance agreement is already 1, so kappa is 0 / 1e-10 = 0 despite
  // perfect accuracy. In the last, accuracy 0 against chance 0.5 gives a kappa close to -1.
  const std::vector<Case> cases = {
      {"no labelled pixel", {1, 2}, {0, -3}, 3, {}, {}},
      {"single class, all right", {2, 2, 2, 1}, {2, 2, 2, 0}, 3,
       {1, 1, 6 / (6 + e), 3 / (3 + e), 3 / (3 + e), 1, 0}, {{2, 1.0}}},
      // Label 5 >= K counts in n and OA; predicted as 1 it is 1's false positive and in p_pred.
      {"label at or above K", {5, 1, 1}, {5, 5, 1}, 3,
       {2.0 / 3, 0.5, 2 / (3 + e), 1 / (2 + e), 1 / (1 + e), 1, (2.0 / 3 - pe) / ((1 - pe) + 1e-10)},
       {{1, 0.5}}},
      {"no class slot", {1, 2}, {1, 2}, 1, {1, 0, 0, 0, 0, 0, 1 / (1 + 1e-10)}, {}},
      {"worse than chance", {2, 1}, {1, 2}, 3,
       {0, 0, 0, 0, 0, 0, (0 - 0.5) / (0.5 + 1e-10)}, {{1, 0.0}, {2, 0.0}}},
  };
  for (const Case& c : cases) {
    const Scores s = compute_ruru_metrics(ids(c.pred), ids(c.labels), c.num_classes);
    const MetricSet& m = s.metrics;
    // Compared as whole vectors with exact equality, so the order of operations in the scoring
    // code is part of what is tested.
    EXPECT_EQ(std::vector<double>({m.oa, m.miou, m.dice, m.precision, m.recall, m.aa, m.kappa}),
              std::vector<double>({c.want.oa, c.want.miou, c.want.dice, c.want.precision, c.want.recall, c.want.aa,
                                   c.want.kappa}))
        << c.name;
    EXPECT_EQ(s.class_ious, c.ious) << c.name;
    EXPECT_EQ(per_class_iou(ids(c.pred), ids(c.labels), c.num_classes), c.ious) << c.name;
  }
  // Same number of pixels but 1 x 2 against 2 x 1: the shapes must agree, not just the counts.
  EXPECT_THROW(compute_ruru_metrics(ids({1, 2}), ids({1, 2}).t(), 3), ValueError);
  EXPECT_THROW(per_class_iou(ids({1}), ids({1, 1}), 3), ValueError);
}

// Splits each line at its first space into a key and the rest. A repeated key keeps the later
// line, and a file that cannot be opened gives an empty map, so the lookups with at() then throw.
std::map<std::string, std::string> fixture_lines(const std::string& name) {
  std::ifstream in(testing::fixture(name));
  std::map<std::string, std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    lines[line.substr(0, space)] = line.substr(space + 1);
  }
  return lines;
}

TEST(PredictionScores, BitExactAgainstSequentialSums) {
  auto lines = fixture_lines("ruru_scores.txt");
  const int64_t num_classes = std::stoll(lines.at("num_classes"));
  auto longs = [&](const std::string& key) {
    std::istringstream in(lines.at(key));
    std::vector<int64_t> v;
    for (int64_t x; in >> x;) v.push_back(x);
    // The view fails unless the line held exactly 5000 numbers, so a truncated fixture cannot pass
    // unnoticed.
    return at::tensor(v, at::kLong).view({50, 100});
  };
  const Scores s = compute_ruru_metrics(longs("pred"), longs("labels"), num_classes);
  std::istringstream in(lines.at("scores"));
  std::vector<double> want;
  for (std::string x; in >> x;) want.push_back(std::stod(x));
  const MetricSet& m = s.metrics;
  // The fixture must list the seven scores in this order, and they have to match without
  // tolerance.
  EXPECT_EQ(std::vector<double>({m.oa, m.miou, m.dice, m.precision, m.recall, m.aa, m.kappa}), want);
  std::istringstream iou_in(lines.at("ious"));
  ClassIous want_ious;
  for (std::string x; iou_in >> x;) {
    // Entries have the form class:iou. The pairs are compared as a sequence, so the order of
    // classes counts as well.
    const size_t colon = x.find(':');
    want_ious.emplace_back(std::stoll(x.substr(0, colon)), std::stod(x.substr(colon + 1)));
  }
  EXPECT_EQ(s.class_ious, want_ious);
  EXPECT_EQ(per_class_iou(longs("pred"), longs("labels"), num_classes), want_ious);
}

}  // namespace
}  // namespace orvane
