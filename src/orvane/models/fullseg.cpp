#include "orvane/models/fullseg.h"

#include <ATen/autocast_mode.h>

#include <array>

#include "orvane/core/autocast.h"
#include "orvane/core/errors.h"

namespace orvane {

void require_network_size(int64_t height, int64_t width, const std::string& data_path, bool training) {
  const std::string size = std::to_string(height) + " x " + std::to_string(width) + " pixels";
  if (height < 16 || width < 16) {
    throw ValueError(data_path + ": the scene of " + size +
                     " is too small for the network, which needs at least 16 x 16 pixels");
  }
  if (training && (height / 16) * (width / 16) < 2) {
    throw ValueError(data_path + ": the scene of " + size +
                     " is too small to train the network on, which needs at least 16 x 32 or 32 x 16 pixels");
  }
}

ParamMap hyperspectral_net_shapes(const HyperspectralNetOptions& options) {
  ParamMap shapes;
  auto put = [&](const std::string& key, std::vector<int64_t> sizes, at::ScalarType type = at::kFloat) {
    shapes.insert(key, at::empty(sizes, at::TensorOptions(type).device(at::kMeta)));
  };
  // A layer's weight and, sized by the weight's first or second axis, its bias.
  auto layer = [&](const std::string& at, std::vector<int64_t> weight, size_t bias_axis = 0) {
    const int64_t out = weight[bias_axis];
    put(at + ".weight", std::move(weight));
    put(at + ".bias", {out});
  };
  auto norm = [&](const std::string& at, int64_t n) {
    layer(at, {n});
    put(at + ".running_mean", {n});
    put(at + ".running_var", {n});
    put(at + ".num_batches_tracked", {}, at::kLong);
  };
  auto conv_block = [&](const std::string& at, int64_t in, int64_t out) {
    layer(at + ".block.0", {out, in, 3, 3});
    norm(at + ".block.1", out);
    layer(at + ".block.4", {out, out, 3, 3});
    norm(at + ".block.5", out);
  };
  const int64_t F = options.num_filters();
  const std::array<int64_t, 3> k = *Spectral3DStackOptions(options.num_bands()).kernel_size();
  for (int64_t i = 0; i < options.num_blocks(); ++i) {
    const std::string at = "spectral_3d.stack." + std::to_string(i) + ".block.";
    layer(at + "0", {F, i == 0 ? 1 : F, k[0], k[1], k[2]});
    norm(at + "1", F);
  }
  const int64_t channels = F * options.num_bands(), reduced = channels / SEBlockOptions(channels).reduction();
  layer("recalib.fc.0", {reduced, channels});
  layer("recalib.fc.2", {channels, reduced});
  const int64_t f = options.base_filters();
  conv_block("encoder.enc1", channels, f);
  conv_block("encoder.enc2", f, 2 * f);
  conv_block("encoder.enc3", 2 * f, 4 * f);
  conv_block("encoder.enc4", 4 * f, 8 * f);
  conv_block("encoder.bottleneck", 8 * f, 16 * f);
  for (int64_t level = 4; level >= 1; --level) {
    const int64_t out = f << (level - 1);
    // A transposed convolution's weight is input channels x output channels x kernel.
    layer("decoder.up" + std::to_string(level), {2 * out, out, 2, 2}, 1);
    conv_block("decoder.dec" + std::to_string(level), 2 * out, out);
  }
  layer("decoder.final", {options.num_classes(), f, 1, 1});
  return shapes;
}

HyperspectralNetImpl::HyperspectralNetImpl(const HyperspectralNetOptions& options) {
  hullnorm = register_module("hullnorm",
                             ContinuumRemoval(ContinuumRemovalOptions().use_fp16(options.use_fp16())));
  spectral_3d = register_module("spectral_3d",
                                Spectral3DStack(Spectral3DStackOptions(options.num_bands())
                                                    .num_filters(options.num_filters())
                                                    .num_blocks(options.num_blocks())));
  const int64_t channels = spectral_3d->out_channels;
  recalib = register_module("recalib", SEBlock(SEBlockOptions(channels)));
  encoder = register_module("encoder",
                            Encoder2D(Encoder2DOptions(channels).base_filters(options.base_filters())));
  decoder = register_module("decoder", Decoder2D(Decoder2DOptions(options.num_classes())
                                                     .base_filters(options.base_filters())));
}

at::Tensor HyperspectralNetImpl::forward(const at::Tensor& input) {
  at::Tensor x;
  {
    AutocastGuard full_precision(false, at::autocast::get_autocast_gpu_dtype());
    x = hullnorm(input.to(at::kFloat));
  }
  // Without gradients the stack's last block takes its output's channel means as it writes it, where
  // it can, and the encoder's first convolution takes the gates and scales the stack's output as it
  // reads it.
  at::Tensor gates;
  if (at::GradMode::is_enabled()) {
    x = recalib(spectral_3d(x));
  } else {
    at::Tensor means;
    x = spectral_3d->forward_and_means(x, &means);
    gates = means.defined() ? recalib->gates_of_means(means) : recalib->gates(x);
  }
  auto [b, skips] = encoder(x, gates);
  return decoder(b, skips);
}

}  // namespace orvane
