// Mixed-precision regions for the CUDA device type, entered and left like a scoped block.
#pragma once

#include <ATen/ATen.h>

namespace orvane {

// Sets CUDA autocast to `enabled` (with `dtype`) for the guard's lifetime and restores the
// caller's state when the guard ends, also when an exception leaves the region. Without a CUDA
// device, asking for `enabled` true gives a disabled region (the tensor library warns once).
class AutocastGuard {
 public:
  explicit AutocastGuard(bool enabled, at::ScalarType dtype = at::kHalf);
  ~AutocastGuard();
  AutocastGuard(const AutocastGuard&) = delete;
  AutocastGuard& operator=(const AutocastGuard&) = delete;

 private:
  bool prev_enabled_;
  at::ScalarType prev_dtype_;
};

}  // namespace orvane
