#include "orvane/ruru/gatehead.h"

#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/linear.h>
#include <torch/optim/adamw.h>

#include <iostream>
#include <set>

#include "orvane/core/errors.h"
#include "orvane/core/fmt.h"
#include "orvane/core/params.h"

namespace orvane {

RUZIRouterImpl::RUZIRouterImpl(const RUZIRouterOptions& options) {
  // One layer per statement: the construction order is the order of the initial-weight draws.
  torch::nn::Sequential layers;
  layers->push_back(torch::nn::Linear(options.d_model(), 32));
  layers->push_back(torch::nn::ReLU(torch::nn::ReLUOptions(/*inplace=*/true)));
  layers->push_back(torch::nn::Linear(32, 1));
  head = register_module("head", layers);
}

at::Tensor RUZIRouterImpl::forward(const at::Tensor& fingerprints) {
  if (fingerprints.dim() == 4) {
    const int64_t B = fingerprints.size(0), D = fingerprints.size(1);
    const int64_t H = fingerprints.size(2), W = fingerprints.size(3);
    // Pixels in row-major order of (b, h, w), routed in one batched product.
    at::Tensor flat = fingerprints.permute({0, 2, 3, 1}).reshape({-1, D});
    at::Tensor p = torch::sigmoid(head->forward(flat));
    return p.reshape({B, H, W});
  }
  return torch::sigmoid(head->forward(fingerprints)).squeeze(-1);
}

namespace {

struct PreparedSplit {
  at::Tensor fingerprints;  // n x d_model, CPU
  at::Tensor targets;       // n float32, 1.0 under the left child
};

std::set<int64_t> class_set(const std::shared_ptr<TreeNode>& child, const char* key) {
  if (!child) throw KeyError(key);
  return {child->classes.begin(), child->classes.end()};
}

// The pixels of `coords` whose global label belongs to the node, in the order of `coords`;
// absent when fewer than 2 remain.
std::optional<PreparedSplit> prepare_split(const at::Tensor& coords, const at::Tensor& labels,
                                           const at::Tensor& fp_map, const std::set<int64_t>& left_classes,
                                           const std::set<int64_t>& node_classes) {
  if (coords.numel() == 0) return std::nullopt;
  if (coords.dim() != 2 || coords.size(1) != 2) {
    throw ValueError("pixel coordinates must be an n x 2 array of (row, column) pairs");
  }
  at::Tensor c = coords.to(at::kLong);
  at::Tensor rows = c.select(1, 0), cols = c.select(1, 1);
  at::Tensor global = labels.index({rows, cols}).to(at::kLong).contiguous();

  std::vector<int64_t> kept;
  std::vector<float> targets;
  const int64_t* g = global.data_ptr<int64_t>();
  for (int64_t i = 0; i < global.numel(); ++i) {
    if (!node_classes.count(g[i])) continue;
    kept.push_back(i);
    targets.push_back(left_classes.count(g[i]) ? 1.0f : 0.0f);
  }
  if (kept.size() < 2) return std::nullopt;

  at::Tensor keep = torch::tensor(kept, at::kLong);
  PreparedSplit split;
  split.fingerprints = fp_map.index({rows.index_select(0, keep), cols.index_select(0, keep)});
  split.targets = torch::tensor(targets, at::kFloat);
  return split;
}

// Fraction of pixels whose prediction (p > 0.5, so 0.5 itself means right) equals the target,
// averaged in single precision as the tensor library averages.
double accuracy(RUZIRouter& router, const at::Tensor& x, const at::Tensor& t) {
  at::Tensor hit = (router->forward(x) > 0.5).to(at::kFloat) == t;
  return hit.to(at::kFloat).mean().item<double>();
}

}  // namespace

at::Tensor router_sample_weights(const at::Tensor& targets) {
  const int64_t n_left = (targets == 1.0).sum().item<int64_t>();
  const int64_t n_right = (targets == 0.0).sum().item<int64_t>();
  if (n_left == 0 || n_right == 0) return at::ones_like(targets);
  const double total = static_cast<double>(n_left + n_right);
  const double w_left = total / (2.0 * static_cast<double>(n_left));
  const double w_right = total / (2.0 * static_cast<double>(n_right));
  return at::where(targets == 1.0, at::full_like(targets, w_left), at::full_like(targets, w_right));
}

std::optional<RUZIRouter> train_router(const TreeNode& node, const at::Tensor& labels,
                                       const at::Tensor& train_coords, const at::Tensor& val_coords,
                                       const at::Tensor& fp_map, const TrainRouterOptions& options) {
  // No epoch would leave no training accuracy to report.
  if (options.epochs() < 1) throw ValueError("epochs must be at least 1");
  const at::Device device = options.device();

  // A class listed under both children counts as left.
  const std::set<int64_t> left_classes = class_set(node.left, "left");
  const std::set<int64_t> right_classes = class_set(node.right, "right");
  std::set<int64_t> node_classes = left_classes;
  node_classes.insert(right_classes.begin(), right_classes.end());

  std::optional<PreparedSplit> train = prepare_split(train_coords, labels, fp_map, left_classes, node_classes);
  std::optional<PreparedSplit> val = prepare_split(val_coords, labels, fp_map, left_classes, node_classes);
  if (!train || train->targets.size(0) < 4) return std::nullopt;

  const int64_t n_left = (train->targets == 1.0).sum().item<int64_t>();
  const int64_t n_right = (train->targets == 0.0).sum().item<int64_t>();

  const at::Tensor sample_weights = router_sample_weights(train->targets).to(device);

  const at::Tensor x_train = train->fingerprints.to(device);
  const at::Tensor y_train = train->targets.to(device);
  const bool has_val = val.has_value();  // a present split holds at least 2 pixels
  at::Tensor x_val, y_val;
  if (has_val) {
    x_val = val->fingerprints.to(device);
    y_val = val->targets.to(device);
  }

  RUZIRouter router(RUZIRouterOptions(options.d_model()));
  router->to(device);
  torch::optim::AdamW optimizer(router->parameters(),
                                torch::optim::AdamWOptions(options.lr()).weight_decay(1e-4));

  BestState best;
  double train_acc = 0.0;

  for (int64_t epoch = 1; epoch <= options.epochs(); ++epoch) {
    router->train();
    at::Tensor p = router->forward(x_train);
    // The mean divides by the pixel count, not by the sum of the weights.
    at::Tensor loss =
        (at::binary_cross_entropy(p, y_train, {}, at::Reduction::None) * sample_weights).mean();
    optimizer.zero_grad();
    loss.backward();
    optimizer.step();

    if (epoch == options.epochs() || (has_val && epoch % 50 == 0)) {
      router->eval();
      torch::NoGradGuard no_grad;
      train_acc = accuracy(router, x_train, y_train);
      if (has_val) {
        best.offer(accuracy(router, x_val, y_val), *router);
      }
    }
  }

  if (has_val) {
    std::cout << "    Router: train_acc=" << fixed(train_acc, 4) << " | val_acc=" << fixed(best.best(), 4)
              << " | left=" << n_left << " right=" << n_right << "\n";
  } else {
    std::cout << "    Router: train_acc=" << fixed(train_acc, 4) << " | no val | left=" << n_left
              << " right=" << n_right << "\n";
  }
  // Taken after the line: without validation, or when no accuracy beat 0, the final parameters.
  const ParamMap best_state = best.kept_or_current(*router);

  router->to(at::kCPU);
  load_state_dict(*router, best_state);
  router->eval();
  return router;
}

}  // namespace orvane
