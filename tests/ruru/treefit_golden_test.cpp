// A whole tree training on the tiny scene of tests/fixtures/gen/treefit_golden.py against the
// values PyTorch gave there: what is deterministic (rows, epochs, random draws, initial weights)
// exactly, what training computes within measured tolerances.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <cmath>
#include <iostream>
#include <sstream>

#include "golden.h"
#include "orvane/ruru/treefit.h"
#include "one_thread.h"
#include "test_util.h"

namespace orvane {
namespace {

class TreefitGolden : public testing::OneThreadTest {};

using testing::GoldenCase;

struct GoldenScene {
  at::Tensor data, labels, fp_map, train, val;
  int64_t D = 0;
  explicit GoldenScene(const GoldenCase& g) {
    auto size = GoldenCase::numbers(g.one("size"));
    const int64_t C = static_cast<int64_t>(size[0]), H = static_cast<int64_t>(size[1]);
    const int64_t W = static_cast<int64_t>(size[2]);
    D = static_cast<int64_t>(size[3]);
    data = g.floats("data", {C, H, W});
    labels = g.longs("labels", {H, W});
    fp_map = g.floats("fp_map", {H, W, D});
    train = g.longs("train_coords", {-1, 2});
    val = g.longs("val_coords", {-1, 2});
  }
};

TreeNode golden_tree() {
  auto leaf = [](std::vector<int64_t> c) { return std::make_shared<TreeNode>(TreeNode{std::move(c), nullptr, nullptr}); };
  return TreeNode{{1, 2, 3, 4}, std::make_shared<TreeNode>(TreeNode{{2, 1}, leaf({1}), leaf({2})}), leaf({3, 4})};
}

// The trainer's default learning rate keeps the run non-chaotic; at it the root's two forests
// stop early (epochs 12 and 8), the children run their seven epochs.
TrainTreeOptions golden_options(int64_t d_model) {
  return TrainTreeOptions()
      .ssm_d_model(d_model)
      .base_epochs(14)
      .num_forests(2)
      .base_filters(4)
      .num_filters(2)
      .num_blocks(1)
      .lr(1e-4)
      .device(at::kCPU)
      .patience(8)
      .min_epochs(4)
      .leaf_forests(3)
      .warmup_epochs(2)
      .val_interval(4);
}

TrainedModels quiet_train_tree(const GoldenScene& s, const TrainTreeOptions& o) {
  std::ostringstream out;
  auto* old = std::cout.rdbuf(out.rdbuf());
  TrainedModels m = train_tree(golden_tree(), s.data, s.labels, 4, s.train, s.val, s.fp_map, o);
  std::cout.rdbuf(old);
  return m;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) out.push_back(item);
  return out;
}

// CRC-32 (the zlib polynomial) of a tensor's bytes.
uint32_t crc32_of(const at::Tensor& t) {
  const at::Tensor c = t.contiguous();
  const auto* p = static_cast<const unsigned char*>(c.data_ptr());
  const size_t n = static_cast<size_t>(c.numel()) * c.element_size();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST_F(TreefitGolden, ForestZeroStartsFromTheSameWeightsAtEveryNodeOfItsClassCount) {
  const auto golden = testing::read_golden("treefit_golden.txt");
  const GoldenScene s(golden.at("scene"));
  // No epoch: every forest keeps the weights it was built with.
  const TrainedModels m = quiet_train_tree(s, golden_options(s.D).base_epochs(0).num_forests(1));
  const ParamMap& left = find_node(m, "root_L")->forests.at(0).state_dict;
  const ParamMap& right = find_node(m, "root_R")->forests.at(0).state_dict;
  const auto crcs = golden.at("init").all("crc");
  ASSERT_EQ(left.size(), crcs.size());
  for (size_t i = 0; i < crcs.size(); ++i) {
    const auto f = split(crcs[i], ' ');
    ASSERT_EQ(left.keys()[i], f[0]);
    EXPECT_EQ(left[f[0]].numel(), std::stoll(f[1])) << f[0];
    EXPECT_EQ(crc32_of(left[f[0]]), std::stoul(f[2])) << f[0];
    EXPECT_TRUE(torch::equal(left[f[0]], right[f[0]])) << f[0];
  }
}

TEST_F(TreefitGolden, WholeRunMatchesPyTorch) {
  const auto golden = testing::read_golden("treefit_golden.txt");
  const GoldenScene s(golden.at("scene"));
  const GoldenCase& want = golden.at("run");
  testing::TempDir dir;
  torch::manual_seed(0);
  const TrainedModels m = quiet_train_tree(s, golden_options(s.D).out_dir(dir.path()));
  const at::Tensor after = at::rand({4});

  // The random stream after the run: same count of draws (initialisations, loaders, dropout, routers).
  const auto after_want = GoldenCase::numbers(want.one("after"));
  for (int64_t i = 0; i < 4; ++i) EXPECT_EQ(after[i].item<float>(), static_cast<float>(after_want[i])) << i;

  // Nodes and forest counts.
  const auto nodes = want.all("node");
  ASSERT_EQ(m.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto f = split(nodes[i], ' ');
    EXPECT_EQ(m[i].first, f[0]);
    EXPECT_EQ(m[i].second.forests.size(), std::stoul(f[1])) << f[0];
  }

  // History rows: ids, forests and epochs exactly; values within tolerance.
  const auto rows = want.all("row");
  const auto got = split(testing::read_text(dir.file("training_history.csv")), '\n');
  ASSERT_EQ(got.size(), rows.size());
  double worst_row = 0.0;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(got[i].back(), '\r');
    const auto g = split(got[i].substr(0, got[i].size() - 1), ',');
    const auto w = split(rows[i], ',');
    ASSERT_EQ(g.size(), w.size()) << rows[i];
    for (size_t k = 0; k < g.size(); ++k) {
      if (i == 0 || k < 3) {
        EXPECT_EQ(g[k], w[k]) << rows[i];
      } else {
        const double d = std::abs(std::stod(g[k]) - std::stod(w[k])) / std::max(1.0, std::abs(std::stod(w[k])));
        worst_row = std::max(worst_row, d);
      }
    }
  }

  // Kept parameters of every forest (count exactly, sums within tolerance) and the routers.
  double worst_forest = 0.0;
  for (const std::string& line : want.all("forest")) {
    const auto f = split(line, ' ');
    const auto path = split(f[0], '/');
    const ParamMap& state = find_node(m, path[0])->forests.at(std::stoul(path[1])).state_dict;
    const at::Tensor t = state[path[2]].to(at::kDouble).reshape(-1).contiguous();
    ASSERT_EQ(t.numel(), std::stoll(f[1])) << f[0];
    double sum = 0.0, sq = 0.0;
    const double* d = t.data_ptr<double>();
    for (int64_t j = 0; j < t.numel(); ++j) {
      sum += d[j];
      sq += d[j] * d[j];
    }
    // The step counters of batch normalisation tell the kept epoch, which training decides.
    if (state[path[2]].scalar_type() == at::kLong) continue;
    const double scale = std::max(1.0, std::sqrt(std::stod(f[3])));
    worst_forest = std::max({worst_forest, std::abs(sum - std::stod(f[2])) / scale,
                             std::abs(std::sqrt(sq) - std::sqrt(std::stod(f[3]))) / scale});
  }
  double worst_router = 0.0;
  size_t routers = 0;
  for (const std::string& line : want.all("router")) {
    const auto space = line.find(' ');
    const auto path = split(line.substr(0, space), '/');
    const NodeInfo* info = find_node(m, path[0]);
    ASSERT_TRUE(info->router_state.has_value()) << path[0];
    const at::Tensor t = (*info->router_state)[path[1]].to(at::kDouble).reshape(-1).contiguous();
    const auto v = GoldenCase::numbers(line.substr(space));
    ASSERT_EQ(t.numel(), static_cast<int64_t>(v.size()));
    for (size_t j = 0; j < v.size(); ++j) worst_router = std::max(worst_router, std::abs(t[j].item<double>() - v[j]));
    ++routers;
  }
  EXPECT_EQ(routers, 8u);  // root and root_L
  std::cout << "treefit golden differences: history " << worst_row << ", forests " << worst_forest << ", routers "
            << worst_router << "\n";
  // One thread on the machine that made the file gives every value to the bit. Other thread
  // counts (and other processors' kernels) change the last bits of the convolutions; at learning
  // rate 1e-4 they stay small: measured over 1, 2, 3, 4 and 8 threads, rows up to 1.1e-4
  // (relative, as printed to six decimals), kept weights up to 1.4e-3 (sum over a tensor relative
  // to its norm). At 0.02 training was chaotic there: rows spread by 0.30, kept weights by 22. The
  // routers learn from fixed fingerprints from an initialisation fixed by the random stream, so
  // they agree to the bit at every thread count.
  EXPECT_LE(worst_row, 5e-4);
  EXPECT_LE(worst_forest, 5e-3);
  EXPECT_LE(worst_router, 1e-5);
}

}  // namespace
}  // namespace orvane
