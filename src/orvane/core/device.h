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
// The device as the configuration boxes show it: its type ("cpu", "cuda"), and for a CUDA device
// while CUDA is available the name and memory of device 0 (cuda_device_text).
std::string device_str(const at::Device& device);
// "cuda (<name>, <memory> GB)": total_bytes / 1024^3 rounded to a whole number, an exact half to
// the even neighbour.
std::string cuda_device_text(const std::string& name, int64_t total_bytes);
// Page-locked copy for fast transfers when CUDA is present; the tensor itself otherwise.
at::Tensor pin_if_cuda(const at::Tensor& t);

}  // namespace orvane::device
