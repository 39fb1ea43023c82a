// Cascade inference: every pixel's probability mass routed from the root of the class tree down
// to the leaves (routing "hybrid", "forest" or "soft"), the final class map, and its scores.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvane/models/bandprint.h"
#include "orvane/ruru/treenode.h"
#include "orvane/utils/metrics.h"

namespace orvane {

// A rebuilt forest network on the device, in evaluation mode: scene batch -> raw class scores.
using ForestNet = std::function<at::Tensor(const at::Tensor&)>;
// Rebuilds the network of one forest entry on a device.
using NetFactory = std::function<ForestNet(const ForestEntry&, c10::Device)>;

// HyperspectralNet built from the entry's five constructor values, its state loaded strictly.
NetFactory hyperspectral_net_factory();

// The node's forests' mean softmax, each local class copied into its global channel:
// B x num_global_classes x H x W float32 on the CPU.
at::Tensor get_global_soft_probs(const NodeInfo& node_info, const at::Tensor& data, c10::Device device,
                                 int64_t num_global_classes, const NetFactory& make_net = hyperspectral_net_factory());

// p_left from the node's own class probabilities: the summed channels of the left child's classes
// (ids at or above the channel count skipped), clamped to [1e-6, 0.999999]; B x 1 x H x W.
at::Tensor forest_routing_prob(const at::Tensor& node_probs, const std::vector<int64_t>& left_classes,
                               int64_t num_global_classes);

struct CascadeOptions {
  std::string node_id = "root";
  std::optional<at::Tensor> path_weight;
  std::optional<at::Tensor> fingerprints;
  std::string routing = "hybrid";
  NetFactory make_net = hyperspectral_net_factory();
};

// The routed global class probabilities of the subtree at options.node_id, B x K x H x W on the CPU.
// Routing "forest" splits a pixel's weight by the node's forests, "soft" by its router on the
// fingerprints, "hybrid" mixes the two by the router's confidence; any other mode is a ValueError
// at the first node that is routed. The fingerprints are computed once, by the encoder, when a
// router mode is asked for without them (neither given: ValueError). A node without a trained
// router is routed by its forests, with a warning line; a trained node with one child is refused.
at::Tensor cascade_soft_inference(const TreeNode& tree, const TrainedModels& trained_models, const at::Tensor& data,
                                  const std::optional<SpectralSSMEncoder>& ssm_encoder, c10::Device device,
                                  int64_t num_global_classes, const CascadeOptions& options = {});

// The class map (H x W int64 on the CPU) of one scene (C x H x W, or 1 x C x H x W; a batch of
// several scenes is a ValueError): per pixel the class with the most mass, ties to the lower id,
// 0 where no mass arrived.
at::Tensor run_inference(const TreeNode& tree, const TrainedModels& trained_models, const at::Tensor& data,
                         const std::optional<SpectralSSMEncoder>& ssm_encoder, c10::Device device,
                         int64_t num_global_classes, const std::string& routing = "hybrid",
                         const NetFactory& make_net = hyperspectral_net_factory());

// Scores of a class map against labels (greater than 0 = labelled), and the per-class IoU map.
// Maps of different shapes are a ValueError.
Scores compute_ruru_metrics(const at::Tensor& pred, const at::Tensor& labels_np, int64_t num_classes);
ClassIous per_class_iou(const at::Tensor& pred, const at::Tensor& labels_np, int64_t num_classes);

}  // namespace orvane
