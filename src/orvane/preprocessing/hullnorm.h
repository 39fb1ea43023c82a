// Continuum removal: every pixel's spectrum divided by the straight ramp from its lowest to its
// highest value (first band to last band).
#pragma once

#include <torch/arg.h>
#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>

namespace orvane {

struct ContinuumRemovalOptions {
  // Clamps the input at 1e-6 first, so that the division stays finite in reduced precision.
  TORCH_ARG(bool, use_fp16) = false;
};

// No parameters and no buffers: a network holding it gets no key from it.
class ContinuumRemovalImpl : public torch::nn::Module {
 public:
  explicit ContinuumRemovalImpl(const ContinuumRemovalOptions& options = {});
  // x: B x C x H x W floating; returns the same shape on the same device (one scene laid out
  // B x C x H x W, several B x H x W x C).
  at::Tensor forward(const at::Tensor& x);

  bool use_fp16;
};
TORCH_MODULE(ContinuumRemoval);

}  // namespace orvane
