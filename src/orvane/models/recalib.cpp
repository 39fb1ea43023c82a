#include "orvane/models/recalib.h"

#include <torch/autograd.h>
#include <torch/nn/modules/activation.h>

#include "orvane/core/errors.h"
#include "orvane/core/unpack.h"

namespace orvane {

torch::nn::Linear make_linear(int64_t in_features, int64_t out_features) {
  if (in_features != 0) return torch::nn::Linear(in_features, out_features);
  // The library's own reset divides by sqrt(0); build a one-input layer without drawing, then give
  // it the empty weight and a bias drawn over the interval [-0, 0] as a zero-input layer gets.
  auto generator = at::detail::getDefaultCPUGenerator();
  at::Tensor state;
  {
    std::lock_guard<std::mutex> lock(generator.mutex());
    state = generator.get_state();
  }
  torch::nn::Linear linear(1, out_features);
  {
    std::lock_guard<std::mutex> lock(generator.mutex());
    generator.set_state(state);
  }
  torch::NoGradGuard no_grad;
  linear->weight.set_data(at::empty({out_features, 0}, linear->weight.options()));
  linear->bias.uniform_(-0.0, 0.0);
  linear->options.in_features(0);
  return linear;
}

SEBlockImpl::SEBlockImpl(const SEBlockOptions& options) {
  if (options.reduction() == 0) throw ValueError("integer division or modulo by zero");
  const int64_t channels = options.channels();
  pool = register_module("pool", torch::nn::AdaptiveAvgPool2d(1));
  fc = register_module("fc", torch::nn::Sequential());
  fc->push_back(make_linear(channels, channels / options.reduction()));
  fc->push_back(torch::nn::ReLU(torch::nn::ReLUOptions(/*inplace=*/true)));
  fc->push_back(make_linear(channels / options.reduction(), channels));
  fc->push_back(torch::nn::Sigmoid());
}

at::Tensor SEBlockImpl::gates(const at::Tensor& x) {
  require_sizes(x.dim(), 4);
  const int64_t B = x.size(0), C = x.size(1);
  return gates_of_means(pool(x).view({B, C}));
}

at::Tensor SEBlockImpl::gates_of_means(const at::Tensor& means) { return fc->forward(means); }

at::Tensor SEBlockImpl::forward(const at::Tensor& x) { return x * gates(x).view({x.size(0), x.size(1), 1, 1}); }

}  // namespace orvane
