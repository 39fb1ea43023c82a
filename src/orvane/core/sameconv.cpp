#include "orvane/core/sameconv.h"

#include <ATen/Parallel.h>

namespace orvane {

bool cpu_has_avx2_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

at::Tensor add_parts(const std::vector<double>& parts, int64_t items, c10::IntArrayRef sizes,
                     const at::TensorOptions& options) {
  at::Tensor out = at::empty(sizes, options.dtype(at::kFloat));
  const int64_t n = out.numel();
  float* o = out.data_ptr<float>();
  at::parallel_for(0, n, 64, [&](int64_t begin, int64_t end) {
    for (int64_t k = begin; k < end; ++k) {
      double sum = 0.0;
      for (int64_t item = 0; item < items; ++item) sum += parts[item * n + k];
      o[k] = static_cast<float>(sum);
    }
  });
  return out;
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
