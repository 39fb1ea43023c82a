// The contracting half of the segmentation network: double 3x3 convolution blocks, each level at
// half the resolution of the one before.
#pragma once

#include <torch/arg.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/nn/modules/pooling.h>
#include <torch/nn/pimpl.h>

#include <utility>
#include <vector>

namespace orvane {

struct ConvBlockOptions {
  ConvBlockOptions(int64_t in_channels, int64_t out_channels)
      : in_channels_(in_channels), out_channels_(out_channels) {}
  TORCH_ARG(int64_t, in_channels);
  TORCH_ARG(int64_t, out_channels);
  // Channel-dropout probability before the second convolution.
  TORCH_ARG(double, dropout) = 0.3;
};

// Conv 3x3, BatchNorm2d, ReLU, Dropout2d, Conv 3x3, BatchNorm2d, ReLU in `block`; keeps H and W.
class ConvBlockImpl : public torch::nn::Module {
 public:
  explicit ConvBlockImpl(const ConvBlockOptions& options);
  // With input_scale (B x in_channels), the block's input is x with each channel of each sample
  // scaled by it, as x * input_scale[:, :, None, None] computes it.
  at::Tensor forward(const at::Tensor& x, const at::Tensor& input_scale = {});

  torch::nn::Sequential block{nullptr};
};
TORCH_MODULE(ConvBlock);

struct Encoder2DOptions {
  Encoder2DOptions(int64_t in_channels) : in_channels_(in_channels) {}
  TORCH_ARG(int64_t, in_channels);
  // Width f of the first level; the levels have f, 2f, 4f, 8f and the bottleneck 16f channels.
  TORCH_ARG(int64_t, base_filters) = 64;
};

// The bottleneck map and the four skip maps, finest first.
using EncoderOutput = std::pair<at::Tensor, std::vector<at::Tensor>>;

class Encoder2DImpl : public torch::nn::Module {
 public:
  explicit Encoder2DImpl(const Encoder2DOptions& options);
  // B x in_channels x H x W -> (B x 16f x H/16 x W/16, [e1, e2, e3, e4]); every halving rounds down.
  // input_scale as ConvBlock's.
  EncoderOutput forward(const at::Tensor& x, const at::Tensor& input_scale = {});

  ConvBlock enc1{nullptr}, enc2{nullptr}, enc3{nullptr}, enc4{nullptr};
  torch::nn::MaxPool2d pool{nullptr};
  ConvBlock bottleneck{nullptr};
};
TORCH_MODULE(Encoder2D);

}  // namespace orvane
