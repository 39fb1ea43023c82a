// Loss scaling for mixed-precision training on the CUDA device type, with the rules of the
// PyTorch's torch.cuda.amp.GradScaler: the loss is multiplied by a scale before back-propagation,
// the gradients are divided by it and checked for inf/NaN before the optimiser step (a step with
// a non-finite gradient is skipped), and the scale backs off after a skipped step and grows after
// `growth_interval` clean ones.
#pragma once

#include <ATen/ATen.h>
#include <torch/optim/optimizer.h>

#include <cstdint>
#include <map>
#include <optional>

namespace orvane {

struct GradScalerOptions {
  TORCH_ARG(double, init_scale) = 65536.0;
  TORCH_ARG(double, growth_factor) = 2.0;
  TORCH_ARG(double, backoff_factor) = 0.5;
  TORCH_ARG(int64_t, growth_interval) = 2000;
  TORCH_ARG(bool, enabled) = true;
};

// Asked to be enabled without a CUDA device, the scaler warns once and stays disabled: scale()
// returns its argument, step() is the plain optimiser step and the rest does nothing.
class GradScaler {
 public:
  explicit GradScaler(GradScalerOptions options = {});

  bool is_enabled() const { return enabled_; }

  at::Tensor scale(const at::Tensor& outputs);
  // Divides the optimiser's gradients by the scale and records whether any is inf or NaN.
  void unscale_(torch::optim::Optimizer& optimizer);
  // Unscales (unless done already) and steps the optimiser when every gradient is finite.
  void step(torch::optim::Optimizer& optimizer);
  // Adjusts the scale after the iteration's steps, or sets it to `new_scale`.
  void update(std::optional<double> new_scale = std::nullopt);
  // The current scale; 1.0 when disabled.
  double get_scale() const;

 private:
  enum class Stage { kReady, kUnscaled, kStepped };
  struct OptimizerState {
    Stage stage = Stage::kReady;
    std::map<std::string, at::Tensor> found_inf_per_device;  // keyed by device text
  };
  void check_initialised(const char* funcname) const;

  GradScalerOptions options_;
  bool enabled_;
  at::Tensor scale_;           // float32, 1 element, on the device of the first scaled loss
  at::Tensor growth_tracker_;  // int32, 1 element
  std::map<const torch::optim::Optimizer*, OptimizerState> per_optimizer_;
};

}  // namespace orvane
