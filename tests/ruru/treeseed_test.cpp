/*
 * Checks how a labelled image becomes a class tree: mean spectra per class, the angles between
 * them, then repeated splitting until the depth setting or a lack of classes with pixels stops it.
 * Fixed scenes place classes at chosen angles, so the expected tree can be worked out by hand and
 * compared as printed text. Random scenes have no expected text; there a walk over the tree tests
 * the rules that must hold at each node.
 */
#include "orvane/ruru/treeseed.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "orvane/core/errors.h"

namespace orvane {
namespace {

// One row of pixels over two bands: pixel i has class labels[i] and the spectrum at angle
// degrees[labels[i]] (scaled by its position, which changes no angle); label 0 pixels get noise.
struct AngleScene {
  at::Tensor data, labels;
};
// degrees is indexed by class id and needs an entry for each label used. The result is a {2, 1, n}
// image with {1, n} labels.
AngleScene angle_scene(const std::vector<int64_t>& labels, const std::vector<double>& degrees) {
  const int64_t n = static_cast<int64_t>(labels.size());
  at::Tensor data = at::zeros({2, 1, n}, at::kFloat);
  for (int64_t i = 0; i < n; ++i) {
    // A label 0 pixel i sits at 0.3 * i radians, so it could shift the result if it were counted.
    // With labels 1, 0, 2 and class 2 at 10 degrees, pixel 2 becomes (3 cos 10, 3 sin 10).
    const double t = labels[i] == 0 ? 0.3 * static_cast<double>(i) : degrees[labels[i]] * std::numbers::pi / 180;
    data[0][0][i] = static_cast<float>((1.0 + static_cast<double>(i)) * std::cos(t));
    data[1][0][i] = static_cast<float>((1.0 + static_cast<double>(i)) * std::sin(t));
  }
  return {data, at::tensor(labels, at::kLong).reshape({1, n})};
}

std::string tree_lines(const TreeNode& tree) {
  std::ostringstream out;
  print_tree(tree, out);
  return out.str();
}

TEST(TreeSeed, FixedScenes) {
  struct Case {
    const char* name;
    std::vector<int64_t> labels;
    std::vector<double> degrees;  // by class id, [0] unused
    // One more than the highest class id, since id 0 takes a place: 5 for classes 1 to 4.
    int64_t num_classes;
    DepthMode depth;
    std::string want;
  };
  const std::vector<int64_t> four = {1, 0, 2, 3, 4, 1, 4};
  const std::vector<double> deg4 = {0, 0, 10, 80, 90};
  // In the odd case the farthest pair is 1 and 5, and the differences for classes 1 to 5 are -90,
  // -70, 0, 70 and 90 degrees, so 1, 2 and 3 go left. Among those the pair is 1 and 3 with -45,
  // -25 and 45, so 3 is split off. In the case without pixels, class 5 goes right after a 2 to 2
  // tie at the root, then right again beside class 4.
  const std::vector<Case> cases = {
      {"auto keeps pairs", four, deg4, 5, "auto",
       "root: [1, 2, 3, 4]\n  root_L: [1, 2] (leaf)\n  root_R: [3, 4] (leaf)\n"},
      {"full splits to single classes", four, deg4, 5, "full",
       "root: [1, 2, 3, 4]\n  root_L: [1, 2]\n    root_L_L: [1] (leaf)\n    root_L_R: [2] (leaf)\n"
       "  root_R: [3, 4]\n    root_R_L: [3] (leaf)\n    root_R_R: [4] (leaf)\n"},
      {"depth 0 leaves the root", four, deg4, 5, int64_t{0}, "root: [1, 2, 3, 4] (leaf)\n"},
      {"depth 1", four, deg4, 5, int64_t{1}, "root: [1, 2, 3, 4]\n  root_L: [1, 2] (leaf)\n  root_R: [3, 4] (leaf)\n"},
      // Five classes: the first three by sam(c, 1) - sam(c, 5) go left.
      {"odd count", {1, 2, 3, 4, 5}, {0, 0, 10, 45, 80, 90}, 6, "auto",
       "root: [1, 2, 3, 4, 5]\n  root_L: [1, 2, 3]\n    root_L_L: [1, 2] (leaf)\n    root_L_R: [3] (leaf)\n"
       "  root_R: [4, 5] (leaf)\n"},
      // Class 5 has no pixel: it joins the side with fewer classes (a tie goes right), and a node
      // with one class that has pixels is a leaf.
      {"class without pixels", four, {0, 0, 10, 80, 90, 0}, 6, "full",
       "root: [1, 2, 3, 4, 5]\n  root_L: [1, 2]\n    root_L_L: [1] (leaf)\n    root_L_R: [2] (leaf)\n"
       "  root_R: [3, 4, 5]\n    root_R_L: [3] (leaf)\n    root_R_R: [4, 5] (leaf)\n"},
      // Spectra of one direction: every angle exactly 0, so the pair is (1, 2) and the order is by id.
      {"all angles equal", {1, 2, 3}, {0, 0, 0, 0}, 4, "full",
       "root: [1, 2, 3]\n  root_L: [1, 2]\n    root_L_L: [1] (leaf)\n    root_L_R: [2] (leaf)\n"
       "  root_R: [3] (leaf)\n"},
      {"one class", {0, 1, 1}, {0, 0}, 2, "full", "root: [1] (leaf)\n"},
      {"two classes, one with pixels", {0, 2, 2}, {0, 0, 40}, 3, "full", "root: [1, 2] (leaf)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AngleScene s = angle_scene(c.labels, c.degrees);
    RuruTree r = build_ruru_tree(s.data, s.labels, c.num_classes, c.depth);
    EXPECT_EQ(tree_lines(r.tree), c.want);
    EXPECT_NO_THROW(check_tree(r.tree, c.num_classes));
  }
}

TEST(TreeSeed, MeansAndAngles) {
  // Class 1: two pixels (1, 0) and (3, 0); class 2: (0, 2); class 3: a zero spectrum; class 4 none.
  at::Tensor data = at::tensor({1.f, 3.f, 0.f, 0.f, 5.f, 0.f, 0.f, 2.f, 0.f, 7.f}, at::kFloat).reshape({2, 1, 5});
  at::Tensor labels = at::tensor({1, 1, 2, 3, 0}, at::kLong).reshape({1, 5});
  // Copies of an at::Tensor share storage, so clones are needed: a change made in place would show
  // up in a plain copy too and go unnoticed.
  const at::Tensor data_before = data.clone(), labels_before = labels.clone();
  RuruTree r = build_ruru_tree(data, labels, 5, "full");
  EXPECT_EQ(r.means.scalar_type(), at::kDouble);
  EXPECT_TRUE(at::equal(r.means, at::tensor({2.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 0.0}, at::kDouble).reshape({4, 2})));
  const double h = std::numbers::pi / 2;
  // Row c - 1 belongs to class c. The zero spectrum of class 3 counts as a right angle from
  // classes 1 and 2 but as 0 from itself; class 4 has no pixels, so its row and column stay 0.
  EXPECT_TRUE(at::equal(r.sam_matrix, at::tensor({0.0, h, h, 0.0, h, 0.0, h, 0.0, h, h, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
                                                 at::kDouble)
                                          .reshape({4, 4})));
  EXPECT_TRUE(at::equal(data, data_before));
  EXPECT_TRUE(at::equal(labels, labels_before));
}

TEST(TreeSeed, RefusesUnknownDepthAndEmptyScenes) {
  AngleScene s = angle_scene({1, 2}, {0, 0, 90});
  // A sign or a fraction makes a number in text form no whole number, and case matters, so Auto is
  // not auto.
  for (const DepthMode& d : {DepthMode("deep"), DepthMode("-2"), DepthMode(""), DepthMode("2.5"), DepthMode("Auto"),
                             DepthMode(int64_t{-1})}) {
    const std::string text = std::holds_alternative<std::string>(d) ? std::get<std::string>(d) : "-1";
    try {
      build_ruru_tree(s.data, s.labels, 3, d);
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown tree depth '" + text + "': use auto, full or a whole number");
    }
  }
  // The depth is checked first, even where nothing could be built.
  EXPECT_THROW(build_ruru_tree(at::zeros({2, 2, 2}), at::zeros({3, 3}, at::kLong), 3, "deep"), ValueError);
  // Label 0 is no class, so a map of zeros gives nothing to build a tree from.
  EXPECT_THROW(build_ruru_tree(at::zeros({2, 1, 2}), at::zeros({1, 2}, at::kLong), 3, "auto"), ValueError);
  EXPECT_THROW(build_ruru_tree(at::zeros({2, 2, 2}), at::zeros({3, 3}, at::kLong), 3, "auto"), ValueError);
}

// Random label maps (classes missing, zero spectra, repeated spectra) under every kind of depth
// setting: the tree meets what the tree trainer and the cascade require, and the depth rule holds.
TEST(TreeSeed, RequirementsHoldOnRandomScenes) {
  // With a fixed seed the scenes repeat from run to run under the same standard library, so a
  // failing trial number can be reproduced.
  std::mt19937 gen(7);
  auto uniform = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(gen); };
  const std::vector<DepthMode> depths = {int64_t{0}, int64_t{1}, int64_t{2}, int64_t{3}, std::string("auto"),
                                         std::string("full")};
  for (int trial = 0; trial < 300; ++trial) {
    const int64_t H = uniform(1, 6), W = uniform(1, 6), C = uniform(1, 4), K = uniform(2, 12);
    at::Tensor labels = at::empty({H, W}, at::kLong);
    at::Tensor data = at::empty({C, H, W}, at::kFloat);
    std::vector<float> palette;  // few distinct values, so angles repeat and tie
    for (int i = 0; i < 3; ++i) palette.push_back(static_cast<float>(uniform(-2, 3)));
    for (int64_t r = 0; r < H; ++r) {
      for (int64_t c = 0; c < W; ++c) {
        labels[r][c] = uniform(0, 2) == 0 ? 0 : uniform(1, K - 1);
        for (int64_t b = 0; b < C; ++b) data[b][r][c] = palette[uniform(0, 2)];
      }
    }
    // The labels drawn above may all be 0, which the builder refuses; this gives at least one
    // pixel a class.
    labels[uniform(0, H - 1)][uniform(0, W - 1)] = uniform(1, K - 1);
    std::vector<bool> has(K, false);
    for (int64_t i = 0; i < H * W; ++i) has[labels.view(-1)[i].item<int64_t>()] = true;
    const DepthMode depth = depths[trial % depths.size()];
    SCOPED_TRACE("trial " + std::to_string(trial));
    RuruTree r = build_ruru_tree(data, labels, K, depth);
    ASSERT_NO_THROW(check_tree(r.tree, K));
    // Ties between repeated angles must be broken the same way each time.
    EXPECT_EQ(tree_lines(build_ruru_tree(data, labels, K, depth).tree), tree_lines(r.tree));

    std::function<void(const TreeNode&, int64_t)> visit = [&](const TreeNode& n, int64_t level) {
      int64_t with_pixels = 0;
      for (int64_t c : n.classes) with_pixels += has[c] ? 1 : 0;
      EXPECT_GE(with_pixels, 1) << tree_lines(r.tree);
      EXPECT_TRUE(std::is_sorted(n.classes.begin(), n.classes.end()));
      EXPECT_EQ(n.left == nullptr, n.right == nullptr);
      if (n.has_children()) {
        EXPECT_GE(with_pixels, 2);
        // A node at level d may not be split, so depth 1 lets just the root have children.
        if (const int64_t* d = std::get_if<int64_t>(&depth)) EXPECT_LT(level, *d);
        if (depth == DepthMode("auto")) EXPECT_GT(n.classes.size(), 2u);
        visit(*n.left, level + 1);
        visit(*n.right, level + 1);
      } else if (with_pixels >= 2) {
        // Only the depth setting stops a node that could be split.
        const int64_t* d = std::get_if<int64_t>(&depth);
        // Under full neither side can hold, so a leaf with two or more such classes fails there.
        // Depth 2 accepts it at level 2, and auto accepts it with at most two classes in total.
        EXPECT_TRUE((d && level == *d) || (depth == DepthMode("auto") && n.classes.size() <= 2)) << tree_lines(r.tree);
      }
    };
    visit(r.tree, 0);

    const at::Tensor s = r.sam_matrix;
    EXPECT_TRUE(at::equal(s, s.t()));
    for (int64_t c = 1; c < K; ++c) {
      EXPECT_EQ(s[c - 1][c - 1].item<double>(), 0.0);
      if (!has[c]) {
        // Taking abs first keeps values of opposite sign from cancelling in the sum.
        EXPECT_EQ(s[c - 1].abs().sum().item<double>(), 0.0);
        EXPECT_EQ(r.means[c - 1].abs().sum().item<double>(), 0.0);
      } else {
        const at::Tensor mask = labels == c;
        for (int64_t b = 0; b < C; ++b) {
          // The reference mean is also taken in double; the small tolerance allows for a different
          // order of summation.
          EXPECT_NEAR(r.means[c - 1][b].item<double>(), data[b].masked_select(mask).to(at::kDouble).mean().item<double>(),
                      1e-12);
        }
      }
    }
  }
}

TEST(TreeSeed, PrintsOneLinePerNodeInPreOrder) {
  TreeNode root;
  root.classes = {1, 10, 11};
  root.left = std::make_shared<TreeNode>(TreeNode{{10}, nullptr, nullptr});
  root.right = std::make_shared<TreeNode>(TreeNode{{1, 11}, nullptr, nullptr});
  // The text must match exactly: two spaces of indent for a level, and the left child before the
  // right.
  EXPECT_EQ(tree_lines(root), "root: [1, 10, 11]\n  root_L: [10] (leaf)\n  root_R: [1, 11] (leaf)\n");
}

}  // namespace
}  // namespace orvane
