#include "orvane/models/bandprint.h"

#include <ATen/autocast_mode.h>
#include <torch/nn/modules/activation.h>
#include <torch/nn/modules/batchnorm.h>
#include <torch/nn/modules/conv.h>
#include <torch/nn/modules/linear.h>
#include <torch/nn/modules/normalization.h>
#include <torch/nn/modules/pooling.h>

#include "orvane/core/autocast.h"
#include "orvane/core/linear.h"
#include "orvane/io/unpack.h"
#include "orvane/kernels/conv.h"
#include "orvane/models/recalib.h"

namespace orvane {
namespace {

torch::nn::Sequential branch(int64_t filters, int64_t kernel) {
  torch::nn::Sequential s;
  s->push_back(torch::nn::Conv1d(torch::nn::Conv1dOptions(1, filters, kernel).padding(kernel / 2)));
  s->push_back(torch::nn::BatchNorm1d(filters));
  s->push_back(torch::nn::GELU());
  s->push_back(torch::nn::Conv1d(torch::nn::Conv1dOptions(filters, filters, kernel).padding(kernel / 2)));
  s->push_back(torch::nn::BatchNorm1d(filters));
  s->push_back(torch::nn::GELU());
  return s;
}

// A branch's layers in order, its convolutions by conv1d_same.
at::Tensor branch_forward(torch::nn::Sequential& s, at::Tensor x) {
  for (torch::nn::AnyModule& layer : *s) {
    if (auto* conv = layer.ptr()->as<torch::nn::Conv1dImpl>()) {
      x = conv1d_same(x, conv->weight, conv->bias);
    } else {
      x = layer.forward(x);
    }
  }
  return x;
}

}  // namespace

SpectralSSMImpl::SpectralSSMImpl(const SpectralSSMOptions& options) : d_model(options.d_model()) {
  const int64_t filters = options.d_state();
  const int64_t total_filters = filters * 3;
  narrow_branch = register_module("narrow_branch", branch(filters, 7));
  mid_branch = register_module("mid_branch", branch(filters, 15));
  wide_branch = register_module("wide_branch", branch(filters, 31));
  se_gate = register_module("se_gate", torch::nn::Sequential());
  se_gate->push_back(torch::nn::AdaptiveAvgPool1d(1));
  se_gate->push_back(torch::nn::Flatten());
  se_gate->push_back(make_linear(total_filters, total_filters / 2));
  se_gate->push_back(torch::nn::GELU());
  se_gate->push_back(make_linear(total_filters / 2, total_filters));
  se_gate->push_back(torch::nn::Sigmoid());
  out_proj = register_module("out_proj", torch::nn::Sequential());
  out_proj->push_back(make_linear(total_filters, options.d_model()));
  out_proj->push_back(torch::nn::LayerNorm(torch::nn::LayerNormOptions({options.d_model()})));
}

at::Tensor SpectralSSMImpl::forward(const at::Tensor& x) {
  at::Tensor x_1d = x.unsqueeze(1);
  at::Tensor f_narrow = branch_forward(narrow_branch, x_1d);
  at::Tensor f_mid = branch_forward(mid_branch, x_1d);
  at::Tensor f_wide = branch_forward(wide_branch, x_1d);
  at::Tensor f_concat = at::cat({f_narrow, f_mid, f_wide}, 1);
  at::Tensor gate = se_gate->forward(f_concat).unsqueeze(-1);
  at::Tensor f_gated = f_concat * gate;
  at::Tensor fingerprint_raw = f_gated.mean(2);
  return out_proj->forward(fingerprint_raw);
}

SpectralSSMEncoderImpl::SpectralSSMEncoderImpl(const SpectralSSMEncoderOptions& options)
    : d_model(options.d_model()) {
  continuum = register_module("continuum",
                              ContinuumRemoval(ContinuumRemovalOptions().use_fp16(options.use_fp16())));
  ssm = register_module("ssm", SpectralSSM(SpectralSSMOptions().d_model(options.d_model())
                                               .d_state(options.d_state())));
}

at::Tensor SpectralSSMEncoderImpl::forward(const at::Tensor& input) {
  require_sizes(input.dim(), 4);
  const int64_t B = input.size(0), C = input.size(1), H = input.size(2), W = input.size(3);
  at::Tensor x;
  {
    AutocastGuard full_precision(false, at::autocast::get_autocast_gpu_dtype());
    x = continuum(input.to(at::kFloat));
  }
  at::Tensor pixels = x.permute({0, 2, 3, 1}).reshape({B * H * W, C});
  at::Tensor fingerprints = ssm(pixels);
  return fingerprints.reshape({B, H, W, d_model}).permute({0, 3, 1, 2});
}

void freeze_encoder(SpectralSSMEncoderImpl& encoder) {
  for (at::Tensor& p : encoder.parameters()) p.requires_grad_(false);
  encoder.eval();
}

}  // namespace orvane
