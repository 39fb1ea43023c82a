// The routing head of an inner tree node: a two-layer perceptron from a pixel's spectral
// fingerprint to p_left, the probability that the pixel's class lies under the left child.
#pragma once

#include <c10/core/Device.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "orvane/ruru/treenode.h"

namespace orvane {

struct RUZIRouterOptions {
  RUZIRouterOptions(int64_t d_model = 64) : d_model_(d_model) {}
  TORCH_ARG(int64_t, d_model);
};

// Parameter map: head.0.weight (32 x d_model), head.0.bias (32), head.2.weight (1 x 32),
// head.2.bias (1). No dropout or normalisation: training and evaluation mode compute the same.
class RUZIRouterImpl : public torch::nn::Module {
 public:
  explicit RUZIRouterImpl(const RUZIRouterOptions& options = {});

  // B x D x H x W gives B x H x W; any other shape (..., D) gives (...), the fingerprint on the
  // last axis (N x D gives N, 1 x D gives 1).
  at::Tensor forward(const at::Tensor& fingerprints);

  torch::nn::Sequential head{nullptr};
};
TORCH_MODULE(RUZIRouter);

struct TrainRouterOptions {
  TORCH_ARG(int64_t, d_model) = 64;
  TORCH_ARG(int64_t, epochs) = 200;  // at least 1
  TORCH_ARG(double, lr) = 0.001;
  TORCH_ARG(c10::Device, device) = c10::Device(c10::kCUDA);
};

// One weight per training target (1.0 = left, 0.0 = right): with both sides present each side's
// pixels carry half of the total weight (total / (2 * count)); with one side only, all 1.0.
at::Tensor router_sample_weights(const at::Tensor& targets);

// Trains the router of an inner node on the fingerprints of the node's training pixels (target
// 1 under the left child, 0 under the right), full batch, with class-balancing pixel weights;
// keeps the parameters of the strictly best validation accuracy (scored every 50th epoch and
// after the last) or the final ones. `labels` (H x W, int64) and `fp_map` (H x W x d_model,
// float32) live on the CPU; the coordinates are n x 2 int64 (row, column) pairs of all classes.
// Returns nothing, printing nothing, when fewer than 4 training pixels belong to the node;
// otherwise the router on the CPU in evaluation mode, after printing its result line.
std::optional<RUZIRouter> train_router(const TreeNode& node, const at::Tensor& labels,
                                       const at::Tensor& train_coords, const at::Tensor& val_coords,
                                       const at::Tensor& fp_map, const TrainRouterOptions& options = {});

}  // namespace orvane
