// The 3-D spectral stage: the bands of a scene as the depth of a one-channel volume, a stack of
// 3-D convolution blocks over (band, row, column), then filters and bands folded into channels.
#pragma once

#include <torch/arg.h>
#include <torch/expanding_array.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/pimpl.h>

namespace orvane {

struct Single3DBlockOptions {
  Single3DBlockOptions(int64_t in_filters, int64_t out_filters)
      : in_filters_(in_filters), out_filters_(out_filters) {}
  TORCH_ARG(int64_t, in_filters);
  TORCH_ARG(int64_t, out_filters);
  // (depth, height, width); each axis is padded by half its extent, rounded down.
  TORCH_ARG(torch::ExpandingArray<3>, kernel_size) = torch::ExpandingArray<3>({7, 3, 3});
};

// Conv3d, BatchNorm3d, ReLU (in place) in `block`.
class Single3DBlockImpl : public torch::nn::Module {
 public:
  explicit Single3DBlockImpl(const Single3DBlockOptions& options);
  // B x I x D x H x W -> B x O x D x H x W (odd extents).
  at::Tensor forward(const at::Tensor& x);
  // forward, and with plane_means the mean of each output plane (B x O x D) where the evaluation
  // kernel takes it as it writes the output (see conv3d_same_norm_relu); else left undefined.
  at::Tensor forward_and_means(const at::Tensor& x, at::Tensor* plane_means);

  torch::nn::Sequential block{nullptr};
};
TORCH_MODULE(Single3DBlock);

struct Spectral3DStackOptions {
  Spectral3DStackOptions(int64_t num_bands) : num_bands_(num_bands) {}
  TORCH_ARG(int64_t, num_bands);
  TORCH_ARG(int64_t, num_filters) = 8;
  TORCH_ARG(int64_t, num_blocks) = 3;
  TORCH_ARG(torch::ExpandingArray<3>, kernel_size) = torch::ExpandingArray<3>({7, 3, 3});
};

class Spectral3DStackImpl : public torch::nn::Module {
 public:
  explicit Spectral3DStackImpl(const Spectral3DStackOptions& options);
  // B x C x H x W -> B x (F*C) x H x W; channel f*C + c is filter f of band c.
  at::Tensor forward(const at::Tensor& x);
  // forward, and with channel_means the mean of each output channel (B x (F*C)) where the last block
  // takes it (see Single3DBlock::forward_and_means); else left undefined.
  at::Tensor forward_and_means(const at::Tensor& x, at::Tensor* channel_means);

  // Callers may convert this container's tensors to the channels-last-3-D layout in place.
  torch::nn::Sequential stack{nullptr};
  // num_filters * num_bands, from the options alone.
  int64_t out_channels;
};
TORCH_MODULE(Spectral3DStack);

}  // namespace orvane
