#include "orvane/ruru/treewalk.h"

#include <ATen/ATen.h>

#include <iostream>
#include <sstream>

#include "orvane/core/device.h"
#include "orvane/core/errors.h"
#include "orvane/core/params.h"
#include "orvane/models/fullseg.h"
#include "orvane/ruru/gatehead.h"

namespace orvane {

namespace {

void require_batch(const at::Tensor& t, const char* name) {
  if (t.dim() != 4) {
    throw ValueError(std::string(name) + " must have 4 axes (B x C x H x W), got " + std::to_string(t.dim()));
  }
}

// Whether class `id` has a channel among `channels`. Ids at or above the count are skipped;
// an id below 1 would index from the end of the class axis.
bool has_channel(int64_t id, int64_t channels) {
  if (id < 1) throw ValueError("class id " + std::to_string(id) + " is below 1");
  return id < channels;
}

// The router's p_left (B x 1 x H x W) from the CPU fingerprints, by a router rebuilt on the CPU.
at::Tensor router_p_left(const NodeInfo& info, const at::Tensor& fingerprints) {
  RUZIRouter router(RUZIRouterOptions(info.d_model));
  load_state_dict(*router, *info.router_state);
  router->eval();
  at::NoGradGuard no_grad;
  return router->forward(fingerprints).unsqueeze(1);
}

}  // namespace

NetFactory hyperspectral_net_factory() {
  return [](const ForestEntry& info, c10::Device device) -> ForestNet {
    HyperspectralNet net(HyperspectralNetOptions(info.num_bands, info.num_classes)
                             .num_filters(info.num_filters)
                             .num_blocks(info.num_blocks)
                             .base_filters(info.base_filters));
    net->to(device);
    load_state_dict(*net, moved_to(info.state_dict, device));
    net->eval();
    return [net](const at::Tensor& x) mutable { return net->forward(x); };
  };
}

at::Tensor get_global_soft_probs(const NodeInfo& node_info, const at::Tensor& data, c10::Device device,
                                 int64_t num_global_classes, const NetFactory& make_net) {
  const std::vector<ForestEntry>& forests = node_info.forests;
  if (forests.empty()) throw ValueError("the node has no forests");
  // All forests of a node share the class layout of the first.
  const IdMap& local_to_global = forests.front().local_to_global;
  require_batch(data, "data");
  const int64_t B = data.size(0), H = data.size(2), W = data.size(3);
  at::Tensor prob_sum = at::zeros({B, forests.front().num_classes, H, W}, at::TensorOptions(at::kFloat).device(device));
  for (const ForestEntry& info : forests) {
    {
      // One network on the device at a time: built, run and dropped before the next.
      ForestNet net = make_net(info, device);
      at::NoGradGuard no_grad;
      at::Tensor logits = net(data.to(device));
      prob_sum.add_(at::softmax(logits, 1));
    }
    if (device.type() != c10::kCPU) device::release_cache();
  }
  const at::Tensor prob_avg = (prob_sum / static_cast<int64_t>(forests.size())).to(at::kCPU);
  at::Tensor global_probs = at::zeros({B, num_global_classes, H, W}, at::kFloat);
  // Local channel 0 (none of the node's classes) is never copied.
  for (const auto& [local_id, global_id] : local_to_global) {
    if (has_channel(global_id, num_global_classes)) global_probs.select(1, global_id).copy_(prob_avg.select(1, local_id));
  }
  return global_probs;
}

at::Tensor forest_routing_prob(const at::Tensor& node_probs, const std::vector<int64_t>& left_classes,
                               int64_t num_global_classes) {
  (void)num_global_classes;  // the channel count of node_probs bounds the ids
  require_batch(node_probs, "node_probs");
  const int64_t B = node_probs.size(0), G = node_probs.size(1), H = node_probs.size(2), W = node_probs.size(3);
  at::Tensor p_left = at::zeros({B, 1, H, W}, at::kFloat);
  for (int64_t c : left_classes) {
    if (has_channel(c, G)) p_left.add_(node_probs.narrow(1, c, 1));
  }
  return p_left.clamp(1e-6, 0.999999);
}

at::Tensor cascade_soft_inference(const TreeNode& tree, const TrainedModels& trained_models, const at::Tensor& data,
                                  const std::optional<SpectralSSMEncoder>& ssm_encoder, c10::Device device,
                                  int64_t num_global_classes, const CascadeOptions& options) {
  const std::string& routing = options.routing;
  const int64_t K = num_global_classes;
  require_batch(data, "data");
  const int64_t B = data.size(0), H = data.size(2), W = data.size(3);

  std::optional<at::Tensor> fingerprints = options.fingerprints;
  if (!fingerprints && (routing == "hybrid" || routing == "soft")) {
    if (!ssm_encoder) {
      throw ValueError("routing '" + routing + "' needs the spectral encoder (or fingerprints); none was given");
    }
    // Once per descent: the recursion hands the CPU fingerprints down.
    SpectralSSMEncoder encoder = *ssm_encoder;
    encoder->eval();
    at::NoGradGuard no_grad;
    at::Tensor fp_gpu = encoder->forward(data.to(device));
    fingerprints = fp_gpu.to(at::kCPU);
  }
  const at::Tensor path_weight = options.path_weight ? *options.path_weight : at::ones({B, 1, H, W}, at::kFloat);

  const NodeInfo* node_info = find_node(trained_models, options.node_id);
  if (node_info == nullptr) {
    at::Tensor global_probs = at::zeros({B, K, H, W}, at::kFloat);
    if (tree.classes.size() == 1 && has_channel(tree.classes[0], K)) global_probs.select(1, tree.classes[0]).fill_(1.0);
    return global_probs * path_weight;
  }
  // The node's own probabilities: its result at a leaf, the forest estimate of p_left otherwise.
  // Soft routing by a trained router does not need them, so those forests are not run.
  const auto node_probs = [&] { return get_global_soft_probs(*node_info, data, device, K, options.make_net); };
  if (tree.left == nullptr && tree.right == nullptr) return node_probs() * path_weight;

  // One child would lose the other child's share of the mass (and forest routing needs the left one).
  if (!tree.has_children()) throw ValueError("Node '" + options.node_id + "' has exactly one child");
  const std::vector<int64_t>& left_classes = tree.left->classes;
  // A node whose router was never trained is routed by its forests; a fresh router would route
  // by parameters drawn at random.
  const bool untrained_router = !node_info->router_state.has_value();
  if (untrained_router && (routing == "soft" || routing == "hybrid")) {
    std::cout << "  ⚠ Node '" << options.node_id << "' has no trained router (too few pixels) — routed by its forests"
              << std::endl;
  }
  at::Tensor p_left;
  if (routing == "forest") {
    p_left = forest_routing_prob(node_probs(), left_classes, K);
  } else if (routing == "soft") {
    p_left = untrained_router ? forest_routing_prob(node_probs(), left_classes, K)
                              : router_p_left(*node_info, *fingerprints);
  } else if (routing == "hybrid") {
    const at::Tensor f_p_left = forest_routing_prob(node_probs(), left_classes, K);
    if (untrained_router) {
      // Router confidence 0: the forest estimate alone (already inside the clamp bounds).
      p_left = f_p_left;
    } else {
      const at::Tensor ssm_p_left = router_p_left(*node_info, *fingerprints);
      const at::Tensor ssm_confidence = (2.0 * (ssm_p_left - 0.5).abs()).clamp(0, 1);
      // Single precision, in this order: difference, product, sum, clamp.
      const at::Tensor diff = ssm_p_left - f_p_left;
      const at::Tensor step = ssm_confidence * diff;
      p_left = (f_p_left + step).clamp(1e-6, 0.999999);
    }
  } else {
    throw ValueError("Unknown routing mode: '" + routing + "'. Use 'hybrid', 'forest', or 'soft'.");
  }
  const at::Tensor p_right = 1.0 - p_left;

  at::Tensor result = at::zeros({B, K, H, W}, at::kFloat);
  auto descend = [&](const TreeNode& child, std::string child_id, const at::Tensor& child_weight) {
    CascadeOptions next = options;
    next.node_id = std::move(child_id);
    next.path_weight = child_weight;
    next.fingerprints = fingerprints;
    result.add_(cascade_soft_inference(child, trained_models, data, ssm_encoder, device, K, next));
  };
  descend(*tree.left, left_id(options.node_id), path_weight * p_left);
  descend(*tree.right, right_id(options.node_id), path_weight * p_right);
  return result;
}

at::Tensor run_inference(const TreeNode& tree, const TrainedModels& trained_models, const at::Tensor& data,
                         const std::optional<SpectralSSMEncoder>& ssm_encoder, c10::Device device,
                         int64_t num_global_classes, const std::string& routing, const NetFactory& make_net) {
  at::Tensor weighted_probs;
  {
    at::NoGradGuard no_grad;
    const at::Tensor batch = data.dim() == 3 ? data.unsqueeze(0) : data;
    // A second scene would be taken for the class axis once the batch axis is dropped.
    if (batch.dim() == 4 && batch.size(0) != 1) {
      throw ValueError("run_inference segments one scene; data holds a batch of " + std::to_string(batch.size(0)));
    }
    CascadeOptions options;
    options.routing = routing;
    options.make_net = make_net;
    weighted_probs = cascade_soft_inference(tree, trained_models, batch, ssm_encoder, device, num_global_classes,
                                            options);
  }
  return weighted_probs.squeeze(0).argmax(0);
}

namespace {

void require_same_shape(const at::Tensor& pred, const at::Tensor& labels_np) {
  if (pred.sizes() != labels_np.sizes()) {
    std::ostringstream msg;
    msg << "pred and labels_np must have the same shape, got " << pred.sizes() << " and " << labels_np.sizes();
    throw ValueError(msg.str());
  }
}

}  // namespace

Scores compute_ruru_metrics(const at::Tensor& pred, const at::Tensor& labels_np, int64_t num_classes) {
  require_same_shape(pred, labels_np);
  return score_class_map(pred, labels_np, num_classes);
}

ClassIous per_class_iou(const at::Tensor& pred, const at::Tensor& labels_np, int64_t num_classes) {
  require_same_shape(pred, labels_np);
  return score_class_map(pred, labels_np, num_classes).class_ious;
}

}  // namespace orvane
