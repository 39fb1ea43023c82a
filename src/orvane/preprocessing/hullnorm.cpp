/*
 * Checks that the input has four axes, clamps it from below on request and leaves the division to
 * remove_continuum.
 */
#include "orvane/preprocessing/hullnorm.h"

#include <ATen/ATen.h>

#include "orvane/io/unpack.h"
#include "orvane/kernels/continuum.h"

namespace orvane {

ContinuumRemovalImpl::ContinuumRemovalImpl(const ContinuumRemovalOptions& options)
    : use_fp16(options.use_fp16()) {}

at::Tensor ContinuumRemovalImpl::forward(const at::Tensor& input) {
  at::Tensor x = input;
  // Out of place: the caller's tensor keeps its values.
  if (use_fp16) x = x.clamp_min(1e-6);
  require_sizes(x.dim(), 4);
  return remove_continuum(x);
}

}  // namespace orvane
