/*
 * Re-lays a module's tensors in place by swapping the data under each existing handle.
 */
#include "orvane/core/memformat.h"

#include <torch/autograd.h>

namespace orvane {

void to_memory_format(torch::nn::Module& module, at::MemoryFormat format) {
  torch::NoGradGuard no_grad;
  auto convert = [&](at::Tensor& t) {
    // set_data keeps the tensor object, so handles held elsewhere see the new layout.
    if (t.defined() && (t.dim() == 4 || t.dim() == 5)) t.set_data(t.data().contiguous(format));
  };
  for (auto& p : module.parameters(/*recurse=*/true)) convert(p);
  for (auto& b : module.buffers(/*recurse=*/true)) convert(b);
}

}  // namespace orvane
