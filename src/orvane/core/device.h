// What only a CUDA build of the tensor library has. On a CPU-only build every call answers
// "no device" or does nothing, so the same sources build against either.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <string>

namespace orvane::device {

bool cuda_available();
// The device the commands run on: the first CUDA device when there is one, else the CPU.
at::Device choose();
std::string cuda_name(int index = 0);
// Total memory of the device in bytes; 0 without CUDA.
int64_t cuda_total_memory(int index = 0);
// Returns cached blocks of the CUDA allocator to the driver; nothing without CUDA.
void release_cache();
// Page-locked copy for fast transfers when CUDA is present; the tensor itself otherwise.
at::Tensor pin_if_cuda(const at::Tensor& t);

}  // namespace orvane::device
