// The expanding half of the segmentation network: four upsampling levels, each joined with the
// encoder's skip map of its resolution, and a 1x1 convolution to per-class scores.
#pragma once

#include <torch/arg.h>
#include <torch/nn/module.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/pimpl.h>

#include <vector>

// The decoder's stages are the encoder's double-convolution block.
#include "orvane/models/downsweep.h"

namespace orvane {

struct Decoder2DOptions {
  Decoder2DOptions(int64_t num_classes) : num_classes_(num_classes) {}
  TORCH_ARG(int64_t, num_classes);
  // Width f of the finest level; must equal the encoder's.
  TORCH_ARG(int64_t, base_filters) = 32;
};

class Decoder2DImpl : public torch::nn::Module {
 public:
  explicit Decoder2DImpl(const Decoder2DOptions& options);
  // b: B x 16f x h x w; skips: exactly four maps [e1, e2, e3, e4], finest first.
  // Returns B x num_classes x H1 x W1, the size of e1.
  at::Tensor forward(const at::Tensor& b, const std::vector<at::Tensor>& skips);
  // x itself when its spatial size equals target's, else x resized bilinearly (half-pixel centres).
  at::Tensor _match_size(const at::Tensor& x, const at::Tensor& target);

  torch::nn::ConvTranspose2d up4{nullptr};
  ConvBlock dec4{nullptr};
  torch::nn::ConvTranspose2d up3{nullptr};
  ConvBlock dec3{nullptr};
  torch::nn::ConvTranspose2d up2{nullptr};
  ConvBlock dec2{nullptr};
  torch::nn::ConvTranspose2d up1{nullptr};
  ConvBlock dec1{nullptr};
  torch::nn::Conv2d final{nullptr};
};
TORCH_MODULE(Decoder2D);

}  // namespace orvane
