/*
 * Keeps one loss scale and, for each optimiser, a stage and the inf/NaN flags of the current
 * iteration. The order is scale, backward, optionally unscale_ (for example to clip true
 * gradients), step, then update. The first scale call creates the scale tensors, and unscale_,
 * step and update refuse to run before it. Flags recorded by unscale_ decide whether step runs the
 * optimiser and how update moves the scale; update then clears them for the next iteration.
 */
#include "orvane/core/gradscaler.h"

#include <ATen/ops/_amp_foreach_non_finite_check_and_unscale.h>
#include <ATen/ops/_amp_update_scale.h>
#include <c10/util/Exception.h>
#include <torch/autograd.h>

#include <stdexcept>
#include <vector>

#include "orvane/core/device.h"
#include "orvane/core/errors.h"

namespace orvane {

GradScaler::GradScaler(GradScalerOptions options) : options_(options), enabled_(options.enabled()) {
  if (enabled_ && !device::cuda_available()) {
    TORCH_WARN_ONCE("torch.cuda.amp.GradScaler is enabled, but CUDA is not available.  Disabling.");
    enabled_ = false;
  }
  // The factors are checked only while enabled, so a disabled scaler accepts any values.
  if (enabled_) {
    TORCH_CHECK(options_.growth_factor() > 1.0, "The growth factor must be > 1.0.");
    TORCH_CHECK(options_.backoff_factor() < 1.0, "The backoff factor must be < 1.0.");
  }
}

void GradScaler::check_initialised(const char* funcname) const {
  TORCH_CHECK(scale_.defined(), "Attempted ", funcname,
              " but _scale is None.  This may indicate your script did not use "
              "scaler.scale(loss or outputs) earlier in the iteration.");
}

at::Tensor GradScaler::scale(const at::Tensor& outputs) {
  if (!enabled_) return outputs;
  TORCH_CHECK(outputs.is_cuda(), "the gradient scaler scales CUDA tensors only");
  if (!scale_.defined()) {
    auto on = at::TensorOptions().device(outputs.device());
    scale_ = at::full({1}, options_.init_scale(), on.dtype(at::kFloat));
    growth_tracker_ = at::zeros({1}, on.dtype(at::kInt));
  }
  // The product is part of the autograd graph, so back-propagation multiplies every gradient by
  // the same scale.
  return outputs * scale_.to(outputs.device(), /*non_blocking=*/true);
}

void GradScaler::unscale_(torch::optim::Optimizer& optimizer) {
  if (!enabled_) return;
  check_initialised("unscale_");
  // The first use of an optimiser since the last update inserts a fresh entry in stage kReady.
  OptimizerState& state = per_optimizer_[&optimizer];
  if (state.stage == Stage::kUnscaled) {
    throw std::runtime_error("unscale_() has already been called on this optimizer since the last update().");
  }
  if (state.stage == Stage::kStepped) throw std::runtime_error("unscale_() is being called after step().");

  // The reciprocal is taken in double and rounded to float once; a scale of 65536 gives exactly
  // 2^-16.
  at::Tensor inv_scale = scale_.to(at::kDouble).reciprocal().to(at::kFloat);
  at::Tensor found_inf = at::zeros({1}, scale_.options().dtype(at::kFloat));
  // Gradients grouped by device, then by dtype, in the order the optimiser holds them.
  std::map<std::string, std::pair<at::Device, std::map<at::ScalarType, std::vector<at::Tensor>>>> groups;
  // Gradients are changed in place below, which autograd must not record.
  torch::NoGradGuard no_grad;
  for (auto& group : optimizer.param_groups()) {
    for (auto& param : group.params()) {
      at::Tensor grad = param.grad();
      if (!grad.defined()) continue;
      // Thrown while gradients are still being collected, so none has been divided yet.
      if (grad.scalar_type() == at::kHalf) throw ValueError("Attempting to unscale FP16 gradients.");
      // A sparse gradient is unscaled through its stored values, which are the gradient's own
      // storage.
      at::Tensor to_unscale = grad.is_sparse() ? grad._values() : grad;
      auto it = groups.try_emplace(to_unscale.device().str(), to_unscale.device(),
                                   std::map<at::ScalarType, std::vector<at::Tensor>>{})
                    .first;
      it->second.second[to_unscale.scalar_type()].push_back(to_unscale);
    }
  }
  state.found_inf_per_device.clear();
  for (auto& [name, entry] : groups) {
    // Each device gets its own flag, shared by its dtype groups; the call below sets it to 1 on
    // any inf or NaN and otherwise leaves it alone.
    at::Tensor dev_found_inf = found_inf.to(entry.first, /*non_blocking=*/true, /*copy=*/true);
    at::Tensor dev_inv_scale = inv_scale.to(entry.first, /*non_blocking=*/true, /*copy=*/true);
    for (auto& [dtype, grads] : entry.second) {
      at::_amp_foreach_non_finite_check_and_unscale_(grads, dev_found_inf, dev_inv_scale);
    }
    state.found_inf_per_device[name] = dev_found_inf;
  }
  state.stage = Stage::kUnscaled;
}

void GradScaler::step(torch::optim::Optimizer& optimizer) {
  if (!enabled_) {
    optimizer.step();
    return;
  }
  check_initialised("step");
  OptimizerState& state = per_optimizer_[&optimizer];
  if (state.stage == Stage::kStepped) {
    throw std::runtime_error("step() has already been called since the last update().");
  }
  // An optimiser already unscaled by the caller skips this, so its gradients are not divided
  // twice.
  if (state.stage == Stage::kReady) unscale_(optimizer);
  OptimizerState& after = per_optimizer_[&optimizer];
  // An optimiser without a single defined gradient records no flag and ends here with an error.
  TORCH_CHECK(!after.found_inf_per_device.empty(), "No inf checks were recorded for this optimizer.");
  double found = 0.0;
  // Reading the flag waits for the device. Flags are 0 or 1, so the sum is 0 only when every
  // device was clean.
  for (auto& [name, t] : after.found_inf_per_device) found += t.item<double>();
  if (found == 0.0) optimizer.step();
  // Set even when the optimiser was skipped, so a second step before update throws either way.
  after.stage = Stage::kStepped;
}

void GradScaler::update(std::optional<double> new_scale) {
  if (!enabled_) return;
  check_initialised("update");
  if (new_scale) {
    // A given scale replaces the value in place and leaves the growth count as it is.
    scale_.fill_(*new_scale);
  } else {
    std::vector<at::Tensor> found_infs;
    for (auto& [opt, state] : per_optimizer_) {
      for (auto& [name, t] : state.found_inf_per_device) {
        found_infs.push_back(t.to(scale_.device(), /*non_blocking=*/true));
      }
    }
    TORCH_CHECK(!found_infs.empty(), "No inf checks were recorded prior to update.");
    at::Tensor combined = found_infs[0];
    // May add into a recorded flag itself, since to() returns the same tensor when the device
    // already matches; the flags are dropped below.
    for (size_t i = 1; i < found_infs.size(); ++i) combined += found_infs[i];
    // With the defaults, a nonzero flag turns 65536 into 32768 and resets the growth count; 2000
    // clean updates in a row turn it into 131072.
    at::_amp_update_scale_(scale_, growth_tracker_, combined, options_.growth_factor(),
                           options_.backoff_factor(), options_.growth_interval());
  }
  per_optimizer_.clear();
}

double GradScaler::get_scale() const {
  if (!enabled_) return 1.0;
  // Before the first scaled loss there is no tensor yet, so the configured start value is
  // reported.
  return scale_.defined() ? scale_.item<double>() : options_.init_scale();
}

}  // namespace orvane
