#include "orvane/models/fullseg.h"

#include <ATen/autocast_mode.h>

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
