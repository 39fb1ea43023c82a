// The segmentation network: continuum removal, the 3-D spectral stack, squeeze and excitation,
// the 2-D encoder and decoder, from a batch of scenes to per-pixel class scores.
#pragma once

#include <cstdint>
#include <string>

#include <torch/arg.h>
#include <torch/nn/module.h>
#include <torch/nn/pimpl.h>

#include "orvane/core/params.h"
#include "orvane/models/downsweep.h"
#include "orvane/models/recalib.h"
#include "orvane/models/upsweep.h"
#include "orvane/models/voxstack.h"
#include "orvane/preprocessing/hullnorm.h"

namespace orvane {

struct HyperspectralNetOptions {
  HyperspectralNetOptions(int64_t num_bands, int64_t num_classes)
      : num_bands_(num_bands), num_classes_(num_classes) {}
  TORCH_ARG(int64_t, num_bands);
  TORCH_ARG(int64_t, num_classes);
  TORCH_ARG(int64_t, num_filters) = 8;
  TORCH_ARG(int64_t, num_blocks) = 3;
  // One width for both the encoder and the decoder.
  TORCH_ARG(int64_t, base_filters) = 32;
  // Only the continuum removal's clamp; every layer and key is the same either way.
  TORCH_ARG(bool, use_fp16) = false;
};

class HyperspectralNetImpl : public torch::nn::Module {
 public:
  explicit HyperspectralNetImpl(const HyperspectralNetOptions& options);
  // x: B x num_bands x H x W of any floating type, H and W at least 16; returns the raw scores
  // B x num_classes x H x W. The continuum removal runs in single precision with mixed precision
  // off; every later layer follows the caller's mixed-precision state.
  at::Tensor forward(const at::Tensor& x);

  ContinuumRemoval hullnorm{nullptr};
  Spectral3DStack spectral_3d{nullptr};
  SEBlock recalib{nullptr};
  Encoder2D encoder{nullptr};
  Decoder2D decoder{nullptr};
};
TORCH_MODULE(HyperspectralNet);

// The keys and shapes of the parameter map of the network of these sizes, in its order, as tensors
// without values (on the meta device), computed from the sizes alone: the network is not built, so
// that the sizes a file declares cost nothing until its weights are found to fit them.
ParamMap hyperspectral_net_shapes(const HyperspectralNetOptions& options);

// Refuses a scene the network cannot take, naming the scene file: the encoder halves it four
// times, so each side needs at least 16 pixels; and training one scene a batch with batch
// normalisation needs more than one value per channel after the fourth halving (at least 16 x 32).
void require_network_size(int64_t height, int64_t width, const std::string& data_path, bool training);

}  // namespace orvane
