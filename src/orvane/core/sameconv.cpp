#include "orvane/core/sameconv.h"

namespace orvane {

bool cpu_has_avx2_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

bool same_conv_fits(const at::Tensor& x, const at::Tensor& weight, int64_t dims) {
  if (x.dim() != dims || weight.dim() != dims) return false;
  if (!x.device().is_cpu() || !weight.device().is_cpu()) return false;
  if (x.scalar_type() != at::kFloat || weight.scalar_type() != at::kFloat) return false;
  if (x.size(1) != weight.size(1) || x.numel() == 0 || weight.numel() == 0) return false;
  for (int64_t k = 2; k < dims; ++k) {
    if (weight.size(k) % 2 == 0) return false;
  }
  return true;
}

}  // namespace orvane
