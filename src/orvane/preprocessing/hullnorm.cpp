#include "orvane/preprocessing/hullnorm.h"

#include "orvane/core/unpack.h"

namespace orvane {

ContinuumRemovalImpl::ContinuumRemovalImpl(const ContinuumRemovalOptions& options)
    : use_fp16(options.use_fp16()) {}

at::Tensor ContinuumRemovalImpl::forward(const at::Tensor& input) {
  at::Tensor x = input;
  if (use_fp16) x = x.clamp_min(1e-6);
  require_sizes(x.dim(), 4);
  const int64_t B = x.size(0), C = x.size(1), H = x.size(2), W = x.size(3);

  at::Tensor spectra = x.permute({0, 2, 3, 1}).reshape({-1, C});
  at::Tensor band_indices = at::linspace(0, 1, C, x.options().dtype(at::get_default_dtype())).unsqueeze(0);
  at::Tensor spec_min = std::get<0>(spectra.min(1, /*keepdim=*/true));
  at::Tensor spec_max = std::get<0>(spectra.max(1, /*keepdim=*/true));
  at::Tensor continuum = spec_min + (spec_max - spec_min) * band_indices;
  at::Tensor removed = spectra / (continuum + 1e-8);
  return removed.reshape({B, H, W, C}).permute({0, 3, 1, 2});
}

}  // namespace orvane
