#include "orvane/core/autocast.h"

#include <ATen/autocast_mode.h>
#include <c10/util/Logging.h>

#include "orvane/core/device.h"

namespace orvane {

AutocastGuard::AutocastGuard(bool enabled, at::ScalarType dtype)
    : prev_enabled_(at::autocast::is_enabled()), prev_dtype_(at::autocast::get_autocast_gpu_dtype()) {
  if (enabled && !device::cuda_available()) {
    TORCH_WARN_ONCE(
        "User provided device_type of 'cuda', but CUDA is not available. Disabling");
    enabled = false;
  }
  at::autocast::set_autocast_gpu_dtype(dtype);
  at::autocast::set_enabled(enabled);
  at::autocast::increment_nesting();
}

AutocastGuard::~AutocastGuard() {
  if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
  at::autocast::set_enabled(prev_enabled_);
  at::autocast::set_autocast_gpu_dtype(prev_dtype_);
}

}  // namespace orvane
