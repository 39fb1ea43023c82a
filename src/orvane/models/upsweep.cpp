#include "orvane/models/upsweep.h"

#include <torch/nn/functional/upsampling.h>

#include "orvane/io/unpack.h"

namespace orvane {
namespace {

torch::nn::ConvTranspose2d up(int64_t in, int64_t out) {
  return torch::nn::ConvTranspose2d(torch::nn::ConvTranspose2dOptions(in, out, 2).stride(2));
}

}  // namespace

Decoder2DImpl::Decoder2DImpl(const Decoder2DOptions& options) {
  const int64_t f = options.base_filters();
  up4 = register_module("up4", up(16 * f, 8 * f));
  dec4 = register_module("dec4", ConvBlock(ConvBlockOptions(16 * f, 8 * f)));
  up3 = register_module("up3", up(8 * f, 4 * f));
  dec3 = register_module("dec3", ConvBlock(ConvBlockOptions(8 * f, 4 * f)));
  up2 = register_module("up2", up(4 * f, 2 * f));
  dec2 = register_module("dec2", ConvBlock(ConvBlockOptions(4 * f, 2 * f)));
  up1 = register_module("up1", up(2 * f, f));
  dec1 = register_module("dec1", ConvBlock(ConvBlockOptions(2 * f, f)));
  final = register_module("final", torch::nn::Conv2d(torch::nn::Conv2dOptions(f, options.num_classes(), 1)));
}

at::Tensor Decoder2DImpl::_match_size(const at::Tensor& x, const at::Tensor& target) {
  at::IntArrayRef have = x.sizes().slice(2), want = target.sizes().slice(2);
  if (have == want) return x;
  namespace F = torch::nn::functional;
  return F::interpolate(x, F::InterpolateFuncOptions()
                               .size(std::vector<int64_t>(want.begin(), want.end()))
                               .mode(torch::kBilinear)
                               .align_corners(false));
}

at::Tensor Decoder2DImpl::forward(const at::Tensor& b, const std::vector<at::Tensor>& skips) {
  require_sizes(static_cast<int64_t>(skips.size()), 4);
  const at::Tensor &e1 = skips[0], &e2 = skips[1], &e3 = skips[2], &e4 = skips[3];
  at::Tensor x = up4(b);
  x = _match_size(x, e4);
  x = dec4(at::cat({x, e4}, 1));
  x = up3(x);
  x = _match_size(x, e3);
  x = dec3(at::cat({x, e3}, 1));
  x = up2(x);
  x = _match_size(x, e2);
  x = dec2(at::cat({x, e2}, 1));
  x = up1(x);
  x = _match_size(x, e1);
  x = dec1(at::cat({x, e1}, 1));
  return final(x);
}

}  // namespace orvane
