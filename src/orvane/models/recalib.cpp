#include "orvane/models/recalib.h"

#include <torch/nn/modules/activation.h>

#include "orvane/core/errors.h"
#include "orvane/core/linear.h"
#include "orvane/io/unpack.h"

namespace orvane {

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
