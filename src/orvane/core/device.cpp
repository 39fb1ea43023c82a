/*
 * Answers device queries through the tensor library and, in CUDA builds, the CUDA runtime, and
 * turns the answers into display text. Selection, description and pinning each ask for
 * availability again on every call, so nothing is cached here.
 */
#include "orvane/core/device.h"

#include <torch/cuda.h>

#include "orvane/core/fmt.h"

#if defined(ORVANE_WITH_CUDA)
#include <c10/cuda/CUDACachingAllocator.h>
#include <cuda_runtime_api.h>
#endif

namespace orvane::device {

bool cuda_available() { return torch::cuda::is_available(); }

at::Device choose() { return cuda_available() ? at::Device(at::kCUDA, 0) : at::Device(at::kCPU); }

std::string cuda_name(int index) {
#if defined(ORVANE_WITH_CUDA)
  cudaDeviceProp prop;
  // A failed query, such as an index with no device behind it, falls through to the empty name
  // instead of throwing.
  if (cudaGetDeviceProperties(&prop, index) == cudaSuccess) return prop.name;
#endif
  (void)index;
  return "";
}

int64_t cuda_total_memory(int index) {
#if defined(ORVANE_WITH_CUDA)
  cudaDeviceProp prop;
  if (cudaGetDeviceProperties(&prop, index) == cudaSuccess) return static_cast<int64_t>(prop.totalGlobalMem);
#endif
  (void)index;
  return 0;
}

void release_cache() {
#if defined(ORVANE_WITH_CUDA)
  // Only unused cached blocks are freed; live tensors keep their memory.
  c10::cuda::CUDACachingAllocator::emptyCache();
#endif
}

std::string device_str(const at::Device& device) {
  if (cuda_available() && device.is_cuda()) return cuda_device_text(cuda_name(0), cuda_total_memory(0));
  return c10::DeviceTypeName(device.type(), /*lower_case=*/true);
}

std::string cuda_device_text(const std::string& name, int64_t total_bytes) {
  // 25769803776 bytes / 1073741824 is 24.0, shown as "24 GB".
  return "cuda (" + name + ", " + fixed(static_cast<double>(total_bytes) / 1073741824.0, 0) + " GB)";
}

at::Tensor pin_if_cuda(const at::Tensor& t) { return cuda_available() ? t.pin_memory() : t; }

}  // namespace orvane::device
