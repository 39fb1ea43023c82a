/*
 * Runs each block's convolution, batch norm and ReLU by hand: the three are registered in a
 * Sequential, but forward fetches them by position instead of calling the container. In evaluation
 * with running statistics one call does all three steps, otherwise they run in turn. The stack
 * views the bands as the depth of a one-channel volume, passes each block's output to the next and
 * folds filters and bands into channels at the end.
 */
#include "orvane/models/voxstack.h"

#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>

#include "orvane/io/unpack.h"
#include "orvane/kernels/conv.h"

namespace orvane {

Single3DBlockImpl::Single3DBlockImpl(const Single3DBlockOptions& options) {
  const auto& k = options.kernel_size();
  block = register_module("block", torch::nn::Sequential());
  // A 7 x 3 x 3 kernel is padded by 3, 1 and 1, so depth, rows and columns keep their extents.
  block->push_back(torch::nn::Conv3d(
      torch::nn::Conv3dOptions(options.in_filters(), options.out_filters(), k)
          .padding(torch::ExpandingArray<3>({(*k)[0] / 2, (*k)[1] / 2, (*k)[2] / 2}))));
  block->push_back(torch::nn::BatchNorm3d(options.out_filters()));
  block->push_back(torch::nn::ReLU(torch::nn::ReLUOptions(/*inplace=*/true)));
}

at::Tensor Single3DBlockImpl::forward(const at::Tensor& x) { return forward_and_means(x, nullptr); }

at::Tensor Single3DBlockImpl::forward_and_means(const at::Tensor& x, at::Tensor* plane_means) {
  // Cleared first, so that a tensor left from an earlier call is not taken for means on the path
  // below that takes none.
  if (plane_means != nullptr) *plane_means = at::Tensor();
  // The positions 0, 1 and 2 follow the push_back order of the constructor; change both together.
  auto& conv = *block->ptr(0)->as<torch::nn::Conv3dImpl>();
  auto& norm = *block->ptr(1)->as<torch::nn::BatchNorm3dImpl>();
  // In evaluation with running statistics the norm is a fixed map, which the convolution may take.
  if (!norm.is_training() && norm.options.track_running_stats()) {
    return conv3d_same_norm_relu(x, conv.weight, conv.bias,
                                 {norm.running_mean, norm.running_var, norm.weight, norm.bias, norm.options.eps()},
                                 plane_means);
  }
  at::Tensor v = conv3d_same(x, conv.weight, conv.bias);
  v = norm.forward(v);
  return block->ptr(2)->as<torch::nn::ReLUImpl>()->forward(v);
}

Spectral3DStackImpl::Spectral3DStackImpl(const Spectral3DStackOptions& options)
    : out_channels(options.num_filters() * options.num_bands()) {
  stack = register_module("stack", torch::nn::Sequential());
  for (int64_t i = 0; i < options.num_blocks(); ++i) {
    // The first block reads the single channel that unsqueeze(1) adds in forward_and_means.
    const int64_t in_filters = i == 0 ? 1 : options.num_filters();
    stack->push_back(Single3DBlock(
        Single3DBlockOptions(in_filters, options.num_filters()).kernel_size(options.kernel_size())));
  }
}

at::Tensor Spectral3DStackImpl::forward(const at::Tensor& x) { return forward_and_means(x, nullptr); }

at::Tensor Spectral3DStackImpl::forward_and_means(const at::Tensor& x, at::Tensor* channel_means) {
  require_sizes(x.dim(), 4);
  if (channel_means != nullptr) *channel_means = at::Tensor();
  at::Tensor v = x.unsqueeze(1);
  // An empty stack passes its input through.
  const size_t blocks = stack->size();
  for (size_t i = 0; i < blocks; ++i) {
    v = stack->ptr(i)->as<Single3DBlockImpl>()->forward_and_means(v, i + 1 == blocks ? channel_means : nullptr);
  }
  const int64_t B = v.size(0), F = v.size(1), C = v.size(2), H = v.size(3), W = v.size(4);
  // Flattened in the same order as the output below, so mean i belongs to channel i: 8 filters
  // over 100 bands give B x 800, with filter 2 of band 5 at 205.
  if (channel_means != nullptr && channel_means->defined()) *channel_means = channel_means->reshape({B, F * C});
  return v.reshape({B, F * C, H, W});
}

}  // namespace orvane
